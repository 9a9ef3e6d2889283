// The parts the main page is made of (the service's requests, usage and problem reports, the upload
// queue, the all-day mode, the conversation, dictation, the live channel, offers, the program watch,
// permissions and devices, the history's actions, updates), each made with what it asks of the page
// and of the other parts. The page's state and acts stay in page.ts; what the parts say goes through
// the page's draw and report.
import { read } from "../core/storage";
import { t } from "../core/text";
import { AllDay } from "./allday";
import { Api, region_of } from "./api";
import { BUILD } from "./build";
import { Conversation, type PeerLike } from "./conversation";
import { Dictation } from "./dictation";
import { add_failed, take_final } from "./dictation_history";
import { web_meter } from "./hey_level";
import { HistoryActions } from "./history_actions";
import { LiveChannel, type SocketLike } from "./live";
import { DeviceWatch, labels_for, Permissions } from "./machine";
import { OfferPoller } from "./offer_poller";
import { OfferSettings } from "./offer_settings";
import type { PageHost } from "./page_host";
import * as recording_acts from "./page_recording";
import { ProgramWatch } from "./program_watch";
import { UploadQueue } from "./queue";
import type { CaptureStatus } from "./recorder";
import { uuid4 } from "./recording";
import { RUN } from "./run_name";
import { load_session } from "./session";
import { Updates } from "./updates";
import { Reporter, Usage } from "./usage";

/// The parts, as the page holds them.
export type PageParts = Pick<
    PageHost,
    | "allday"
    | "api"
    | "conversation"
    | "devicewatch"
    | "dictation"
    | "history_actions"
    | "live"
    | "offer_settings"
    | "offers"
    | "permissions"
    | "queue"
    | "reporter"
    | "updates"
    | "usage"
    | "watch"
>;

/// Makes the page's parts. The page is handed in before it holds them: what they ask of it (its
/// screen, its drawing, its reports, the other parts through it) is asked only once they run.
export function make_parts(page: PageHost): PageParts {
    const env = page.env;
    const post_json = async (path: string, body: unknown) => {
        const r = await env.fetch(`${env.api_base}${path}`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
        return { status: r.status, text: await r.text().catch(() => "") };
    };
    const usage = new Usage({
        base: env.api_base,
        key: env.analytics_key ?? "",
        build: BUILD,
        surface: "windows",
        lang: env.lang,
        theme: () => read("theme") ?? "system",
        account: () => load_session()?.user.id ?? null,
        post: post_json,
        beacon: (url, text) => (typeof navigator !== "undefined" && typeof navigator.sendBeacon === "function" ? navigator.sendBeacon(url, text) : false),
        keepalive: (url, text) => void env.fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: text, keepalive: true }).catch(() => undefined),
        uuid: () => uuid4(),
        warn: (text) => page.report("usage", text),
    });
    const reporter = new Reporter({
        usage,
        build: BUILD,
        post: async (path, body) => {
            const a = await post_json(path, body);
            if (a.status < 200 || a.status >= 300) throw new Error(`HTTP ${a.status}`);
        },
        eu: () => {
            const t = load_session()?.token;
            return !!t && (region_of(t) ?? "").toLowerCase() === "eu";
        },
        random_hex: (n) => [...crypto.getRandomValues(new Uint8Array(Math.ceil(n / 2)))].map((b) => b.toString(16).padStart(2, "0")).join("").slice(0, n),
        console: (text, props) => console.warn(text, props),
    });
    const api = new Api({
        base: env.api_base,
        lang: env.lang,
        fetch: env.fetch,
        session_lost: () => {
            usage.signed_out();
            // The person is told why the sign-in screen came back; what they typed stays on the
            // screen it was typed on, which the next sign-in opens again.
            if (page.screen !== "signin") page.resume = page.screen;
            page.notice = t("signInEnded");
            page.show("signin");
        },
        queued: (id) => page.queue.has(id),
    });
    const request = <T,>(path: string, opts: { method?: string; body?: unknown } = {}, token?: string) => api.request<T>(path, opts, "json", token);
    const queue = new UploadQueue({
        invoke: page.invoke,
        request,
        session: () => load_session(),
        api_base: env.api_base,
        lang: env.lang,
        uuid: () => uuid4(),
        report: (p, e, props) => page.report(p, e, props),
        changed: () => page.draw(),
        run: env.run === undefined ? RUN : env.run,
    });
    const allday = new AllDay({
        invoke: page.invoke,
        queue,
        request,
        build: BUILD,
        limit_hours: () => {
            const h = Number(read("recordingLimit"));
            return [2, 4, 8, 12].includes(h) ? h : 12;
        },
        device: (w) => page.device(w),
        report: (p, e) => page.report(p, e),
        changed: () => page.draw(),
    });
    const conversation = new Conversation({
        invoke: page.invoke,
        emit: (event, payload) => env.bridge.emit(event, payload),
        request: (path, o = {}) => api.request(path, o),
        peer: () => {
            const pc = new RTCPeerConnection();
            pc.ontrack = (e) => {
                const a = new Audio();
                a.srcObject = e.streams[0] ?? null;
                void a.play().catch(() => undefined);
            };
            return pc as unknown as PeerLike;
        },
        mic: () => navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } }),
        account: () => load_session()?.user.id ?? null,
        lang: env.lang,
        surface: "windows",
        build: BUILD,
        screen: () => page.screen,
        open_ask: () => void page.open_ask(null),
        report: (p, e, props) => page.report(p, e, props),
        meter: web_meter,
    });
    const dictation = new Dictation({
        invoke: page.invoke,
        emit: (event, payload) => env.bridge.emit(event, payload),
        request: (path, o = {}, token) => api.request(path, o, "json", token),
        account: () => load_session()?.user.id ?? null,
        lang: env.lang,
        build: BUILD,
        surface: "windows",
        report: (p, e, props) => page.report(p, e, props),
        count: (event, props) => usage.capture(event, props),
        changed: () => page.draw(),
        history_failed: (id, at) => add_failed(page, id, at),
        history_found: (id, text, at) => take_final(page, { historyId: id, text, releasedAt: at }),
        conversation,
    });
    const live = new LiveChannel({
        base: env.api_base,
        token: () => load_session()?.token ?? null,
        make: (url, protocols) => new WebSocket(url, protocols) as unknown as SocketLike,
        changed: (kind) => {
            page.changes = [...page.changes.slice(-19), kind];
            if (kind === "recordings") void queue.pass();
            page.draw();
        },
    });
    const offers = new OfferPoller({
        invoke: page.invoke,
        listen: (event, handler) => env.bridge.listen(event, () => handler()),
        surface: "windows",
        account: () => load_session()?.user.id ?? null,
        report: (p, e) => page.report(p, e),
        changed: () => page.draw(),
    });
    const watch = new ProgramWatch({
        invoke: page.invoke,
        listen: (event, handler) => env.bridge.listen(event, () => handler()),
        idle: () => load_session() !== null && !recording_acts.holds_meeting(page) && allday.status?.running !== true && !allday.stopping,
        meeting: (st) => recording_acts.took_over_meeting(page, st),
        day: (d) => recording_acts.took_over_day(page, d),
    });
    const offer_settings = new OfferSettings({ poll: () => offers.poll(), report: (p, e) => page.report(p, e), changed: () => page.draw() });
    const permissions = new Permissions(
        page.invoke,
        labels_for(typeof navigator !== "undefined" && navigator.languages ? navigator.languages : ["en"]),
        (p, e) => page.report(p, e),
    );
    const devicewatch = new DeviceWatch(page.invoke, () => page.draw(), (p, e) => page.report(p, e), (event, handler) => env.bridge.listen(event, () => handler()));
    const history_actions = new HistoryActions({
        request: (path, o = {}) => api.request(path, o),
        upload: () => dictation.upload_history_after(),
        changed: () => page.draw(),
        report: (p, e) => page.report(p, e),
    });
    const updates = new Updates({
        invoke: page.invoke,
        recording: async () => {
            try {
                const s = await page.invoke<CaptureStatus>("plugin:capture|capture_status");
                return s.recording === true || s.pendingStop === true;
            } catch {
                return true;
            }
        },
        report: (p, e) => page.report(p, e),
        changed: () => page.draw(),
    });
    return { allday, api, conversation, devicewatch, dictation, history_actions, live, offer_settings, offers, permissions, queue, reporter, updates, usage, watch };
}
