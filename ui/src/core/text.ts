// The page's language and its texts, without touching the document: the language is chosen once at
// load, from "lang" in storage, else the web view's preferred languages, else English.
import { choose_language } from "./lang";
import { read } from "./storage";
import { text_in, type StringKey, type UiLanguage } from "./strings";

function preferred_languages(): string[] {
    if (typeof navigator === "undefined") return [];
    return navigator.languages?.length ? [...navigator.languages] : navigator.language ? [navigator.language] : [];
}

export const lang: UiLanguage = choose_language(read("lang"), preferred_languages());

export function t(key: StringKey, values?: Readonly<Record<string, string | number>>): string {
    return text_in(lang, key, values);
}
