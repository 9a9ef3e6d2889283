// The call card page: offers to record a call that a meeting application holds.
import { bridge, styles_ready, t } from "../core";
import { distribution } from "../distribution";
import { CardPage } from "./card";

document.documentElement.dataset.distribution = distribution;
const page = new CardPage(bridge(), document.body, t);
void styles_ready().then(() => page.start());
