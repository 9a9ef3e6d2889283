// The dialog facility's global script: window.__MIVO__.dialog.
import { add_facility, dialog_api, type GlobalHost } from "../api";

add_facility(window as unknown as GlobalHost, "dialog", (invoke) => dialog_api(invoke));
