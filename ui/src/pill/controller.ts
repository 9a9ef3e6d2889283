// The pill's behaviour: dictation phases, menus and cards; the conversation mode is hey.ts's, the
// pointer pointer.ts's and the tip card tip.ts's. Every change ends in one render; the drawing itself
// is handed in (draw.ts in the page).
import type { Bridge } from "../bridge";
import {
    chosen_style,
    dictation_language,
    dictation_mic,
    set_chosen_style,
    set_dictation_language,
    set_dictation_mic,
    style_kind,
    style_record,
    is_style_record,
    type StyleRecord,
} from "../prefs/settings";
import { HeyMode } from "./hey";
import { obj } from "./payload";
import { PillPointer } from "./pointer";
import { initial_state, TIP_KINDS, trouble_action, view_of, type Item, type Menu, type PillState, type View } from "./state";
import { PillTip } from "./tip";

export interface Size {
    width: number;
    height: number;
}

/// What the controller needs of the page around it.
export interface PillHost {
    bridge: Bridge;
    /// Builds the shape of the view (and the tip card above it when `tip` is set).
    draw(view: View, state: Readonly<PillState>, actions: PillActions, tip: boolean): void;
    /// The drawn shape's bounding box in CSS pixels.
    measure(): Size;
    /// The element at a point of the page, for the pointer emulation.
    locate?(x: number, y: number): Element | null;
    /// The next animation frame.
    frame(callback: () => void): void;
}

export type PillActions = Pick<
    PillController,
    | "choose_language"
    | "toggle_menu"
    | "choose_mic"
    | "choose_style"
    | "edit_styles"
    | "open_app"
    | "record"
    | "copy"
    | "relaunch"
    | "trouble_button"
    | "close"
    | "hey_end"
    | "hey_answer"
    | "orb"
    | "point"
    | "point_style"
    | "tip_close"
>;

function style_id_kind(record: StyleRecord | null, id: string | null): string {
    return style_kind(record, id);
}

export class PillController {
    state: PillState;
    private last_size: Size | null = null;
    /// Cards and troubles numbered as they come, so that the newer of the two shows.
    private arrivals = 0;
    private ticker: ReturnType<typeof setInterval> | null = null;
    private mics_asked = 0;
    private readonly hey: HeyMode;
    private readonly pointer: PillPointer;
    private readonly tip: PillTip;
    poke = 0;

    constructor(private readonly host: PillHost) {
        const styles = style_record();
        this.state = initial_state(dictation_language(), dictation_mic(), styles, chosen_style(styles));
        this.hey = new HeyMode({
            state: () => this.state,
            render: () => void this.render(),
            act: (act) => this.act(act),
            end_tip: (why) => this.tip.end(why),
            stop_ticker: () => this.stop_ticker(),
        });
        this.pointer = new PillPointer({ state: () => this.state, locate: (x, y) => this.host.locate?.(x, y) ?? null, render: () => void this.render() });
        this.tip = new PillTip({ state: () => this.state, view: () => this.view(), render: () => void this.render(), act: (act, extra) => this.act(act, extra) });
    }

    /// The conversation's last voice level, for the orb.
    get hey_level(): { value: number; at: number } | null {
        return this.hey.level;
    }

    private get bridge(): Bridge {
        return this.host.bridge;
    }

    private act(act: string, extra: Record<string, unknown> = {}): void {
        this.bridge.emit("mivo://pill-act", { act, ...extra });
    }

    /// At load: announce the language and microphone, draw the rest shape, then ask to be shown.
    async start(): Promise<void> {
        const b = this.bridge;
        b.listen("dictate-state", (e) => this.on_state(e.payload));
        b.listen("dictate-level", (e) => this.on_level(e.payload));
        b.listen("dictate-next-style", () => this.on_next_style());
        b.listen("mivo://pill-pointer", (e) => this.on_pointer(e.payload));
        b.listen("mivo://pill-card", (e) => this.on_card(e.payload));
        b.listen("mivo://pill-trouble", (e) => this.on_trouble(e.payload));
        b.listen("mivo://pill-deaf", () => this.on_deaf());
        b.listen("mivo://pill-styles", (e) => this.on_styles(e.payload));
        b.listen("mivo://pill-hey", (e) => this.on_hey(e.payload));
        b.listen("mivo://pill-hey-level", (e) => this.on_hey_level(e.payload));
        b.listen("mivo://pill-tip", (e) => this.tip.on_tip(e.payload));
        b.listen("mivo://pill-reset", () => void this.on_reset());
        b.emit("mivo://pill-language", { code: this.state.language });
        b.emit("mivo://pill-mic", { name: this.state.mic });
        await this.render();
        await b.invoke("pill_fresh").catch(() => undefined);
    }

    /// The main page changed the language or microphone in the shared storage.
    on_storage(key: string | null): void {
        if (key !== null && key !== "mivo.dictation.lang" && key !== "mivo.dictation.mic") return;
        this.state.language = dictation_language();
        this.state.mic = dictation_mic();
        void this.render();
    }

    view(): View {
        return view_of(this.state, Date.now());
    }

    /// Draws the view and tells native code the shape's size when it changed.
    async render(): Promise<void> {
        const v = this.view();
        const tip = this.state.tip !== null && TIP_KINDS.includes(v.kind);
        if (v.kind === "card" && this.state.card) this.state.card.shown = true;
        this.host.draw(v, this.state, this, tip);
        this.pointer.redrawn();
        const box = this.host.measure();
        const size = { width: Math.ceil(box.width), height: Math.ceil(box.height) };
        if (this.last_size && this.last_size.width === size.width && this.last_size.height === size.height) return;
        this.last_size = size;
        await this.bridge.invoke("pill_size", size).catch(() => undefined);
    }

    // ---- dictation states

    on_state(payload: unknown): void {
        const p = obj(payload);
        const s = this.state;
        const id = typeof p.id === "number" ? p.id : null;
        const at = typeof p.at === "number" ? p.at : null;
        switch (p.state) {
            case "opening": {
                s.phase = "opening";
                s.ended_here = false;
                s.opening_id = id;
                s.menu = null;
                s.levels = [];
                this.stop_ticker();
                void this.render().then(() => {
                    if (at === null || id === null) return;
                    this.host.frame(() => this.bridge.emit("mivo://pill-shown", { id, ms: Math.max(0, Date.now() - at) }));
                });
                return;
            }
            case "listening":
                s.phase = "listening";
                if (s.card?.shown) this.bridge.emit("mivo://pill-card-closed", { id: s.card.id });
                s.card = null;
                s.deaf = false;
                s.relaunch_failed = false;
                s.trouble = null;
                s.menu = null;
                s.listening_since = at ?? Date.now();
                s.levels = [];
                this.start_ticker();
                break;
            case "writing":
                if (s.ended_here) {
                    s.phase = "rest";
                    this.stop_ticker();
                    break;
                }
                if (s.phase === "listening") this.tip.end("dictated");
                s.phase = "writing";
                this.stop_ticker();
                break;
            case "idle":
                if (id !== null && id !== s.opening_id) return;
                s.phase = "rest";
                this.stop_ticker();
                break;
            case "failed":
                s.phase = "rest";
                this.stop_ticker();
                break;
            default:
                return;
        }
        void this.render();
    }

    on_level(payload: unknown): void {
        if (this.state.phase !== "listening") return;
        const level = obj(payload).level;
        this.state.levels.push(typeof level === "number" && Number.isFinite(level) ? level : 0);
        if (this.state.levels.length > 12) this.state.levels.splice(0, this.state.levels.length - 12);
        void this.render();
    }

    on_next_style(): void {
        const s = this.state;
        if (s.phase !== "opening" && s.phase !== "listening") return;
        if (!s.styles || s.conversation?.state === "heard") return;
        const list = s.styles.list;
        const at = list.findIndex((x) => x.id === s.chosen_style);
        const next = list[(at + 1) % list.length];
        if (next) this.pick_style(next.id, "pill-key");
        void this.render();
    }

    private start_ticker(): void {
        this.stop_ticker();
        this.ticker = setInterval(() => void this.render(), 250);
    }
    private stop_ticker(): void {
        if (this.ticker !== null) clearInterval(this.ticker);
        this.ticker = null;
    }

    // ---- cards

    on_card(payload: unknown): void {
        const p = obj(payload);
        if (typeof p.text !== "string" || p.text === "") return;
        const id = typeof p.id === "string" ? p.id : null;
        // The same dictation's card keeps knowing that it could not be kept, whichever word came first.
        const was = this.state.card && this.state.card.id === id && id !== null ? this.state.card.unkept : undefined;
        const unkept = p.unkept === "unkept" || p.unkept === "unkept-full" ? p.unkept : was;
        this.state.card = { id, text: p.text, copied: false, seq: ++this.arrivals, ...(unkept ? { unkept } : {}) };
        void this.render();
    }

    on_trouble(payload: unknown): void {
        const p = obj(payload);
        if (p.why !== "unheard" && p.why !== "lost" && p.why !== "failed") return;
        const device = typeof p.device === "string" && p.device.trim() !== "" ? p.device : null;
        this.state.trouble = { why: p.why, device, seq: ++this.arrivals, ...(typeof p.reason === "string" ? { reason: p.reason } : {}), ...(typeof p.sound === "string" ? { sound: p.sound } : {}) };
        void this.render();
    }

    on_deaf(): void {
        this.state.deaf = true;
        this.state.relaunch_failed = false;
        void this.render();
    }

    on_styles(payload: unknown): void {
        const p = obj(payload);
        if (payload !== null && Array.isArray(p.list) && is_style_record(payload)) {
            this.state.styles = payload;
            this.state.chosen_style = chosen_style(payload);
        } else {
            this.state.styles = null;
            this.state.chosen_style = null;
            if (this.state.menu === "style") this.state.menu = null;
        }
        void this.render();
    }

    // ---- conversation (hey.ts)

    on_hey(payload: unknown): void {
        this.hey.on_hey(payload);
    }

    on_hey_level(payload: unknown): void {
        this.hey.on_level(payload);
    }

    // ---- the tip card (tip.ts)

    tip_close(): void {
        this.tip.end("x");
        void this.render();
    }

    // ---- reset

    async on_reset(): Promise<void> {
        const s = this.state;
        s.styles = null;
        s.chosen_style = null;
        s.pointed_style = null;
        s.card = null;
        s.deaf = false;
        s.relaunch_failed = false;
        s.trouble = null;
        this.hey.forget();
        s.ended_here = false;
        this.tip.end(null);
        s.phase = "rest";
        s.pointed = "mic";
        s.menu = null;
        s.hover = false;
        s.levels = [];
        this.stop_ticker();
        await this.render();
        await this.bridge.invoke("pill_fresh").catch(() => undefined);
    }

    // ---- the pointer (pointer.ts)

    on_pointer(payload: unknown): void {
        this.pointer.on_pointer(payload);
    }

    // ---- actions

    point(item: Item): void {
        if (this.state.pointed === item) return;
        this.state.pointed = item;
        void this.render();
    }

    point_style(id: string | null): void {
        if (this.state.pointed_style === id) return;
        this.state.pointed_style = id;
        void this.render();
    }

    toggle_menu(menu: Menu): void {
        const s = this.state;
        if (s.menu === menu) {
            s.menu = null;
            void this.render();
            return;
        }
        s.menu = menu;
        if (menu === "mic") this.fetch_mics();
        if (menu === "style") this.act("style");
        void this.render();
    }

    private fetch_mics(): void {
        const asked = ++this.mics_asked;
        this.bridge
            .invoke<unknown>("dictate_mics")
            .then(
                (answer) => {
                    const a = obj(answer);
                    const devices = Array.isArray(a.devices) ? a.devices.filter((d): d is string => typeof d === "string") : [];
                    return { default: typeof a.default === "string" ? a.default : null, devices };
                },
                () => ({ default: null, devices: [] as string[] }),
            )
            .then((m) => {
                if (asked !== this.mics_asked) return;
                this.state.mics = { ...m, chosen: this.state.mic };
                if (this.state.menu === "mic") void this.render();
            });
        this.act("mic");
    }

    choose_language(code: string): void {
        this.state.language = code;
        this.state.menu = null;
        set_dictation_language(code);
        this.bridge.emit("mivo://pill-language", { code });
        this.act("lang", { lang: code });
        void this.render();
    }

    choose_mic(name: string | null): void {
        this.state.mic = name;
        this.state.menu = null;
        set_dictation_mic(name);
        this.bridge.emit("mivo://pill-mic", { name });
        this.act("mic_pick", { mic: name === null ? "default" : "chosen" });
        void this.render();
    }

    private pick_style(id: string, where: "pill" | "pill-key"): void {
        const s = this.state;
        if (id === s.chosen_style) return;
        const from = style_id_kind(s.styles, s.chosen_style);
        s.chosen_style = id;
        set_chosen_style(id);
        this.act("style_pick", { from, to: style_id_kind(s.styles, id), where, toDefault: s.styles?.defaultStyle === id });
    }

    choose_style(id: string): void {
        this.pick_style(id, "pill");
        this.state.menu = null;
        void this.render();
    }

    edit_styles(): void {
        this.state.menu = null;
        this.state.hover = false;
        void this.render();
        this.act("styles_edit");
    }

    open_app(): void {
        this.state.menu = null;
        this.state.hover = false;
        void this.render();
        this.act("open");
        void this.bridge.invoke("pill_open").catch(() => undefined);
    }

    record(): void {
        this.state.menu = null;
        this.state.hover = false;
        void this.render();
        this.act("record");
        void this.bridge.invoke("pill_record").catch(() => undefined);
    }

    copy(): void {
        const card = this.state.card;
        if (!card || card.copied) return;
        this.bridge.emit("mivo://pill-copy", { id: card.id, text: card.text });
        card.copied = true;
        void this.render();
        setTimeout(() => {
            if (this.state.card === card) {
                this.state.card = null;
                void this.render();
            }
        }, 900);
        this.act("copy");
    }

    relaunch(): void {
        this.act("restart");
        this.bridge.invoke("request_restart").catch((why: unknown) => {
            this.state.relaunch_failed = true;
            void this.render();
            this.act("restart_failed", { why: String(why) });
        });
    }

    trouble_button(): void {
        const t = this.state.trouble;
        if (!t) return;
        this.state.trouble = null;
        const action = trouble_action(t);
        if (action === null) {
            void this.render();
            return;
        }
        if (action === "mic") {
            this.state.pointed = "mic";
            this.state.hover = true;
            this.toggle_menu("mic");
            return;
        }
        void this.render();
        this.act("dictations");
        void this.bridge.invoke("pill_open").catch(() => undefined);
    }

    close(what: "card" | "deaf" | "trouble"): void {
        const s = this.state;
        if (what === "deaf") s.deaf = false;
        else if (what === "trouble") s.trouble = null;
        else if (s.card) {
            const id = s.card.id;
            s.card = null;
            this.bridge.emit("mivo://pill-card-closed", { id });
        }
        void this.render();
    }

    hey_end(): void {
        this.hey.end();
    }

    hey_answer(yes: boolean): void {
        this.hey.answer(yes);
    }

    orb(): void {
        this.poke = 1;
        this.act("orb");
    }
}
