// The dictation screen: each setting on a labelled row of its own, the further triggers, and the
// history of dictations with their text, time and actions.
import { t } from "../../core/text";
import { pencil_icon } from "../../prefs/icons";
import { shortcut_label } from "../../prefs/settings";
import { by_day } from "../account";
import { read_settings } from "../dictation_settings";
import { render_choice } from "../dictation_choice";
import { history_count, history_window, HISTORY_WINDOW, move_history_window } from "../dictation_history";
import { words_of, type HistoryRow } from "../history_actions";
import type { PageHost } from "../page_host";
import { button, chip, el, glyph, icon, icon_button, icon_only, on_checked, on_value } from "./dom";
import { count_text, day_text, time_text } from "./format";
import { reason_text, sound_text } from "../dictation_failure";
import { row_trouble } from "../failed_dictations";

/// The key combination that starts dictation on this surface.
export const MAIN_KEY = "Ctrl + Win";

/// A switch; one that is unavailable is off to the hand and names the line that says why.
function toggle(label: string, on: boolean, set: (on: boolean) => void, name: string, held: string | null): HTMLElement {
    const box = el("input", { type: "checkbox", class: "switch", "data-setting": name, "data-key": `setting-${name}`, disabled: held !== null, "aria-describedby": held });
    box.checked = on;
    on_checked(box, set);
    return el("label", { class: held !== null ? "row unavailable" : "row" }, el("span", { class: "name" }, label), box);
}

/// Why this machine does not let Mivo hear the keys that start dictation, when it does not.
function keys_reason(d: PageHost["dictation"]): string | null {
    if (d.arm_refused === "no-display") return t("dictationNoKeysDisplay");
    if (d.arm_refused === "wayland") return t("dictationNoKeysWayland");
    return d.arm_refused ? t("dictationNoKeys") : null;
}

/// What the screen says of dictation as it stands: on, starting, unable to hear its keys (and why),
/// or off for the account; the machine's reason comes first, beside the account's when both hold.
function state_line(d: PageHost["dictation"]): { state: string; text: string } {
    if (d.armed) return { state: "armed", text: t("dictationArmed", { key: MAIN_KEY }) };
    const keys = keys_reason(d);
    if (!d.wanted) return keys ? { state: "no-keys", text: `${keys} ${t("dictationOff")}` } : { state: "off", text: t("dictationOff") };
    if (keys) return { state: "no-keys", text: keys };
    return { state: "starting", text: t("dictationStarting") };
}

/// What the settings wait for, when the line above them does not say it already: the keys the
/// machine does not let Mivo hear, or the start. Dictation that is off for the account is said once,
/// by that line.
function wait_note(d: PageHost["dictation"]): string | null {
    if (d.armed) return null;
    if (d.arm_refused) return t("settingsWaitKeys");
    return d.wanted ? t("settingsWaitStart") : null;
}

/// The last dictation that failed or could not be kept: when, what failed, what became of it.
function trouble_note(d: PageHost["dictation"]): HTMLElement | null {
    const tr = d.trouble;
    if (!tr) return null;
    const when = time_text(tr.at);
    const parts: string[] = [];
    if (tr.reason === null) {
        parts.push(t("unkeptAt", { time: when }));
        if (tr.sound === "unkept-full") parts.push(t("diskFull"));
        if (tr.card) parts.push(t("unkeptOnPill"));
    } else {
        parts.push(t("failedAt", { time: when }), reason_text(tr.reason));
        const sound = sound_text(tr.sound);
        if (sound) parts.push(sound);
    }
    return el("p", { class: "error", role: "status", "data-trouble": tr.reason ?? "unkept", "data-key": "dict-trouble" }, parts.join(" "));
}

function copy(text: string): void {
    void navigator.clipboard?.writeText(text).catch(() => undefined);
}

/// Transcribe again, correct a word and report, with their progress and outcome, on one history row.
function render_row_actions(p: PageHost, r: HistoryRow, actions: HTMLElement, li: HTMLElement): void {
    const h = p.history_actions;
    const busy = h.busy.get(r.id);
    actions.append(icon_only("refresh-cw", t("transcribeAgain"), () => void h.again(r), { "data-act": "again", disabled: !!busy }));
    if ((r.text ?? r.heard ?? "").trim()) actions.append(button(glyph(pencil_icon(18)), () => h.start_correction(r), { class: "btn icon-only", "data-act": "correct", "aria-label": t("correctWord"), title: t("correctWord"), disabled: !!busy }));
    actions.append(icon_only("flag", t("report"), () => p.open_problem(r), { "data-act": "report-dictation" }));
    const again = h.heard_again.get(r.id);
    if (again)
        li.append(
            el(
                "div",
                { class: "again", "data-again": r.id },
                el("span", { class: "label" }, t("heardAgain")),
                " ",
                el("span", { class: "text" }, again.heard),
                icon_only("copy", t("copy"), () => copy(again.heard), { "data-act": "copy-again" }),
            ),
        );
    const c = h.correcting;
    if (c && c.id === r.id) {
        const heard = el("select", { "data-field": "heard" });
        for (const w of words_of(r.text ?? r.heard)) heard.append(el("option", { value: w, selected: w === c.heard }, w));
        on_value(heard, (v) => (c.heard = v));
        const written = el("input", { type: "text", "data-field": "written", placeholder: t("writtenAs") });
        written.value = c.written;
        on_value(written, (v) => (c.written = v));
        li.append(
            el(
                "div",
                { class: "correct", "data-correct": r.id },
                el("label", { class: "field" }, el("span", { class: "field-label" }, t("mivoHeard")), heard),
                el("label", { class: "field" }, el("span", { class: "field-label" }, t("writeItAs")), written),
                el(
                    "div",
                    { class: "actions" },
                    button(t("saveWord"), () => void h.correct(r.id, c.heard, c.written), { class: "btn primary", "data-act": "correct-save", disabled: !!busy }),
                    button(t("cancel"), () => h.cancel_correction(), { "data-act": "correct-cancel" }),
                ),
            ),
        );
    }
    if (busy) li.append(el("p", { class: "progress", role: "status", "data-busy": r.id }, busy));
    const out = h.outcome.get(r.id);
    if (out) li.append(el("p", { class: out.ok ? "ok" : "error", "data-outcome": out.ok ? "ok" : "failed" }, out.text));
}

/// How many rows the first draw of the opened screen builds: more than a tall window shows.
export const FIRST_ROWS = 24;
const rest_drawn = new WeakSet<PageHost>();

function first_rows_only(p: PageHost, rows: HistoryRow[]): HistoryRow[] {
    if (!p.history_first_rows || rows.length === 0) return rows;
    if (!rest_drawn.has(p)) {
        rest_drawn.add(p);
        // After the browser has painted the first rows: a timer queued from the next frame.
        const rest = (): void => {
            rest_drawn.delete(p);
            p.history_first_rows = false;
            p.draw();
        };
        if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(rest, 0));
        else setTimeout(rest, 0);
    }
    return rows.slice(0, FIRST_ROWS);
}

/// Where the window of the history stands, and the buttons that move it.
function window_bar(p: PageHost, start: number, shown: number, total: number, where: string): HTMLElement {
    const last = start + shown >= total;
    return el(
        "div",
        { class: "history-window actions", "data-window": where, "data-key": `history-window-${where}` },
        el("span", { class: "range", role: where === "top" ? "status" : null }, t("historyShown", { from: count_text(start + 1), to: count_text(start + shown), n: count_text(total) })),
        button(t("historyNewest"), () => move_history_window(p, "newest"), { class: "btn quiet", "data-act": "history-newest", disabled: start === 0 }),
        button(t("historyNewer"), () => move_history_window(p, "newer"), { class: "btn quiet", "data-act": "history-newer", disabled: start === 0 }),
        button(t("historyOlder"), () => move_history_window(p, "older"), { class: "btn quiet", "data-act": "history-older", disabled: last }),
        button(t("historyOldest"), () => move_history_window(p, "oldest"), { class: "btn quiet", "data-act": "history-oldest", disabled: last }),
    );
}

function render_history(p: PageHost, body: HTMLElement): void {
    const count = history_count(p);
    body.append(el("h2", { "data-key": "history-top" }, t("historyCount", { n: count_text(count) })));
    if (p.history_error) body.append(el("p", { class: "error" }, p.history_error));
    if (count > 8 || p.history_search) {
        const search = el("input", { type: "search", class: "history-search", placeholder: t("searchDictations"), "aria-label": t("searchDictations"), "data-key": "history-search" });
        search.value = p.history_search;
        on_value(search, (v) => {
            p.history_search = v;
            // The search runs over the whole history, which is read first when the page has only its window.
            if (!p.history_whole) void p.read_whole_history();
            p.draw();
        });
        body.append(el("div", { class: "search" }, icon("search", 18), search));
    }
    // Only a window of the rows is drawn; the search runs over all of them. Right after the screen
    // opened, the first draw with rows builds the rows a window shows first, the rest a task later.
    const win = history_window(p);
    const { start, total } = win;
    const rows = first_rows_only(p, win.rows);
    const paged = total > HISTORY_WINDOW;
    // A search over the whole history that found nothing says so (while the whole is still being
    // read, its rows are not all there to say it).
    if (p.history_search.trim() && total === 0 && (p.history_whole || count <= p.history.length))
        body.append(el("p", { class: "empty", role: "status", "data-key": "history-no-match" }, t("historyNoMatch")));
    if (paged) body.append(window_bar(p, start, win.rows.length, total, "top"));
    for (const group of by_day(rows)) {
        const first = group.rows[0]?.at;
        body.append(el("h3", { class: "day", "data-day": group.day }, group.day && first !== undefined ? day_text(first) : t("undated")));
        const list = el("ul", { class: "history list" });
        for (const r of group.rows) {
            const said = r.text ?? r.heard ?? "";
            const head = el("div", { class: "entry-head" }, el("span", { class: "when" }, r.at ? time_text(r.at) : ""), r.phone ? chip("", t("fromPhone"), "phone", { class: "from" }) : null);
            const actions = el("div", { class: "actions" });
            if (r.audio && !r.phone) actions.append(icon_only("play", t("play"), () => void p.play(r.id), { "data-act": "play" }), icon_only("download", t("saveSound"), () => void p.save_audio(r), { "data-act": "save" }));
            // A row without words has nothing to copy or correct.
            if (said.trim()) actions.append(icon_only("copy", t("copy"), () => copy(said), { "data-act": "copy" }));
            if (r.heard && r.heard !== r.text) actions.append(icon_only("file-text", t("copyHeard"), () => copy(r.heard ?? ""), { "data-act": "copy-heard" }));
            // A dictation without words says what failed, as the pill did.
            const words = said.trim() ? el("p", { class: "text" }, said) : el("p", { class: "text trouble", "data-trouble": r.id }, row_trouble(r.id, !!r.audio, r.reason));
            const li = el("li", { "data-id": r.id, "data-phone": r.phone ? "yes" : null, "data-key": `dictation-${r.id}` }, head, words);
            render_row_actions(p, r, actions, li);
            if (!r.phone) actions.append(icon_only("trash", t("forget"), () => p.ask_forget(r.id), { class: "btn icon-only danger-quiet", "data-act": "forget" }));
            li.insertBefore(actions, li.children[2] ?? null);
            list.append(li);
        }
        body.append(list);
    }
    if (paged) body.append(window_bar(p, start, win.rows.length, total, "bottom"));
}

export function render_dictation(p: PageHost, body: HTMLElement): void {
    const s = read_settings();
    const d = p.dictation;
    body.append(el("header", { class: "screen-head" }, el("h1", {}, t("tabDictation"))));
    const line = state_line(d);
    body.append(el("p", { class: line.state === "no-keys" ? "state lead error" : "state lead", "data-state": line.state, id: "dict-state" }, line.text));
    if (d.armed && d.main_key_heard === false) body.append(el("p", { class: "error" }, t("cannotHearKey", { key: MAIN_KEY })));
    const trouble = trouble_note(d);
    if (trouble) body.append(trouble);
    // Until dictation is on, every setting under the line is unavailable, described by the one
    // sentence that says why: the note of what they wait for, else the line itself.
    const why = wait_note(d);
    const held = d.armed ? null : why !== null ? "dict-unavailable" : "dict-state";
    const settings = el(
        "div",
        { class: "rows", "data-key": "dict-settings" },
        why !== null ? el("p", { class: "row note", id: "dict-unavailable", "data-unavailable": line.state }, why) : null,
        toggle(t("keyStartsDictation", { key: MAIN_KEY }), s.trigger, (on) => p.set_dictation({ trigger: on }), "trigger", held),
        toggle(t("tickSetting"), s.tick, (on) => p.set_dictation({ tick: on }), "tick", held),
        toggle(t("quoteSetting"), s.quote, (on) => p.set_dictation({ quote: on }), "quote", held),
    );
    render_choice(d.choice, settings, held);
    body.append(settings);
    if (p.settings_error) body.append(el("p", { class: "error" }, p.settings_error));

    body.append(el("h2", {}, t("furtherTriggers")));
    const triggers = el("ul", { class: "triggers rows", "data-key": "dict-triggers" });
    const remove = (act: () => void) => button(t("remove"), act, { class: "btn quiet", "data-act": "trigger-remove", disabled: held !== null, "aria-describedby": held });
    for (const k of s.shortcuts)
        triggers.append(
            el("li", { class: held !== null ? "row unavailable" : "row", "data-trigger": k }, el("span", { class: "name" }, el("kbd", { class: "keycap" }, shortcut_label(k, t("rightKey"), "windows"))), remove(() => p.set_dictation({ shortcuts: s.shortcuts.filter((x) => x !== k) }))),
        );
    for (const b of s.mice)
        triggers.append(el("li", { class: held !== null ? "row unavailable" : "row", "data-trigger": String(b) }, el("span", { class: "name" }, t("mouseButton", { n: b })), remove(() => p.set_dictation({ mice: s.mice.filter((x) => x !== b) }))));
    const adding = el("li", { class: "row add" });
    if (d.choosing) adding.append(el("span", { class: "name progress", role: "status" }, t("pressTrigger")));
    // One key for both faces, so that the focus stays on the button when it turns.
    adding.append(
        d.choosing
            ? button(t("cancel"), () => void d.choose(false), { "data-act": "choose-cancel", "data-key": "choose-toggle" })
            : icon_button("plus", t("addTrigger"), () => void d.choose(true), { "data-act": "choose", "data-key": "choose-toggle", disabled: held !== null, "aria-describedby": held }),
    );
    triggers.append(adding);
    body.append(triggers);
    if (d.choose_message) body.append(el("p", { class: "error", "data-choose": "message", role: "alert" }, d.choose_message));
    render_history(p, body);
}
