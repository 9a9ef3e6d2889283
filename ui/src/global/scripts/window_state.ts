// The window-state facility's global script: window.__MIVO__.windowState.
import { add_facility, window_state_api, type GlobalHost } from "../api";

add_facility(window as unknown as GlobalHost, "windowState", (invoke, global) => window_state_api(invoke, global));
