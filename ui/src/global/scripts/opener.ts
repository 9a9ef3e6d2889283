// The URL opener's global script: window.__MIVO__.opener.
import { add_facility, opener_api, type GlobalHost } from "../api";

add_facility(window as unknown as GlobalHost, "opener", (invoke) => opener_api(invoke));
