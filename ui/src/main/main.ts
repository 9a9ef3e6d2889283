// The main window's page: builds the page over the bridge and starts it.
import { bridge, lang, t } from "../core";
import "../event";
import "../prefs";
import "../distribution";
import "../offers";
import { api_base_of, MainPage, reload_on_new_token } from "./page";

document.title = t("appName");
const injected = (window as unknown as { __MIVO_API_BASE__?: unknown }).__MIVO_API_BASE__;
const built = (import.meta as unknown as { env?: Record<string, string | undefined> }).env;
const key = (window as unknown as { __MIVO_ANALYTICS_KEY__?: unknown }).__MIVO_ANALYTICS_KEY__;
const page = new MainPage({
    bridge: bridge(),
    api_base: api_base_of(injected, (import.meta as unknown as { env?: Record<string, string | undefined> }).env?.VITE_MIVO_API_BASE),
    lang,
    ua: navigator.userAgent,
    fetch: (url, init) => fetch(url, init),
    root: document.getElementById("app"),
    analytics_key: typeof key === "string" ? key : (built?.VITE_MIVO_ANALYTICS_KEY ?? ""),
});
(window as unknown as { __mivo_page?: MainPage }).__mivo_page = page;
reload_on_new_token(window, () => location.reload());
void page.start();
