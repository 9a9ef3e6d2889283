// The page's language and its texts, without touching the document: the language is chosen once at
// load, from "lang" in storage, else the web view's preferred languages, else English. Its table is
// fetched before any module that imports this one runs, so the page's first drawing already speaks
// it; when the table cannot be fetched the page speaks English.
import { choose_language } from "./lang";
import { read } from "./storage";
import { load_table, text_in, type StringKey, type UiLanguage } from "./strings";

function preferred_languages(): string[] {
    if (typeof navigator === "undefined") return [];
    return navigator.languages?.length ? [...navigator.languages] : navigator.language ? [navigator.language] : [];
}

const chosen: UiLanguage = choose_language(read("lang"), preferred_languages());

/// The language the page speaks.
export const lang: UiLanguage = (await load_table(chosen)) ? chosen : "en";

export function t(key: StringKey, values?: Readonly<Record<string, string | number>>): string {
    return text_in(lang, key, values);
}
