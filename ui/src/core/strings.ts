// The pages' texts: one table per UI language. English is the reference; every other table (one file per
// language under strings/) is typed complete, so a key added here fails the build until each language has it.
import { bg } from "./strings/bg";
import { bs } from "./strings/bs";
import { cs } from "./strings/cs";
import { de } from "./strings/de";
import { el } from "./strings/el";
import { es } from "./strings/es";
import { fr } from "./strings/fr";
import { hr } from "./strings/hr";
import { hu } from "./strings/hu";
import { it } from "./strings/it";
import { mk } from "./strings/mk";
import { nl } from "./strings/nl";
import { pl } from "./strings/pl";
import { pt } from "./strings/pt";
import { pt_br } from "./strings/pt_br";
import { ro } from "./strings/ro";
import { ru } from "./strings/ru";
import { sk } from "./strings/sk";
import { sr } from "./strings/sr";
import { sr_latn } from "./strings/sr_latn";
import { tr } from "./strings/tr";


export const UI_LANGUAGES = [
    "bg", "en", "bs", "cs", "de", "es", "fr", "hr", "it", "hu", "nl",
    "pl", "pt-br", "pt", "ro", "sk", "sr-latn", "tr", "el", "mk", "ru", "sr",
] as const;
export type UiLanguage = (typeof UI_LANGUAGES)[number];

/// Each language's name in that language.
export const LANGUAGE_NAMES: Readonly<Record<UiLanguage, string>> = {
    bg: "Български", en: "English", bs: "Bosanski", cs: "Čeština", de: "Deutsch", es: "Español",
    fr: "Français", hr: "Hrvatski", it: "Italiano", hu: "Magyar", nl: "Nederlands", pl: "Polski",
    "pt-br": "Português (Brasil)", pt: "Português", ro: "Română", sk: "Slovenčina",
    "sr-latn": "Srpski (latinica)", tr: "Türkçe", el: "Ελληνικά", mk: "Македонски", ru: "Русский", sr: "Српски",
};

export function is_ui_language(code: unknown): code is UiLanguage {
    return typeof code === "string" && (UI_LANGUAGES as readonly string[]).includes(code);
}

export const en = {
    appName: "Mivo",
    automatic: "Automatic",
    dictationLanguage: "Dictation language",
    style: "Style",
    microphone: "Microphone",
    systemDefault: "System default",
    newRecording: "New recording",
    openMivo: "Open Mivo",
    hold: "Hold",
    andSpeak: "and speak",
    editStyles: "Edit styles…",
    noTextField: "No text field to paste into — copy the text from here",
    close: "Close",
    copy: "Copy",
    copied: "Copied",
    deaf: "Mivo heard nothing from the microphone. Restart Mivo to hear it again",
    relaunch: "Relaunch",
    relaunchFailed: "Mivo could not restart itself. Quit Mivo from the menu bar and open it again",
    troubleLost: "Mivo could not make out this dictation. Its sound is saved.",
    openHistory: "Open history",
    troubleUnheardDevice: "Mivo heard no words through {device}.",
    troubleUnheard: "Mivo heard no words through the microphone.",
    chooseMicrophone: "Choose a microphone",
    heySpeaking: "Mivo is speaking",
    heyChecking: "Checking",
    heyConnecting: "Connecting",
    heyFailed: "Couldn’t connect. Try again.",
    heyListening: "Mivo is listening",
    heyEndHandsFree: "{key}: end",
    heyEndPushToTalk: "release {key}: end",
    end: "End",
    dismiss: "Dismiss",
    mivoAsks: "Mivo asks",
    saySomething: "Or say “yes”",
    no: "No",
    yes: "Yes",
    delete: "Delete",
    didYouKnow: "Did you know?",
    tipDictation: "That was dictation — what you say is typed where the cursor is.",
    tipHey: "Start with “hey Mivo” and Mivo answers you out loud. Try it while you hold {key}:",
    rightKey: "Right {key}",
    record: "Record",
    more: "More",
    muteApp: "Turn off offers for {name}",
    settings: "Settings…",
    helperTitle: "Drag Mivo into the list above",
    helperPane: "Then switch Mivo on in «{pane}». Mivo comes back by itself.",
    helperRemove: "Remove Mivo from this list with «−» and add it back with «+».",
    helperDoneTitle: "Done — Mivo is switched on",
    helperDoneText: "Taking you back to Mivo…",
    paneAccessibility: "Accessibility",
    paneInput: "Input Monitoring",
    listenFrom: "Listen from",
    speaker: "Speaker",
    min: "min",
    sec: "sec",
    today: "today",
    yesterday: "yesterday",
    months: "January,February,March,April,May,June,July,August,September,October,November,December",
    resume: "Resume",
    stop: "Stop",
    checkForUpdates: "Check for Updates…",
    reportProblem: "Report a Problem…",
    quit: "Quit",
    dayMonth: "{d} {m}",
    dayMonthYear: "{d} {m} {y}",
} as const;

export type StringKey = keyof typeof en;
export type StringTable = Readonly<Record<StringKey, string>>;

/// Every UI language's table.
export const TABLES: Readonly<Record<UiLanguage, StringTable>> = {
    bg, en, bs, cs, de, es, fr, hr, it, hu, nl,
    pl, "pt-br": pt_br, pt, ro, sk, "sr-latn": sr_latn, tr, el, mk, ru, sr,
};

/// Fills "{name}" placeholders. A value that ends with "." swallows a "." right after its placeholder.
export function fill(template: string, values: Readonly<Record<string, string | number>> = {}): string {
    return template.replace(/\{([A-Za-z0-9_]+)\}(\.?)/g, (whole, name: string, dot: string) => {
        if (!(name in values)) return whole;
        const value = String(values[name]);
        return value + (dot && value.endsWith(".") ? "" : dot);
    });
}

export function text_in(lang: UiLanguage, key: StringKey, values?: Readonly<Record<string, string | number>>): string {
    // A code or key outside the tables (an older stored value, say) reads as English.
    const template = TABLES[lang]?.[key] ?? en[key];
    return fill(template, values);
}
