// The dictation settings every window of the page shares, as the preferences hold them.
import { read } from "../core/storage";
import { KEY_QUOTE, KEY_TICK, triggers } from "../prefs/settings";

export interface Settings {
    trigger: boolean;
    mice: number[];
    shortcuts: string[];
    tick: boolean;
    quote: boolean;
}

/// The dictation settings, from the preferences every window shares.
export function read_settings(): Settings {
    const t = triggers("windows");
    return { trigger: t.fn, mice: t.mice, shortcuts: t.shortcuts, tick: read(KEY_TICK) === "1", quote: read(KEY_QUOTE) !== "0" };
}
