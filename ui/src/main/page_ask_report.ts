// The main page's Ask screen (conversations opened, asked, listed and forgotten, and its dictation)
// and the report-a-problem dialog (the picture of the screen, the report sent).
import { t } from "../core/text";
import { owner_of_ask } from "./account";
import { AskDictation, read_stream, type SocketLike as SttSocket, web_mic } from "./ask";
import { ask_dictation_text, ask_failure_text } from "./ask_failure";
import { BUILD } from "./build";
import { feedback_body, take_shot } from "./feedback";
import type { HistoryRow } from "./history_actions";
import { report_failure_text } from "./problem_failure";
import { account_keys, load_session } from "./session";
import type { PageHost, ProblemDialog, Screen } from "./page_host";

/// What Ask and the problem report see of the page.
export type AskReportHost = Pick<PageHost, "api" | "ask" | "asks" | "crumbs" | "draw" | "env" | "history_actions" | "problem" | "report" | "screen" | "sent_note" | "session" | "show" | "switch_to">;

/// A closed or freshly opened report dialog.
export function new_problem(open: boolean, from: Screen, dictation: HistoryRow | null = null, recording: string | null = null): ProblemDialog {
    return {
        open,
        recording,
        note: "",
        from,
        sending: false,
        outcome: null,
        shot: null,
        shot_url: null,
        shot_state: "none",
        shot_error: null,
        taking: Promise.resolve(),
        attach: true,
        dictation,
    };
}

/// Opens the report dialog; the picture of the screen is taken before the dialog is drawn.
export function open_problem(page: AskReportHost, dictation: HistoryRow | null = null, recording: string | null = null): void {
    const pr = new_problem(true, page.screen, dictation, recording);
    page.sent_note = null;
    if (page.problem.shot_url) URL.revokeObjectURL(page.problem.shot_url);
    page.problem = pr;
    const root = page.env.root;
    const shoot = page.env.shot ?? take_shot;
    if (root) {
        pr.shot_state = "taking";
        pr.taking = shoot(root).then(
            (blob) => {
                pr.shot = blob;
                pr.shot_state = "ready";
                try {
                    pr.shot_url = URL.createObjectURL(blob);
                } catch {
                    pr.shot_url = null;
                }
            },
            (e) => {
                pr.shot_state = "failed";
                pr.shot_error = t("pictureFailed");
                page.report("report_shot", e);
            },
        ).finally(() => page.draw());
    }
    page.draw();
}

/// Sends the problem report with the screen, the recording on screen, the build and the crumbs.
export async function send_problem(page: AskReportHost): Promise<void> {
    const pr = page.problem;
    if (pr.sending || !pr.note.trim()) return;
    pr.sending = true;
    pr.outcome = null;
    page.draw();
    try {
        await pr.taking;
        const about = pr.dictation ? await page.history_actions.report_context(pr.dictation) : [];
        const report = { note: pr.note.trim(), screen: pr.from, recordingId: pr.recording ?? page.session?.id ?? null, build: BUILD, surface: "windows", crumbs: [...page.crumbs, ...about] };
        await page.api.request("/v1/feedback", { method: "POST", body: feedback_body(report, pr.attach ? pr.shot : null) });
        // A report that went is done: the dialog closes and the screen says it was sent.
        pr.note = "";
        pr.open = false;
        page.sent_note = t("reportSent");
    } catch (e) {
        pr.outcome = { ok: false, text: report_failure_text(e) };
        page.report("report_send", e);
    }
    pr.sending = false;
    page.draw();
}

/// Opens the Ask screen, on a conversation when one is named (switching first to the account that
/// owns it when this device holds its key).
export async function open_ask(page: AskReportHost, conversation: string | null): Promise<void> {
    if (!load_session()) {
        page.show("signin");
        return;
    }
    if (conversation) {
        const owner = await owner_of_ask((path) => page.api.request(path), conversation);
        if (owner && account_keys()[owner]) await page.switch_to(owner);
    }
    page.ask = { ...page.ask, conversation, asked: "", answer: "", error: null };
    page.show("ask");
    if (!conversation) return;
    page.ask.busy = true;
    page.draw();
    try {
        const c = await page.api.request<{ question?: unknown; answer?: unknown; title?: unknown }>(`/v1/ask/${encodeURIComponent(conversation)}`);
        page.ask.asked = typeof c.question === "string" ? c.question : typeof c.title === "string" ? c.title : "";
        page.ask.answer = typeof c.answer === "string" ? c.answer : "";
    } catch (e) {
        page.ask.error = ask_failure_text("open", e);
        page.report("ask_open", e);
    }
    page.ask.busy = false;
    page.draw();
}

/// The earlier conversations, newest first as the service lists them.
export async function load_asks(page: AskReportHost): Promise<void> {
    try {
        const a = await page.api.request<{ conversations?: unknown[]; asks?: unknown[] } | unknown[]>("/v1/ask?limit=20");
        const list = Array.isArray(a) ? a : ((a as { conversations?: unknown[] }).conversations ?? (a as { asks?: unknown[] }).asks ?? []);
        page.asks = list
            .map((x) => x as { id?: unknown; title?: unknown; question?: unknown })
            .filter((x) => typeof x.id === "string")
            .map((x) => ({ id: x.id as string, title: typeof x.title === "string" ? x.title : typeof x.question === "string" ? x.question : (x.id as string) }));
    } catch (e) {
        page.report("ask_list", e);
    }
    page.draw();
}

export async function forget_ask(page: AskReportHost, id: string): Promise<void> {
    try {
        await page.api.request(`/v1/ask/${encodeURIComponent(id)}`, { method: "DELETE" });
        page.asks = page.asks.filter((a) => a.id !== id);
        if (page.ask.conversation === id) page.ask = { ...page.ask, conversation: null, asked: "", answer: "" };
    } catch (e) {
        page.ask.error = ask_failure_text("delete", e);
        page.report("ask_delete", e);
    }
    page.draw();
}

/// Sends the question; the answer is shown as it streams in.
export async function ask_question(page: AskReportHost): Promise<void> {
    const q = page.ask.question.trim();
    if (!q || page.ask.busy) return;
    const a = page.ask;
    a.busy = true;
    a.error = null;
    a.asked = q;
    a.answer = "";
    a.question = "";
    page.draw();
    const path = a.conversation ? `/v1/ask/${encodeURIComponent(a.conversation)}/answer` : "/v1/ask";
    let answering = false;
    try {
        const res = await page.api.request<Response>(path, { method: "POST", body: { question: q } }, "stream");
        answering = true;
        await read_stream(res, (piece) => {
            a.answer += piece;
            page.draw();
        });
    } catch (e) {
        a.error = ask_failure_text("ask", e, answering);
        // A question that got no answer goes back into its field, to be sent again as it was
        // typed (unless a new one was typed meanwhile).
        if (!answering && !a.question) a.question = q;
        page.report("ask", e);
    }
    a.busy = false;
    void load_asks(page);
    page.draw();
}

/// The Ask screen's microphone button: the first press listens, the second stops.
export function ask_dictate(page: AskReportHost): void {
    const running = page.ask.dictation;
    if (running && (running.state === "connecting" || running.state === "listening")) {
        running.stop();
        page.draw();
        return;
    }
    const d = new AskDictation({
        request: (path, o = {}) => page.api.request(path, o),
        socket: page.env.stt_socket ?? ((url, protocols) => new WebSocket(url, protocols) as unknown as SttSocket),
        mic: page.env.mic ?? web_mic,
        lang: page.env.lang,
        update: (final, guess) => {
            page.ask.live = `${final}${guess}`;
            page.draw();
        },
    });
    page.ask.dictation = d;
    page.ask.live = "";
    page.ask.error = null;
    d.start();
    d.done.then(
        (text) => {
            const q = page.ask.question;
            page.ask.question = q && !/\s$/.test(q) && text ? `${q} ${text}` : `${q}${text}`;
            page.ask.live = "";
            page.draw();
        },
        (e) => {
            page.ask.error = ask_dictation_text(e);
            page.ask.live = "";
            page.report("ask_dictation", e);
            page.draw();
        },
    );
    page.draw();
}
