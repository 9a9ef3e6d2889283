// The updater's global script: window.__MIVO__.updater.
import { add_facility, updater_api, type GlobalHost } from "../api";

add_facility(window as unknown as GlobalHost, "updater", (invoke, global) => updater_api(invoke, global));
