// The order of presses and finals: a press counts for the account and the dictation switch it was made
// under (the epoch), finals are finished one at a time in arrival order, and each final's course is
// decided before its clean-up: the phrase starts a conversation, an empty text is dropped (the pill
// told it was not heard when it should have been), a rescued press that a later press passed is
// dropped, and the rest is cleaned up and delivered.
import { after_phrase } from "./conversation";

export interface Press {
    id: number;
    account: string | null;
    epoch: number;
    fellBack: boolean;
    device: string | null;
    before: Promise<{ text?: string } | null>;
    /// How many dictations the page had delivered when the press began: one delivered after it
    /// moved the cursor, so the text before the cursor is read again for this one.
    delivered?: number;
    words: Promise<{ words?: string[] } | null>;
    /// The press belongs to a recording (never a conversation), or its early text was the phrase.
    recording?: boolean;
    hey?: boolean;
    /// How long the pill took to show for this press ("mivo://pill-shown").
    shown_ms?: number;
}

/// A "dictate-final" as the page reads it.
export interface Final {
    id: number;
    text: string;
    language: string;
    released: number;
    history: string | null;
    /// A press whose final came from its kept sound after it was lost.
    rescued: boolean;
    /// The program heard no speech in it.
    silent: boolean;
    held_ms: number;
}

export function read_final(p: Record<string, unknown>, lang: string, now: number): Final {
    return {
        id: Number(p.id),
        text: typeof p.text === "string" ? p.text : "",
        language: typeof p.language === "string" ? p.language : lang,
        released: typeof p.releasedAt === "number" ? p.releasedAt : now,
        history: typeof p.historyId === "string" ? p.historyId : null,
        rescued: p.rescued === true,
        silent: p.silent === true,
        held_ms: Number(p.heldMs),
    };
}

/// Whether a press still belongs to the signed-in account and to the dictation switched on now.
export function press_current(press: Pick<Press, "account" | "epoch">, account: string | null, epoch: number): boolean {
    return press.account === account && press.epoch === epoch;
}

/// What the page knows as a final comes up.
export interface FinalNow {
    account: string | null;
    epoch: number;
    /// The newest press seen.
    largest_press: number;
    /// Whether the page can start a conversation.
    conversation: boolean;
}

export type FinalCourse =
    | { kind: "conversation"; rest: string }
    | { kind: "conversation-ended" }
    | { kind: "empty"; unheard: boolean }
    | { kind: "superseded" }
    | { kind: "deliver"; current: boolean };

/// A final's course, first rule that matches: the phrase (or a press whose early text was the phrase)
/// is the conversation's, started with the rest of the text when the press is the signed-in
/// account's, else ended; an empty text is dropped, said as unheard when the press was silent, fell
/// back to another microphone or was held 5 s (never for a rescue); a rescued press that a later
/// press passed is dropped; the rest is delivered (with its words read when the press is current).
export function final_course(f: Pick<Final, "id" | "text" | "rescued" | "silent" | "held_ms">, press: Press | undefined, now: FinalNow): FinalCourse {
    const rest = now.conversation && press && !press.recording ? after_phrase(f.text) : null;
    if (press?.hey || rest !== null) {
        const current = press !== undefined && press.account !== null && press_current(press, now.account, now.epoch);
        return rest !== null && current && now.conversation ? { kind: "conversation", rest } : { kind: "conversation-ended" };
    }
    if (f.text.trim() === "") return { kind: "empty", unheard: !f.rescued && (f.silent || press?.fellBack === true || f.held_ms >= 5000) };
    if (f.rescued && now.largest_press > f.id) return { kind: "superseded" };
    return { kind: "deliver", current: press !== undefined && press_current(press, now.account, now.epoch) };
}

/// Whether a press's cleaned-up text is dropped before delivery: its account left (the epoch moved
/// on) or dictation was turned off while it was cleaned up.
export function dropped_for_account(press: Pick<Press, "epoch"> | undefined, epoch: number, wanted: boolean): boolean {
    return press !== undefined && (press.epoch !== epoch || !wanted);
}

/// Jobs run one after another in the order they came; a job that fails is told and the next runs.
export class InOrder {
    private chain: Promise<void> = Promise.resolve();

    run(job: () => Promise<void>, failed: (e: unknown) => void): Promise<void> {
        this.chain = this.chain.then(job).catch(failed);
        return this.chain;
    }
}
