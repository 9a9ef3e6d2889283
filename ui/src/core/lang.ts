// The page's language: chosen once at load.
import { is_ui_language, UI_LANGUAGES, type UiLanguage } from "./strings";

/// The language under "lang" when it names a UI language; else the first preferred language that
/// matches (each further subtag tried before the primary language alone); else English.
export function choose_language(stored: string | null, preferred: readonly string[]): UiLanguage {
    if (is_ui_language(stored)) return stored;
    for (const raw of preferred) {
        const parts = raw.toLowerCase().replace(/_/g, "-").split("-").filter((p) => p.length > 0);
        for (let n = parts.length; n >= 1; n--) {
            const code = parts.slice(0, n).join("-");
            if ((UI_LANGUAGES as readonly string[]).includes(code)) return code as UiLanguage;
        }
    }
    return "en";
}
