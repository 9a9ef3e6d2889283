// What the Ask screen says when a question, an earlier question or the screen's own dictation failed:
// the page's own sentence, in the page's language. The text of the dictation, the web view or the
// service goes into the problem report, never onto the screen.
import { reason_text, type FailReason } from "../core/dictation_trouble";
import type { StringKey } from "../core/strings";
import { t } from "../core/text";
import { ApiError } from "./api";
import { reason_of_ticket } from "./dictation_failure";
import { first_rule, type Rule } from "./known_failures";
import { service_reason } from "./service_failure";

/// What failed in the screen's dictation: a cause the dictation screen names too, or one of its own.
type DictationCause = FailReason | "mic-denied" | "mic-silent" | "engine";

/// The dictation's own texts of its failures, by how they begin.
const DICTATION: readonly Rule<DictationCause>[] = [
    ["no connection to the speech service within ", "unreachable"],
    ["more audio than can be held before the socket opened", "unreachable"],
    ["the speech service closed the connection", "closed"],
    ["the speech service failed: ", "refused"],
    ["the speech service did not finish within ", "silent"],
    ["the server named an engine this build does not speak", "engine"],
    ["the microphone gave no sound within ", "mic-silent"],
];

const OWN: Readonly<Record<"mic-denied" | "mic-silent" | "engine", StringKey>> = { "mic-denied": "askMicDenied", "mic-silent": "askMicSilent", engine: "askEngineUnknown" };

/// The web view's refusal of its microphone, by the name of its error.
function mic_cause(e: unknown): DictationCause {
    const name = (e as { name?: unknown } | null)?.name;
    if (name === "NotAllowedError" || name === "SecurityError") return "mic-denied";
    if (name === "NotFoundError" || name === "OverconstrainedError") return "no-microphone";
    return "microphone";
}

function cause_of(e: unknown): DictationCause {
    const text = e instanceof Error ? e.message : typeof e === "string" ? e : "";
    const cause = e instanceof Error ? e.cause : undefined;
    // The ticket from Mivo's service, then the web view's microphone: each failure carries its cause.
    if (cause instanceof ApiError) return reason_of_ticket(cause);
    if (text.startsWith("the microphone would not open: ")) return mic_cause(cause);
    return first_rule(text, DICTATION) ?? "failed";
}

/// The sentence for a failed dictation of the Ask screen.
export function ask_dictation_text(e: unknown): string {
    const cause = cause_of(e);
    if (cause === "failed") return t("failUnknown");
    const why = cause === "mic-denied" || cause === "mic-silent" || cause === "engine" ? t(OWN[cause]) : reason_text(cause);
    return `${t("failUnknown")} ${why}`;
}

export type AskStep = "ask" | "open" | "delete";

const LEADS: Readonly<Record<AskStep, StringKey>> = { ask: "askNotAnswered", open: "askNotOpened", delete: "askNotDeleted" };

/// The sentence for a question that was not answered, an earlier question that could not be opened
/// or deleted. `answering` tells a question whose answer had begun to come.
export function ask_failure_text(step: AskStep, e: unknown, answering = false): string {
    if (answering && !(e instanceof ApiError)) return t("askAnswerBroken");
    return `${t(LEADS[step])} ${service_reason(e)}`;
}
