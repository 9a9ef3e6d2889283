// Choosing a new trigger from the Dictation settings: the wait for a key or a mouse button
// ("dictate_choose"), what the program heard ("dictate-trigger-chosen") or refused
// ("dictate-trigger-refused"), and the choice stored and sent.
import { t as text } from "../core/text";
import { is_mouse_button, set_triggers, triggers } from "../prefs/settings";
import { common_failure, common_sentence } from "./known_failures";
import type { Invoke } from "./recording";
import { text_of } from "./thrown_text";

/// Why a key cannot be a trigger, in the settings' words.
export function refusal_text(why: unknown, keys: unknown): string {
    const k = typeof keys === "string" && keys ? keys : Array.isArray(keys) && keys.length ? keys.join(" + ") : text("thatKey");
    if (why === "alone") return text("refusalAlone", { key: k });
    if (why === "quote") return text("refusalQuote", { key: k });
    if (why === "altgr") return text("refusalAltGr", { key: "AltGr" });
    return text("refusalLetter", { key: "Ctrl", combo: "Ctrl + Shift" });
}

export interface TriggerChoiceDeps {
    invoke: Invoke;
    report(place: string, e: unknown): void;
    /// Something the settings screen shows changed.
    changed?(): void;
    /// Whether dictation is armed: a new trigger is then sent at once.
    armed(): boolean;
    send_triggers(): Promise<void>;
    /// Reports this device's dictation settings again.
    report_device(): Promise<void>;
}

export class TriggerChoice {
    /// Whether the settings wait for a key, and the last word about it.
    choosing = false;
    choose_message: string | null = null;

    constructor(private readonly deps: TriggerChoiceDeps) {}

    /// Starts or cancels the wait for a new trigger key or mouse button. The command answers nothing;
    /// only a failure means the keys are not being watched.
    async choose(on: boolean): Promise<void> {
        this.choose_message = null;
        try {
            await this.deps.invoke("dictate_choose", { on });
            this.choosing = on;
        } catch (e) {
            this.choosing = false;
            // The wait answers nothing of its own: a failure is the page's bridge or the program's own.
            this.choose_message = `${text("chooseFailed")} ${common_sentence(common_failure(text_of(e)) ?? "fault")}`;
            this.deps.report("dictate_choose", e);
        }
        this.deps.changed?.();
    }

    /// "dictate-trigger-refused": the key pressed cannot be a trigger; the wait goes on.
    refused(p: unknown): void {
        if (!this.choosing) return;
        const r = p as { why?: unknown; keys?: unknown } | null;
        this.choose_message = refusal_text(r?.why, r?.keys);
        this.deps.changed?.();
    }

    /// A chosen key or button that cannot be added: the reason shows and the wait goes on (the
    /// native side ended its wait when it announced the choice).
    private refuse_choice(message: string): void {
        this.choose_message = message;
        this.deps.changed?.();
        this.deps.invoke("dictate_choose", { on: true }).catch((e) => this.deps.report("dictate_choose", e));
    }

    /// "dictate-trigger-chosen": a key's name or a mouse button's number.
    async chosen(p: unknown): Promise<void> {
        if (!this.choosing) return;
        const t = triggers("windows");
        const next = { fn: t.fn, mice: [...t.mice], shortcuts: [...t.shortcuts] };
        // A mouse button arrives as its number in decimal text.
        const button = typeof p === "number" ? p : typeof p === "string" && /^\d+$/.test(p) ? Number(p) : null;
        if (button !== null) {
            if (!is_mouse_button(button)) {
                // Buttons outside 2..63 are ignored; the keys are watched again.
                this.deps.invoke("dictate_choose", { on: true }).catch((e) => this.deps.report("dictate_choose", e));
                return;
            }
            if (t.mice.includes(button)) return this.refuse_choice(text("mouseTaken", { n: button }));
            next.mice.push(button);
        } else if (typeof p === "string" && p) {
            if ((p === "ctrl-win" && t.fn) || t.shortcuts.includes(p)) return this.refuse_choice(text("keyTaken"));
            if (p === "ctrl-win") next.fn = true;
            else if (t.shortcuts.length >= 7) return this.refuse_choice(text("sevenAtMost"));
            else next.shortcuts.push(p);
        } else return;
        this.choosing = false;
        await this.deps.invoke("dictate_choose", { on: false }).catch((e) => this.deps.report("dictate_choose", e));
        if (!set_triggers(next, "windows")) {
            this.choose_message = text("triggerNotStored");
            this.deps.report("dictate_choose", "the trigger setting could not be stored");
        } else this.choose_message = null;
        if (this.deps.armed()) await this.deps.send_triggers();
        this.deps.changed?.();
        void this.deps.report_device();
    }
}
