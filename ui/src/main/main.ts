// The main window's page: a placeholder until the main screens are built on these modules.
import { t } from "../core";
import "../event";
import "../prefs";
import "../distribution";
import "../offers";

document.title = t("appName");
const app = document.getElementById("app");
if (app) {
    const h = document.createElement("h1");
    h.textContent = t("appName");
    app.replaceChildren(h);
}
