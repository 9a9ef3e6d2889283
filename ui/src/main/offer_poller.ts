// The call-offer poller: it asks which meeting applications are in a call and offers to record one,
// on the in-page bar, and with a card only where the surface may interrupt. It asks at its start and
// each time the program tells that the sound's streams or what records changed
// ("mivo://sound-changed", "mivo://recording-changed"), and once more 4 s after a poll that missed an
// application it knew (an application missing from two polls in a row has gone); a program whose
// sound layer cannot tell (its device lists say "watched": false) is asked every 4 s instead. Where
// the surface may not interrupt, all it offers is on the page's screen: while the page is hidden (its
// window closed to the tray) it asks nothing, and it asks at once when the page is shown again.
import { may_interrupt, offer_memory, offer_verdict, offerable, pick_source, type OfferMemory, type Source } from "../offers";
import { is_muted, offers_on } from "../prefs/settings";
import type { Invoke } from "./recording";
import { SOUND_CHANGED } from "./machine";
import { t } from "../core/text";

export const OFFER_POLL_MS = 4000;

export interface OfferSource extends Source {
    name?: string;
    meetingApp?: boolean;
}

export interface OfferBar {
    id: string;
    app: string;
}

export interface PollerDeps {
    invoke: Invoke;
    /// Listens to a program event; gives the way to stop listening. None: asked every 4 s.
    listen?(event: string, handler: () => void): () => void;
    surface: "windows" | "macos";
    account(): string | null;
    report(place: string, e: unknown): void;
    changed(): void;
}

export class OfferPoller {
    bar: OfferBar | null = null;
    sources: OfferSource[] = [];
    sources_at = 0;
    /// The source last taken from an offer (the call being recorded).
    taken: string | null = null;
    readonly memory: OfferMemory;
    private account: string | null = null;
    private round = 0;
    private started = false;
    private timer: ReturnType<typeof setInterval> | null = null;
    /// The one look that settles an application missing from one poll.
    private again: ReturnType<typeof setTimeout> | null = null;
    private watched = false;
    private unlisten: (() => void)[] = [];

    constructor(private readonly deps: PollerDeps) {
        this.memory = offer_memory((id) => {
            void deps.invoke("withdraw_call_notice", { id }).catch(() => undefined);
            void deps.invoke("hide_call_card", { id }).catch(() => undefined);
        });
    }

    start(): void {
        if (this.started) return;
        this.started = true;
        const look = () => {
            if (this.started && this.wanted()) void this.poll();
        };
        look();
        if (this.deps.listen) this.unlisten = [this.deps.listen(SOUND_CHANGED, look), this.deps.listen("mivo://recording-changed", look)];
        // Whether the program tells of changes: its device lists say so. Until then, and where it
        // cannot, every 4 s.
        this.timer = setInterval(look, OFFER_POLL_MS);
        if (this.deps.listen)
            void this.deps
                .invoke<{ watched?: unknown }>("plugin:capture|list_devices")
                .then((d) => d?.watched === true, () => false)
                .then((watched) => {
                    this.watched = watched;
                    if (watched && this.timer !== null) {
                        clearInterval(this.timer);
                        this.timer = null;
                    }
                });
        if (typeof document !== "undefined")
            document.addEventListener("visibilitychange", () => {
                if (this.started && document.visibilityState === "visible" && !may_interrupt(this.deps.surface))
                    void this.poll();
            });
    }

    private wanted(): boolean {
        return may_interrupt(this.deps.surface) || typeof document === "undefined" || document.visibilityState !== "hidden";
    }

    /// No more polls (the program is gone).
    stop(): void {
        this.started = false;
        if (this.timer !== null) clearInterval(this.timer);
        this.timer = null;
        if (this.again !== null) clearTimeout(this.again);
        this.again = null;
        for (const u of this.unlisten) u();
        this.unlisten = [];
        this.round++;
    }

    private hide(): void {
        if (this.bar === null) return;
        this.bar = null;
        this.deps.changed();
    }

    /// The meeting application that has the microphone open, from a cache younger than 12 s (or as
    /// old as the last change, where the program tells of each).
    call_app(): string | null {
        if (this.sources_at === 0 || (!this.watched && Date.now() - this.sources_at > 12_000)) return null;
        const taken = this.sources.find((s) => s.id === this.taken && s.meetingApp);
        if (taken?.name) return taken.name;
        const open = this.sources.filter((s) => s.meetingApp && s.micOpen);
        return open.length === 1 ? (open[0]!.name ?? null) : null;
    }

    async poll(): Promise<void> {
        const round = ++this.round;
        let sources: OfferSource[];
        try {
            const v = await this.deps.invoke<unknown>("plugin:capture|list_sources");
            sources = Array.isArray(v) ? (v as OfferSource[]) : [];
        } catch (e) {
            this.deps.report("list_sources", e);
            return;
        }
        if (round !== this.round) return;
        this.sources = sources;
        this.sources_at = Date.now();
        try {
            return await this.offer(round, sources);
        } finally {
            this.settle_doubt();
        }
    }

    /// Told of changes, the poller looks once more 4 s after a poll that left an application in doubt.
    private settle_doubt(): void {
        if (!this.started || !this.watched || this.again !== null || !this.memory.doubtful()) return;
        this.again = setTimeout(() => {
            this.again = null;
            if (this.started && this.wanted()) void this.poll();
        }, OFFER_POLL_MS);
    }

    private async offer(round: number, sources: OfferSource[]): Promise<void> {
        const account = this.deps.account();
        if (account !== this.account) {
            this.account = account;
            this.memory.forget();
            this.hide();
        }
        if (!account || !offers_on()) {
            this.memory.poll([]);
            this.hide();
            return;
        }
        const in_call = sources.filter((s) => s.inCall === true);
        this.memory.poll(in_call.map((s) => s.id));
        const candidates = offerable(sources, (id) => this.memory.answered(id)).filter((s) => !is_muted(s.name ?? ""));
        if (candidates.length === 0) return this.hide();
        const state = await this.deps.invoke<{ front?: boolean; recording?: boolean }>("offer_state").catch(() => ({ front: false, recording: false }));
        if (round !== this.round || account !== this.deps.account()) return;
        const chosen = pick_source(candidates)!;
        const verdict = offer_verdict(chosen, { recording: state?.recording === true, front: state?.front === true, told: this.memory.told(chosen.id), mayInterrupt: may_interrupt(this.deps.surface) });
        if (verdict === "recording") {
            for (const c of candidates) this.memory.settle(c.id);
            return this.hide();
        }
        this.bar = { id: chosen.id, app: chosen.name ?? "" };
        this.deps.changed();
        if (verdict === "bar") return;
        this.memory.tell(chosen.id);
        await this.deps.invoke("show_call_card", { id: chosen.id, title: t("callTitle", { app: chosen.name ?? "" }), appName: chosen.name ?? "" }).catch((e) => this.deps.report("show_call_card", e));
    }

    /// The offer was taken or dismissed: it is not offered again.
    settle(id: string, take: boolean): void {
        this.memory.settle(id);
        if (take) this.taken = id;
        this.hide();
    }
}
