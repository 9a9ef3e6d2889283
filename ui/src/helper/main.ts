// The permission helper page.
import { bridge, styles_ready, t } from "../core";
import { distribution } from "../distribution";
import { HelperPage } from "./helper";

document.documentElement.dataset.distribution = distribution;
const page = new HelperPage(bridge(), document.body, t);
void styles_ready().then(() => page.start());
