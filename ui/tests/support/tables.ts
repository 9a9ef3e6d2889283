// Every UI language's table, each fetched through the pages' own loader (which also keeps it at hand
// for text_in and the display words of the module instance the tests imported).
import { load_table, table_of, UI_LANGUAGES, type StringTable, type UiLanguage } from "../../src/core/strings";

for (const lang of UI_LANGUAGES) {
    if (!(await load_table(lang))) throw new Error(`the ${lang} table did not load`);
}

export const TABLES: Readonly<Record<UiLanguage, StringTable>> = Object.fromEntries(UI_LANGUAGES.map((l) => [l, table_of(l)])) as Record<UiLanguage, StringTable>;
