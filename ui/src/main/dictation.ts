// Dictation as the main page drives it: arming, every press with its ticket (dictation_ticket.ts:
// 12 s in at most 3 tries), the delivery of finals one at a time after their clean-up
// (dictation_cleanup.ts: it must answer by release + 1500 ms) and the rescue of lost presses. The
// order of presses and finals is decided in dictation_order.ts; the pill's styles are sent by
// dictation_styles.ts, a new trigger chosen in dictation_trigger_choice.ts, the device report run by
// dictation_device.ts, the history upload by dictation_upload.ts.
import { read } from "../core/storage";
import { dictation_language, dictation_mic } from "../prefs/settings";
import { clean_up } from "./dictation_cleanup";
import { fetch_ticket, type Request } from "./dictation_ticket";
import { as_account, HistoryUpload } from "./dictation_upload";
import { within } from "./within";
import { DeviceReport } from "./dictation_device";
import { capped, KEEP_LOST, PressRescue, released_at, RESCUE_UPLOAD_WAIT_MS } from "./dictation_rescue";
import { read_settings } from "./dictation_settings";
import type { Invoke } from "./recording";
import { phrase_starts } from "./conversation";
import { dropped_for_account, final_course, InOrder, press_current, read_final, type Press } from "./dictation_order";
import { PillStyles } from "./dictation_styles";
import { TriggerChoice } from "./dictation_trigger_choice";
import { HeyTip } from "./hey_tip";
import { DictationChoice } from "./dictation_choice";
import { trigger_label } from "../prefs/settings";
import { arm_refusal, disk_full, reason_of_failed, reason_of_ticket, type ArmRefusal, type DictationTrouble, type FailReason, type SoundFate } from "./dictation_failure";

export const WORDS_WAIT_MS = 200;

export interface DictationDeps {
    invoke: Invoke;
    emit(event: string, payload: unknown): void;
    request: Request;
    /// The signed-in account id, or null.
    account(): string | null;
    lang: string;
    build: string;
    surface: string;
    report(place: string, e: unknown, props?: Record<string, unknown>): void;
    /// An analytics event.
    count?(event: string, props: Record<string, unknown>): void;
    /// Something the settings screen shows changed.
    changed?(): void;
    /// A dictation of the history failed before its text (it is kept, and what failed noted), or got
    /// its text after all when it was transcribed again.
    history_failed?(history: string, at: number): void;
    history_found?(history: string, text: string, at: number): void;
    /// The spoken conversation the phrase and the double tap start.
    conversation?: { readonly running: boolean; start(door: "phrase" | "tap", talk: "hands_free" | "push_to_talk", request: string): Promise<void> };
}

/// A word the person said and what it should be written as.
export interface LearnedPair {
    heard: string;
    written: string;
}

const KEEP_PASTES = 20;
/// A paste that is not allowed opens the accessibility settings at most once a minute.
export const PERMISSION_EVERY_MS = 60_000;

export class Dictation {
    armed = false;
    main_key_heard: boolean | null = null;
    epoch = 0;
    wanted = false;
    largest_press = 0;
    readonly presses = new Map<number, Press>();
    private readonly finals = new InOrder();
    private arming: Promise<void> | null = null;
    outcomes: string[] = [];
    /// Whether the key hooks were tried while dictation was off.
    private hooks_probed = false;
    /// Why the key hooks could not be installed when dictation was to start (null once it started).
    arm_refused: ArmRefusal | null = null;
    /// The last dictation that failed or could not be kept.
    trouble: DictationTrouble | null = null;
    /// Presses lost before their text (press id → account, epoch, stage) and kept sounds (press id →
    /// history id), matched up for a rescue.
    /// Dictations that could not be kept (history id → what became of the sound), and the text of
    /// recent finals by history id, so that the pill's card can hold it.
    private readonly unkept = new Map<string, SoundFate>();
    private readonly texts = new Map<string, string>();
    /// The pill's show time of presses not yet seen ("mivo://pill-shown" may come first).
    private readonly shown = new Map<number, number>();
    /// Paste id → the account that pasted, for learned words.
    private readonly pastes = new Map<string, string | null>();
    /// History ids whose sound the service confirmed, and rescues waiting for that.
    /// When the accessibility settings were last opened for a paste that was not allowed.
    private permission_opened = -Infinity;
    /// Dictations delivered (pasted or not) by this page, for the presses that began before one.
    private delivered = 0;
    /// The conversation tip after a pasted dictation, and the language and microphone choice.
    readonly tip: HeyTip;
    readonly choice: DictationChoice;
    private readonly history: HistoryUpload;
    private readonly device: DeviceReport;
    private readonly rescue: PressRescue;
    private readonly styles: PillStyles;
    private readonly trigger: TriggerChoice;

    constructor(private readonly deps: DictationDeps) {
        this.tip = new HeyTip({
            emit: deps.emit,
            request: (path) => deps.request(path),
            account: deps.account,
            key: () => trigger_label("Right {key}", "windows") ?? "Ctrl + Win",
            report: (place, e) => deps.report(place, e),
            count: deps.count,
        });
        this.history = new HistoryUpload({
            invoke: deps.invoke,
            request: deps.request,
            account: deps.account,
            surface: deps.surface,
            report: (place, e) => deps.report(place, e),
            sound_arrived: (history) => this.rescue.sound_arrived(history),
        });
        this.rescue = new PressRescue({
            invoke: deps.invoke,
            emit: deps.emit,
            lang: deps.lang,
            report: (place, e, props) => deps.report(place, e, props),
            history_failed: (history, at) => deps.history_failed?.(history, at),
            history_found: (history, text, at) => deps.history_found?.(history, text, at),
            as: (user, path, opts) => this.as(user, path, opts),
            latest: (id) => this.largest_press <= id,
            upload_history: () => this.upload_history(),
            tell_failed: (reason, sound, at) => this.tell_failed(reason, sound, at),
            unkept: (history) => this.unkept.get(history),
            set_trouble: (trouble) => {
                this.trouble = trouble;
                this.deps.changed?.();
            },
            deliver: (id, lost, final) => {
                this.presses.set(id, {
                    id,
                    account: lost.account,
                    epoch: lost.epoch,
                    fellBack: false,
                    device: null,
                    before: Promise.resolve(null),
                    words: Promise.resolve(null),
                });
                return this.final(final);
            },
        });
        this.device = new DeviceReport({
            invoke: deps.invoke,
            request: deps.request,
            surface: deps.surface,
            report: (place, e) => deps.report(place, e),
            changed: () => deps.changed?.(),
            armed: () => this.armed,
            send_triggers: () => this.send_triggers(),
        });
        this.styles = new PillStyles({ request: deps.request, account: deps.account, emit: deps.emit, report: (place, e) => deps.report(place, e) });
        this.trigger = new TriggerChoice({
            invoke: deps.invoke,
            report: (place, e) => deps.report(place, e),
            changed: () => deps.changed?.(),
            armed: () => this.armed,
            send_triggers: () => this.send_triggers(),
            report_device: () => this.report_device(null),
        });
        this.choice = new DictationChoice({ invoke: deps.invoke, emit: deps.emit, report: (place, e) => deps.report(place, e), settings_changed: () => this.settings_changed(), changed: deps.changed });
    }

    /// Listens to the native dictation events.
    wire(listen: (event: string, handler: (payload: unknown) => void) => void): void {
        listen("dictate-pressed", (p) => void this.pressed(p as Record<string, unknown>));
        listen("dictate-final", (p) => this.final(p as Record<string, unknown>));
        listen("dictate-dropped", (p) => this.presses.delete(Number((p as { id?: unknown })?.id)));
        listen("dictate-failed", (p) => {
            const f = p as { id?: unknown; stage?: unknown; message?: unknown };
            this.deps.report("dictate_failed", `${String(f?.stage)}: ${String(f?.message)}`);
            const id = Number(f?.id);
            const press = this.presses.get(id);
            this.presses.delete(id);
            if (!Number.isFinite(id)) return;
            const reason = reason_of_failed(p);
            // A press whose microphone never opened has no sound to rescue: it is told at once.
            if (f?.stage === "mic" && !press && !this.rescue.has_kept(id)) this.tell_failed(reason, "none");
            else this.rescue.lost(id, press?.account ?? this.deps.account(), press?.epoch ?? this.epoch, String(f?.stage ?? "stream"), reason);
        });
        listen("dictate-kept", (p) => {
            const k = p as { id?: unknown; error?: unknown; historyId?: unknown };
            if (k?.error) this.deps.report("dictate_kept", String(k.error));
            const id = Number(k?.id);
            if (!Number.isFinite(id) || typeof k?.historyId !== "string" || !k.historyId) return;
            this.rescue.kept(id, k.historyId, k.error ? String(k.error) : null);
        });
        listen("dictation-unkept", (p) => this.not_kept(p));
        listen("mivo://pill-shown", (p) => {
            const s = p as { id?: unknown; ms?: unknown } | null;
            const id = Number(s?.id);
            const ms = Number(s?.ms);
            if (!Number.isFinite(id) || !Number.isFinite(ms)) return;
            const press = this.presses.get(id);
            if (press) press.shown_ms = ms;
            else capped(this.shown, id, ms, KEEP_LOST);
        });
        listen("dictate-trigger-chosen", (p) => void this.trigger.chosen(p));
        listen("dictate-trigger-refused", (p) => this.trigger.refused(p));
        listen("mivo://dictation-learned", (p) => void this.learned(p));
        listen("dictate-early", (p) => {
            const e = p as { id?: unknown; text?: unknown } | null;
            const press = this.presses.get(Number(e?.id));
            const conv = this.deps.conversation;
            if (!press || !conv || conv.running || press.recording || press.hey || typeof e?.text !== "string" || !phrase_starts(e.text)) return;
            press.hey = true;
            this.deps.emit("mivo://pill-hey", { state: "heard" });
        });
        listen("dictate-double-tap", (p) => {
            const t = p as { talk?: unknown } | null;
            if (this.deps.account() && this.deps.conversation) void this.deps.conversation.start("tap", t?.talk === "push_to_talk" ? "push_to_talk" : "hands_free", "");
        });
        this.schedule_history(10_000);
    }

    /// Whether dictation is wanted changed (sign-in, the account's profile, the user's switch).
    set_wanted(wanted: boolean): Promise<void> {
        if (wanted !== this.wanted) {
            this.wanted = wanted;
            this.epoch++;
            this.deps.invoke("dictation_set_owner", { user: wanted ? this.deps.account() : null }).catch((e) => this.deps.report("dictation_set_owner", e));
            if (wanted) {
                this.schedule_history(5000);
                void this.send_styles();
            }
        }
        return this.converge();
    }

    /// The account's styles for the pill: fetched from the service (kept for the pill), or the kept
    /// list when it cannot be reached; null when signed out.
    send_styles(fetch = true): Promise<void> {
        return this.styles.send(fetch);
    }

    /// Another account is signed in: presses of the old one are dropped and the owner sent again.
    account_changed(): void {
        this.epoch++;
        this.deps.invoke("dictation_set_owner", { user: this.wanted ? this.deps.account() : null }).catch((e) => this.deps.report("dictation_set_owner", e));
    }

    /// Brings the native state to the wanted one, one step at a time, until they agree.
    private converge(): Promise<void> {
        if (this.arming) return this.arming;
        this.arming = (async () => {
            // The loop starts once `this.arming` holds it: a loop with nothing to do would otherwise
            // end before that, and its settled promise would answer every later call.
            await null;
            try {
                while (this.armed !== this.wanted) {
                    const on = this.wanted;
                    if (on) {
                        const took = await this.device.take_change();
                        this.tell_pill();
                        try {
                            this.main_key_heard = await this.deps.invoke<boolean | null>("dictate_arm", { on: true });
                            this.arm_refused = null;
                        } catch (e) {
                            // The only refusal of arming: the key hooks could not be installed.
                            this.arm_refused = arm_refusal(e);
                            this.deps.changed?.();
                            throw e;
                        }
                        this.armed = true;
                        await this.send_triggers();
                        void this.report_device(took);
                    } else {
                        // Why the keys could not be heard is the machine's: it stays known while
                        // dictation is off.
                        await this.deps.invoke("dictate_arm", { on: false });
                        this.armed = false;
                        await this.deps.invoke("dictation_quote", { on: false }).catch(() => false);
                    }
                }
            } catch (e) {
                this.deps.report("dictate_arm", e);
            } finally {
                this.arming = null;
            }
        })();
        return this.arming;
    }

    /// While dictation is off for the account, whether this machine would let Mivo hear the keys at
    /// all, asked once (when the Dictation screen opens), so that the screen can give the machine's
    /// reason beside the account's: the hooks are installed and taken away again at once.
    probe_hooks(): Promise<void> {
        if (this.wanted || this.armed || this.hooks_probed || this.arm_refused !== null || this.arming) return Promise.resolve();
        this.hooks_probed = true;
        this.arming = (async () => {
            await null; // `this.arming` holds the probe before it can end
            let hooked = false;
            try {
                await this.deps.invoke("dictate_arm", { on: true });
                hooked = true;
            } catch (e) {
                this.arm_refused = arm_refusal(e);
                this.deps.changed?.();
            }
            // Dictation turned on meanwhile keeps the hooks: its arming waited for the probe.
            if (hooked && !this.wanted) await this.deps.invoke("dictate_arm", { on: false }).catch((e) => this.deps.report("dictate_arm", e));
            this.arming = null;
            if (this.wanted) void this.converge();
        })();
        return this.arming;
    }

    /// The triggers, the tick and the quote paste, after arming and after each change.
    async send_triggers(): Promise<void> {
        const s = read_settings();
        await this.deps.invoke("dictate_triggers", { fnOn: s.trigger, mice: s.mice, shortcuts: s.shortcuts }).catch((e) => this.deps.report("dictate_triggers", e));
        await this.deps.invoke("dictate_tick", { on: s.tick }).catch((e) => this.deps.report("dictate_tick", e));
        await this.deps.invoke("dictation_quote", { on: this.armed && s.quote }).catch(() => false);
    }

    private async pressed(p: Record<string, unknown>): Promise<void> {
        const id = Number(p.id);
        if (!Number.isFinite(id)) return;
        this.largest_press = Math.max(this.largest_press, id);
        if (p.fellBack) this.deps.report("dictate_fell_back", "the chosen microphone is not connected or would not open; the system default listened");
        const press: Press = {
            id,
            account: this.deps.account(),
            epoch: this.epoch,
            fellBack: p.fellBack === true,
            device: typeof p.device === "string" ? p.device : null,
            before: this.deps.invoke<{ text?: string }>("dictation_before_cursor").catch(() => null),
            delivered: this.delivered,
            words: this.deps.invoke<{ words?: string[] }>("dictation_window_words").catch(() => null),
            recording: p.recording === true || p.source === "recording",
            ...(this.shown.has(id) ? { shown_ms: this.shown.get(id)! } : {}),
        };
        this.shown.delete(id);
        this.presses.set(id, press);
        let tries = 0;
        try {
            const got = await fetch_ticket(this.deps.request, { surface: this.deps.surface, build: this.deps.build });
            tries = got.tries;
            const current = press_current(press, this.deps.account(), this.epoch);
            const words = current ? await within(press.words, WORDS_WAIT_MS - got.ms) : null;
            const terms = current && Array.isArray(words?.words) ? words!.words : [];
            await this.deps.invoke("dictate_connect", { id, ticket: { ...got.ticket, terms }, fallback: this.deps.lang });
        } catch (e) {
            this.deps.report("dictation_key", e, { micOpenMs: p.micOpenMs ?? null, tries, pillMs: press.shown_ms ?? null });
            this.presses.delete(id);
            this.rescue.lost(id, press.account, press.epoch, "key", reason_of_ticket(e));
            await this.deps.invoke("dictate_abandon", { id }).catch(() => undefined);
        }
    }

    /// Finals are finished one after another, in arrival order.
    final(p: Record<string, unknown>): Promise<void> {
        return this.finals.run(() => this.finish(p), (e) => this.deps.report("dictate_final", e));
    }

    private async finish(p: Record<string, unknown>): Promise<void> {
        const f = read_final(p, this.deps.lang, Date.now());
        const { id, text: raw, language, released, history } = f;
        const press = this.presses.get(id);
        const account = press?.account ?? this.deps.account();
        let outcome = "pasted";
        let cleanup: string | null = null;
        let tripped: string | null = null;
        let wait_ms = 0;
        try {
            const course = final_course(f, press, { account: this.deps.account(), epoch: this.epoch, largest_press: this.largest_press, conversation: !!this.deps.conversation });
            if (course.kind === "conversation") {
                outcome = "conversation";
                this.tip.phrase_used();
                void this.deps.conversation!.start("phrase", "hands_free", course.rest);
                return;
            }
            if (course.kind === "conversation-ended" || course.kind === "superseded") {
                outcome = course.kind;
                return;
            }
            if (course.kind === "empty") {
                outcome = "empty";
                if (course.unheard) this.deps.emit("mivo://pill-trouble", { why: "unheard", device: press?.device ?? null });
                return;
            }
            const current = course.current;
            // A dictation delivered since the press began (the one before it, finished meanwhile)
            // moved the cursor: the text before it is read now.
            if (current && press!.delivered !== this.delivered) press!.before = this.deps.invoke<{ text?: string }>("dictation_before_cursor").catch(() => null);
            const before = current ? await within(press!.before, 100) : null;
            const words = current ? await within(press!.words, 100) : null;
            const cleaned = await clean_up(this.deps.request, { raw, language, surface: this.deps.surface, build: this.deps.build, style: read("mivo.dictation.style"), released, before: before?.text ?? null, screen: words?.words ?? null });
            ({ cleanup, tripped } = cleaned);
            const text = cleaned.text;
            if (dropped_for_account(press, this.epoch, this.wanted)) {
                outcome = "dropped-account";
                return;
            }
            if (history) capped(this.texts, history, text, KEEP_LOST);
            try {
                this.delivered++;
                const d = await this.deps.invoke<{ outcome?: string; waitMs?: number; notAllowed?: boolean; id?: unknown }>("dictation_deliver", { text, said: raw, language, releasedAt: released, historyId: history });
                outcome = typeof d?.outcome === "string" ? d.outcome : "pasted";
                if (outcome === "pasted" && (typeof d?.id === "string" || typeof d?.id === "number")) capped(this.pastes, String(d.id), account, KEEP_PASTES);
                if (outcome === "pasted") this.tip.pasted();
                wait_ms = Number(d?.waitMs) || 0;
                if (d?.notAllowed && Date.now() - this.permission_opened >= PERMISSION_EVERY_MS) {
                    this.permission_opened = Date.now();
                    await this.deps.invoke("permissions_open", { key: "accessibility" }).catch(() => undefined);
                }
                if (outcome === "card") this.deps.report("dictation_card", "the text went to the pill's card", { ...d });
                void this.send_styles(false);
            } catch (e) {
                this.deps.report("dictation_deliver", e);
                this.deps.emit("mivo://pill-card", { text });
                outcome = "card";
            }
            // A dictation that could not be kept keeps its text on the pill's card, to copy.
            if (history && this.unkept.has(history)) this.card_unkept(history);
            else if (this.trouble && this.trouble.at < released) {
                this.trouble = null;
                this.deps.changed?.();
            }
        } finally {
            this.outcomes.push(outcome);
            this.presses.delete(id);
            // Two commands with near names: "dictate_settled" puts the pill back to rest, and
            // "dictation_settled" writes the journal's owner and measured records.
            await this.deps.invoke("dictate_settled", { id }).catch((e) => this.deps.report("dictate_settled", e));
            if (history) {
                await this.deps
                    .invoke("dictation_settled", { id: history, user: account, measured: { waitMs: wait_ms, cleanup, tripped, outcome } })
                    .catch((e) => this.deps.report("dictation_settled", e));
                this.schedule_history(2000);
            }
        }
    }

    // ---- choosing a trigger (dictation_trigger_choice.ts)

    /// Whether the settings wait for a new trigger, and the last word about it.
    get choosing(): boolean {
        return this.trigger.choosing;
    }

    get choose_message(): string | null {
        return this.trigger.choose_message;
    }

    /// Starts or cancels the wait for a new trigger key or mouse button.
    choose(on: boolean): Promise<void> {
        return this.trigger.choose(on);
    }

    // ---- learned words

    private async learned(p: unknown): Promise<void> {
        const l = p as { id?: unknown; outcome?: unknown; pairs?: unknown; reads?: unknown; answerMs?: unknown } | null;
        if (!l) return;
        this.deps.count?.("dictation_learned", { outcome: l.outcome ?? null, reads: l.reads ?? null, answerMs: l.answerMs ?? null, pairs: Array.isArray(l.pairs) ? l.pairs.length : 0 });
        const key = typeof l.id === "string" || typeof l.id === "number" ? String(l.id) : null;
        if (key === null || !this.pastes.has(key)) return;
        const owner = this.pastes.get(key);
        const pairs = (Array.isArray(l.pairs) ? l.pairs : []).filter((x): x is LearnedPair => !!x && typeof (x as LearnedPair).heard === "string" && typeof (x as LearnedPair).written === "string");
        for (const pair of pairs) {
            if (!owner || owner !== this.deps.account()) return;
            await this.deps
                .request("/v1/me/dictation/settings", { method: "PUT", body: { addWord: { heard: pair.heard, written: pair.written, learned: true } } })
                .catch((e) => this.deps.report("dictation_learned", e));
        }
    }

    // ---- what failed, and dictations that could not be kept

    /// The pill and the dictation screen say what failed and what became of the sound.
    private tell_failed(reason: FailReason, sound: SoundFate, at = Date.now()): void {
        this.deps.emit("mivo://pill-trouble", { why: "failed", ...(reason !== "failed" ? { reason } : {}), sound });
        this.trouble = { at, reason, sound, card: false };
        this.deps.changed?.();
    }

    /// "dictation-unkept": the program could not keep a dictation whole and took it out of the
    /// history. Its text goes on the pill's card (now, or once its final is delivered).
    private not_kept(p: unknown): void {
        const u = (p ?? {}) as { historyId?: unknown; error?: unknown; diskFull?: unknown };
        if (typeof u.historyId !== "string" || !u.historyId) return;
        const fate: SoundFate = u.diskFull === true || disk_full(u.error) ? "unkept-full" : "unkept";
        capped(this.unkept, u.historyId, fate, KEEP_LOST);
        this.deps.report("dictation_unkept", String(u.error));
        this.trouble = { at: released_at(u.historyId), reason: null, sound: fate, card: false };
        if (this.texts.has(u.historyId)) this.card_unkept(u.historyId);
        this.deps.changed?.();
    }

    private card_unkept(history: string): void {
        const text = this.texts.get(history);
        const fate = this.unkept.get(history);
        if (!text || !fate) return;
        this.deps.emit("mivo://pill-card", { id: history, text, unkept: fate });
        this.trouble = { at: released_at(history), reason: null, sound: fate, card: true };
        this.deps.changed?.();
    }

    // ---- the device report

    private tell_pill(): void {
        this.deps.emit("mivo://pill-language", { code: dictation_language() });
        this.deps.emit("mivo://pill-mic", { name: dictation_mic() });
    }

    /// Reports this device's dictation settings and microphones (dictation_device.ts).
    report_device(took: number | null): Promise<void> {
        return this.device.send(took);
    }

    /// Settings changed in another window of the page: the device report again.
    settings_changed(): void {
        if (this.armed) void this.report_device(null);
    }

    // ---- the history upload (dictation_upload.ts)

    schedule_history(ms: number): void {
        this.history.schedule(ms);
    }

    /// A run of the history upload that begins after the run now under way has ended (waiting at
    /// most `ms` for it), for actions that need the service to hold what is unsent now.
    upload_history_after(ms = RESCUE_UPLOAD_WAIT_MS): Promise<void> {
        return this.history.after(ms);
    }

    /// One run over the unsent history: deletions first, then uploads with their sound.
    upload_history(): Promise<void> {
        return this.history.run();
    }

    private as(user: string, path: string, opts: { method: string; body?: unknown }): Promise<unknown> {
        return as_account(this.deps.request, this.deps.account(), user, path, opts);
    }
}
