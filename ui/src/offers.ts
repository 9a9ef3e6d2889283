// The rules that decide how a call in a meeting application is offered for recording.

export const BANNER_FORM = "card";
export const CARD_EXPIRES_MS = 10_000;

/// Whether the program may interrupt the user with a banner on the given surface.
export function may_interrupt(surface: "windows" | "macos"): boolean {
    return surface === "macos";
}

const LINK_KINDS: ReadonlyMap<string, string | null> = new Map<string, string | null>([
    ["Zoom", "zoom"],
    ["Microsoft Teams", "teams"],
    ...["Webex", "Chrome", "Safari", "Firefox", "Edge", "Discord", "Slack", "WhatsApp", "Telegram", "FaceTime", "Jitsi", "8x8 Work"].map(
        (n): [string, null] => [n, null],
    ),
]);

/// Whether a call in the named application can be the calendar meeting with the given link kind.
export function app_fits(kind: string, name: string): boolean {
    const k = LINK_KINDS.get(name) ?? null;
    if (k === null || kind === "other") return true;
    return k === kind;
}

export interface Source {
    id: string;
    inCall?: boolean;
    micOpen?: boolean;
    [key: string]: unknown;
}

export function offerable<S extends Source>(sources: readonly S[], is_answered: (id: string) => boolean): S[] {
    return sources.filter((s) => s.inCall === true && !is_answered(s.id));
}

export function pick_source<S extends Source>(sources: readonly S[]): S | null {
    return sources.find((s) => s.micOpen === true) ?? sources[0] ?? null;
}

export type Verdict = "recording" | "bar" | "banner";

export interface VerdictState {
    recording: boolean;
    front: boolean;
    told: boolean;
    mayInterrupt: boolean;
}

export function offer_verdict(source: Pick<Source, "micOpen">, state: VerdictState): Verdict {
    if (state.recording) return "recording";
    if (state.front || state.told || source.micOpen !== true || !state.mayInterrupt) return "bar";
    return "banner";
}

export function is_recording_verdict(verdict: Verdict): boolean {
    return verdict === "recording";
}

export interface HeldOffers {
    settled: string[];
    told: string[];
    counted: string[];
    noted: string[];
}

export interface OfferMemory {
    poll(ids: ReadonlySet<string> | readonly string[]): void;
    /// Whether an id was missing from the last poll only: one more poll settles it.
    doubtful(): boolean;
    answered(id: string): boolean;
    told(id: string): boolean;
    settle(id: string): void;
    tell(id: string): void;
    counted(id: string): boolean;
    count(id: string): void;
    note(id: string): unknown;
    jot(id: string, note: unknown): void;
    keep(id: string, expected: unknown, next: unknown): boolean;
    forget(): void;
    held(): HeldOffers;
}

/// The memory of one offer poller: which offers were answered, told, counted and noted. An id missing
/// from two polls in a row is forgotten, and withdrawn if a banner had been posted for it.
export function offer_memory(withdraw: (id: string) => void): OfferMemory {
    const answered = new Set<string>();
    const told = new Set<string>();
    const counted = new Set<string>();
    const noted = new Map<string, unknown>();
    const misses = new Map<string, number>();

    const all = (): Set<string> => new Set([...answered, ...told, ...counted, ...noted.keys()]);
    const drop = (id: string): void => {
        if (told.delete(id)) withdraw(id);
        answered.delete(id);
        counted.delete(id);
        noted.delete(id);
        misses.delete(id);
    };
    const sorted = (ids: Iterable<string>): string[] => [...ids].sort();

    return {
        poll(ids) {
            const now = new Set(ids);
            for (const id of all()) {
                if (now.has(id)) {
                    misses.delete(id);
                    continue;
                }
                const n = (misses.get(id) ?? 0) + 1;
                if (n >= 2) drop(id);
                else misses.set(id, n);
            }
        },
        doubtful: () => misses.size > 0,
        answered: (id) => answered.has(id),
        told: (id) => told.has(id),
        settle(id) {
            answered.add(id);
            if (told.delete(id)) withdraw(id);
            told.add(id);
        },
        tell: (id) => void told.add(id),
        counted: (id) => counted.has(id),
        count: (id) => void counted.add(id),
        note: (id) => noted.get(id),
        jot: (id, note) => void noted.set(id, note),
        keep(id, expected, next) {
            if (noted.get(id) !== expected) return false;
            noted.set(id, next);
            return true;
        },
        forget() {
            for (const id of all()) drop(id);
            misses.clear();
        },
        held: () => ({ settled: sorted(answered), told: sorted(told), counted: sorted(counted), noted: sorted(noted.keys()) }),
    };
}
