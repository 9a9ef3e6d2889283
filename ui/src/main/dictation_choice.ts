// The dictation language and microphone on the dictation settings screen. Both live in the storage
// every window shares (the pill reads them again when they change); a choice is told to the pill
// and the native side at once and goes into the device report.
import { LANGUAGE_NAMES, UI_LANGUAGES } from "../core/strings";
import { dictation_language, dictation_mic, set_dictation_language, set_dictation_mic } from "../prefs/settings";
import { common_failure, common_sentence } from "./known_failures";
import type { Invoke } from "./recording";
import { t } from "../core/text";
import { el, icon_only, on_value } from "./view/dom";

export interface ChoiceDeps {
    invoke: Invoke;
    emit(event: string, payload: unknown): void;
    report(place: string, e: unknown): void;
    /// The settings changed here: the device report goes again.
    settings_changed(): void;
    /// Something the screen shows changed.
    changed?(): void;
}

function text_of(e: unknown): string {
    return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

/// The languages offered: automatic, then each UI language by its own name.
export const LANGUAGE_CHOICES: readonly { code: string; name: string }[] = [{ code: "auto", name: t("automatic") }, ...UI_LANGUAGES.map((code) => ({ code, name: LANGUAGE_NAMES[code] }))];

export class DictationChoice {
    /// The microphones the system lists (null before the first answer) and its default one.
    mics: string[] | null = null;
    default_mic: string | null = null;
    listing = false;
    /// The last failure, shown on the screen.
    error: string | null = null;
    private asked = 0;

    constructor(private readonly deps: ChoiceDeps) {}

    get language(): string {
        return dictation_language();
    }

    get mic(): string | null {
        return dictation_mic();
    }

    /// Asks the system's microphones ("dictate_mics").
    async list_mics(): Promise<void> {
        const asked = ++this.asked;
        this.listing = true;
        this.error = null;
        this.deps.changed?.();
        try {
            const a = await this.deps.invoke<{ default?: unknown; devices?: unknown } | null>("dictate_mics");
            if (asked !== this.asked) return;
            this.mics = Array.isArray(a?.devices) ? a!.devices.filter((d): d is string => typeof d === "string") : [];
            this.default_mic = typeof a?.default === "string" ? a.default : null;
        } catch (e) {
            if (asked !== this.asked) return;
            this.mics = [];
            // The listing answers whatever it finds: a failure is the page's bridge or the program's own.
            this.error = t("micsNotListed", { text: common_sentence(common_failure(text_of(e)) ?? "fault") });
            this.deps.report("dictate_mics", e);
        }
        this.listing = false;
        this.deps.changed?.();
    }

    choose_language(code: string): void {
        this.error = null;
        if (!LANGUAGE_CHOICES.some((l) => l.code === code)) return;
        if (!set_dictation_language(code)) {
            this.error = t("dictationLanguageNotStored");
            this.deps.report("settings_store", this.error);
        } else {
            this.deps.emit("mivo://pill-language", { code });
            this.deps.settings_changed();
        }
        this.deps.changed?.();
    }

    /// A microphone by its name; null is the system default.
    choose_mic(name: string | null): void {
        this.error = null;
        if (!set_dictation_mic(name)) {
            this.error = t("micNotStored");
            this.deps.report("settings_store", this.error);
        } else {
            this.deps.emit("mivo://pill-mic", { name });
            this.deps.settings_changed();
        }
        this.deps.changed?.();
    }
}

function option(value: string, label: string, chosen: boolean): HTMLOptionElement {
    return el("option", { value, selected: chosen }, label);
}

/// One microphone to choose: a radio button and its name in full (wrapping as it must), with a
/// second line for the system default's own name.
function mic_option(value: string, label: string, note: string | null, chosen: boolean, pick: () => void, held: string | null, attrs: Record<string, string> = {}): HTMLElement {
    const radio = el("input", { type: "radio", name: "dict-mic", value, checked: chosen, "data-setting": "mic", disabled: held !== null, "aria-describedby": held, ...attrs });
    radio.addEventListener("change", () => {
        if (radio.checked) pick();
    });
    return el("li", {}, el("label", { class: "mic-option" }, radio, el("span", { class: "mic-label" }, el("span", { class: "mic-name" }, label), note ? el("span", { class: "mic-note" }, note) : null)));
}

/// The language and microphone rows of the dictation settings, and a note under them while the
/// microphones are listed or when something failed. The microphones are listed the first time the
/// rows are drawn; each is a choice of its own, its name read in full at any width. `held` names the
/// sentence that says why the choices are unavailable (dictation is not on), if they are.
export function render_choice(c: DictationChoice, rows: HTMLElement, held: string | null = null): void {
    if (c.mics === null && !c.listing && c.error === null) void c.list_mics();
    const lang = el("select", { "data-setting": "language", "data-key": "dict-language", disabled: held !== null, "aria-describedby": held });
    const current = c.language;
    for (const l of LANGUAGE_CHOICES) lang.append(option(l.code, l.name, l.code === current));
    on_value(lang, (v) => c.choose_language(v));

    const chosen = c.mic;
    const mics = el("ul", { class: "mic-list", role: "radiogroup", "aria-labelledby": "dict-mic-name", "data-key": "dict-mic" });
    mics.append(mic_option("", t("systemDefault"), c.default_mic, chosen === null, () => c.choose_mic(null), held, { "data-default": "" }));
    for (const name of c.mics ?? []) mics.append(mic_option(name, name, null, name === chosen, () => c.choose_mic(name), held));
    if (chosen !== null && !(c.mics ?? []).includes(chosen)) mics.append(mic_option(chosen, c.mics === null ? chosen : t("notConnected", { name: chosen }), null, true, () => c.choose_mic(chosen), held));
    const refresh = icon_only("refresh-cw", t("refresh"), () => void c.list_mics(), { "data-act": "mics-refresh", "data-key": "mics-refresh", disabled: c.listing || held !== null, "aria-describedby": held });
    const row = held !== null ? "row unavailable" : "row";
    rows.append(
        el("label", { class: row }, el("span", { class: "name" }, t("dictationLanguage")), el("span", { class: "control" }, lang)),
        el("div", { class: `${row} mics` }, el("span", { class: "name", id: "dict-mic-name" }, t("microphone")), el("span", { class: "control" }, refresh), mics),
    );
    if (c.listing) rows.append(el("p", { class: "row note progress", role: "status", "data-mics": "listing" }, t("lookingForMics")));
    if (c.error) rows.append(el("p", { class: "row note error", "data-choice": "error" }, c.error));
}
