/*
 * Runs the all-day recording: the commands start, stop and report a day, and one worker thread
 * watches it in between. A stop travels as a DayEnd message through DayChannel, and the command
 * waits on a DayReply until the worker has run end_day. The worker's tick takes in the capture's
 * news, checks the limit and starts a judge thread for queued pieces. DayState is shared under the
 * Days lock, which end_day and the tick release around calls to the capture, using `stopping` and
 * `judging` to keep others from doing the same work twice.
 */
#include "capture/allday/day_worker.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <utility>

#include "capture/allday/day_owned.hpp"
#include "capture/allday/day_placement.hpp"
#include "capture/allday/day_status.hpp"
#include "codec/ogg_opus/ogg_tail.hpp"
#include "core/json/writer.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::allday {
namespace fs = std::filesystem;

// ---- channel and reply ----

bool DayChannel::send(DayEnd message) {
    {
        std::lock_guard g(m_);
        if (closed_) return false;
        queue_.push_back(std::move(message));
    }
    cv_.notify_all();
    return true;
}

// Returns nothing on a timeout, a wake or a close alike, so the caller has to look at closed() and
// the day's state to tell them apart.
std::optional<DayEnd> DayChannel::receive(std::chrono::nanoseconds limit) {
    std::unique_lock lk(m_);
    clock_.wait_for(lk, cv_, limit, [&] { return !queue_.empty() || closed_ || woken_; });
    // The wake is used up even when a message is returned with it; the worker loop asks day_runs
    // again before its next wait, so nothing is missed.
    woken_ = false;
    if (queue_.empty()) return std::nullopt;
    DayEnd out = std::move(queue_.front());
    queue_.pop_front();
    return out;
}

void DayChannel::wake() {
    {
        std::lock_guard g(m_);
        woken_ = true;
    }
    cv_.notify_all();
}

void DayChannel::close() {
    // Declared outside the locked block so that the dropped messages are destroyed after m_ is
    // released.
    std::deque<DayEnd> dropped;
    {
        std::lock_guard g(m_);
        closed_ = true;
        dropped.swap(queue_);
    }
    cv_.notify_all();
}

bool DayChannel::closed() const {
    std::lock_guard g(m_);
    return closed_;
}

void DayReply::finish(bool answered) {
    {
        std::lock_guard g(m_);
        // The first outcome stands; a later one is ignored.
        if (outcome_) return;
        outcome_ = answered;
    }
    cv_.notify_all();
}

std::optional<bool> DayReply::wait(std::chrono::nanoseconds limit) {
    std::unique_lock lk(m_);
    clock_.wait_for(lk, cv_, limit, [&] { return outcome_.has_value(); });
    return outcome_;
}

namespace {

constexpr std::string_view kStillClosing = "Предишният запис още се затваря.";
constexpr std::string_view kAlreadyRunning = "Записът вече върви.";
constexpr std::string_view kFolderNotMadeLine = "the day's folder could not be made: ";
constexpr std::string_view kFolderNotMadeFullLine = "the disk is full: the day's folder could not be made";

IdMaker id_maker(Days& days) {
    return [&days] { return days.env.make_id(); };
}

// Sets the day folder on first use: the recordings folder joined with "allday".
Status ensure_day_folder(DayService& service, DayState& d) {
    // The folder is remembered after the first success, while a failure leaves it unset so that
    // the next command tries again.
    if (d.day_folder) return {};
    if (!service.recordings_dir) return fail("the recordings folder is not known");
    auto rd = service.recordings_dir();
    if (!rd) return fail(rd.error());
    d.day_folder = *rd / data_names::kAllDay;
    return {};
}

// A start's failure to make the day's folders, told as a start's failures of its file are: a disk
// without room says so first, so that the page can say it (the system's text ends the folder's).
std::string folder_not_made(const std::string& text) {
    // The match is on the system's own text at the end of the message, and a used-up quota counts
    // as a full disk too.
    for (int no_room : {ENOSPC, EDQUOT})
        if (text.ends_with(std::strerror(no_room))) return std::string(kFolderNotMadeFullLine) + " (" + text + ")";
    return std::string(kFolderNotMadeLine) + text;
}

// The status object's text with extra members (raw JSON texts) merged in key order.
std::string status_with(const json::Value& status, std::vector<std::pair<std::string, std::string>> extra) {
    // The extra values go out as they are, so each must already be valid JSON, and no key may
    // repeat one of the status. In a start's answer "devices" lands between "closed" and "faults".
    for (const auto& [key, value] : status.items()) extra.emplace_back(key, json::write_value(value));
    std::sort(extra.begin(), extra.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (std::size_t i = 0; i < extra.size(); ++i) {
        if (i) out += ',';
        json::append_string(out, extra[i].first);
        out += ':';
        out += extra[i].second;
    }
    out += '}';
    return out;
}

bool file_exists(const fs::path& path) {
    std::error_code ec;
    // The link itself is looked at, so a dangling one counts as existing, and so does a path that
    // cannot be looked at. start_all_day then leaves the file alone after a failed start.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// After a failed start: the first piece's file, when this start made it, holds no audio and is small.
void remove_empty_first_piece(const fs::path& path) {
    // Any audio at all keeps the file, and so does a size that cannot be read or is not small.
    if (auto length = codec::ogg_duration_or_none(path); length && *length > 0) return;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size >= kSmallPieceBytes) return;
    fs::remove(path, ec);
}

void run_judge_body(Days& days) {
    // The destructor calls day_scan_finished on leaving the body, whether by return or by an
    // exception that unwinds through it.
    struct Finish {
        Days& days;
        ~Finish() { day_scan_finished(days); }
    } finish{days};
    judge_queued_pieces(days);
}

}  // namespace

// ---- the worker ----

void end_day(DayService& service, const std::string& reason, bool keep_held) {
    // Works in two locked parts with the slow work between them: the first marks the day as
    // stopping, the second closes its meetings and clears the capture.
    Days& days = service.days;
    std::optional<std::uint64_t> id;
    std::shared_ptr<CaptureFeed> feed;
    {
        auto g = days.lock();
        // Ending a day that does not run, or that is already being ended, does nothing.
        if (!g->day.running || g->stopping) return;
        g->stopping = true;
        g->day.stopped_at = unix_now_secs(days.env.the_clock());
        g->day.ended_by = reason;
        // Written before the slow part: if the process dies during it, the next load finds the day
        // still running but with its stop time and reason, and close_unfinished_day uses both.
        write_day_journal(*g);
        id = g->capture_id;
        feed = g->capture_shared;
    }
    if (id && service.capture) {
        // Called without the lock. A failure becomes a fault of the day and does not keep it from
        // being closed.
        if (auto stopped = service.capture->stop(*id); !stopped) {
            auto g = days.lock();
            add_fault(*g, "closing the capture: " + stopped.error());
        }
    }
    // Taken after the stop, so that pieces reported while the capture closed are still judged
    // below.
    if (feed && service.capture) take_capture_news(days, service.capture->news(*feed));
    // The day's end waits for its last scans, and whoever ended it (the person's Stop, the machine
    // going to sleep) waits for the end: they are no longer background work.
    struct Waited {
        // The scanner may be null. The destructor takes the mark back at the end of end_day, after
        // the lock declared further down is released.
        PieceScanner* scanner;
        explicit Waited(PieceScanner* s) : scanner(s) {
            if (scanner) scanner->set_person_waits(true);
        }
        ~Waited() {
            if (scanner) scanner->set_person_waits(false);
        }
    } waited{days.scanner.get()};
    // A judge thread from an earlier tick has to finish first, so that two do not work on the
    // queue; what is left is then judged on this thread.
    wait_for_judge(days);
    judge_queued_pieces(days);
    scan_new_pieces(days);
    auto g = days.lock();
    // The person's stop has a different name for meetings than for the day; other reasons pass
    // through unchanged.
    const std::string_view closing = reason == ended_by::kPerson ? closed_by::kStop : std::string_view(reason);
    plan_day(g->plan, closing, g->day.stopped_at, keep_held, g->day.started_at, id_maker(days));
    // Cleared together under one lock, so start_all_day sees either a day still closing or one
    // fully ended.
    g->day.running = false;
    g->stopping = false;
    g->capture_id.reset();
    g->capture_shared.reset();
    place_closed_meetings(*g);
    remove_held_pieces(*g, days.env.the_clock());
    write_day_journal(*g);
}

// The journal is not written here and still says the day is running, so the first load of the next
// process recovers and closes it.
void leave_day_at_exit(DayService& service) {
    auto g = service.days.lock();
    // `stopping` is what keeps end_day and the worker's tick off a day; it never reaches the journal.
    if (g->day.running) g->stopping = true;
}

bool day_runs(Days& days) {
    auto g = days.lock();
    return g->day.running && !g->stopping;
}

void day_worker_tick(const std::shared_ptr<DayService>& shared) {
    DayService& service = *shared;
    Days& days = service.days;
    std::optional<std::uint64_t> id;
    std::shared_ptr<CaptureFeed> feed;
    double limit = kDefaultLimitSec;
    {
        auto g = days.lock();
        if (!g->day.running || g->stopping) return;
        // Copied under the lock so that the capture can be asked without it; the shared pointer
        // keeps the feed alive meanwhile.
        id = g->capture_id;
        feed = g->capture_shared;
        limit = g->day.limit_sec.value_or(kDefaultLimitSec);
    }
    if (!id || !feed || !service.capture) return;
    // Asked before the news is taken: if it is true, the news that follows comes from a capture
    // that had already ended.
    const bool gone = service.capture->gone(*id);
    take_capture_news(days, service.capture->news(*feed));
    if (gone) {
        end_day(service, std::string(ended_by::kPerson), false);
        return;
    }
    // The limit is measured against what the capture has written, not the clock: at the default of
    // 43200, the tick that sees 43200 s or more ends the day.
    if (limit <= service.capture->written_sec(*feed)) {
        end_day(service, std::string(ended_by::kLimit), false);
        return;
    }
    {
        auto g = days.lock();
        // One judge at a time; pieces that arrive while it works wait in the queue.
        if (g->judging || g->scan_queue.empty()) return;
        g->judging = true;
    }
    // The thread is detached, so its copy of the shared pointer is what keeps the service alive
    // while it judges.
    auto judge = try_spawn_named("mivo-day-judge", [shared] { run_judge_body(shared->days); });
    if (!judge) {
        log_warning("allday", "the all-day judge could not start: " + judge.error());
        // Without this reset no later tick would start a judge, and wait_for_judge could wait for
        // one that never ran.
        days.lock()->judging = false;
        return;
    }
    judge->detach();
}

Result<std::thread> start_day_worker(const std::shared_ptr<DayService>& service) {
    auto channel = std::make_shared<DayChannel>(service->days.env.the_clock());
    service->channel = channel;
    return try_spawn_named("mivo-day", [service, channel] {
        for (;;) {
            // Without a running day the tick has nothing to do: the worker sleeps until start_all_day
            // wakes it (a wake that comes before the wait ends it at once).
            const bool runs = day_runs(service->days);
            if (auto message = channel->receive(runs ? Nanos(kDayTick) : Nanos::max())) {
                end_day(*service, message->reason, message->keep_held);
                // Answered only after end_day returns, so the waiting stop command reads the
                // status of a finished day.
                message->reply->answer();
                continue;
            }
            if (channel->closed()) return;
            day_worker_tick(service);
        }
    });
}

// ---- the commands ----

Result<std::string> start_all_day(DayService& service, const records::StartDay& request) {
    Days& days = service.days;
    auto g = days.lock();
    DayState& d = *g;
    if (auto folder = ensure_day_folder(service, d); !folder) return fail(folder_not_made(folder.error()));
    // Loading comes before the checks below, so a day left running by an earlier process is closed
    // and does not block the start.
    load_day_journal(d, days.env);
    if (d.stopping) return fail(std::string(kStillClosing));
    if (d.day.running) return fail(std::string(kAlreadyRunning));
    for (const fs::path& dir : {day_pieces_dir(d), day_meetings_dir(d)}) {
        std::error_code ec;
        make_private_folders(dir, ec);
        if (ec) return fail(folder_not_made(dir.string() + ": " + ec.message()));
    }
    plan_reset(d.plan);
    std::uint32_t first = d.day.next_index;
    // Starts above next_index and above the pieces still in the plan, so no existing file is
    // reused: with next_index 5 and a held piece 7, the first is 8.
    for (const Piece& p : d.plan.pieces) first = std::max(first, p.index == UINT32_MAX ? p.index : p.index + 1);
    // A limit that is missing, zero, negative or NaN falls back to the default.
    const double limit = request.limit_sec && *request.limit_sec > 0 ? *request.limit_sec : kDefaultLimitSec;
    if (!service.capture) return fail("all-day capture has no recorder in this program");

    const fs::path first_path = day_piece_path(d, first);
    // Has to be asked before the capture starts; afterwards a file made by this start could not be
    // told from an older one.
    const bool existed = file_exists(first_path);
    auto started = service.capture->start(day_pieces_dir(d), first, request);
    if (!started) {
        if (!existed) remove_empty_first_piece(first_path);
        return fail(started.error());
    }
    // The capture may report that it writes a different number than asked for, and the plan must
    // name the real file.
    if (started->writing) first = *started->writing;
    const double now = unix_now_secs(days.env.the_clock());
    // The old facts are replaced only once the capture runs, so a failed start keeps them.
    d.day = Facts{};
    d.day.started_at = now;
    d.day.running = true;
    d.day.next_index = first == UINT32_MAX ? first : first + 1;
    d.day.limit_sec = limit;
    plan_push_entry(d.plan, first, now, kPieceRate);
    d.capture_id = started->id;
    d.capture_shared = started->feed;
    // Pieces still queued from an earlier capture do not belong to this day.
    d.scan_queue.clear();
    write_day_journal(d);
    // The worker waits without a time limit while no day runs and would not begin its ticks by
    // itself.
    if (service.channel) service.channel->wake();
    // An empty devices text would break the raw JSON, so null stands in for it.
    return status_with(day_status(d), {{"devices", started->devices.empty() ? "null" : started->devices},
                                       {"microphone", started->microphone ? "true" : "false"},
                                       {"system", started->system ? "true" : "false"}});
}

Result<std::string> stop_all_day(DayService& service, const records::StopDay& request) {
    const bool keep_held = request.keep_held;
    Clock& clock = service.days.env.the_clock();
    // Shared with the message, so the worker can still answer after this command has given up
    // waiting.
    auto reply = std::make_shared<DayReply>(clock);
    const std::shared_ptr<DayChannel> channel = service.channel;
    if (!channel || !channel->send(DayEnd{std::string(ended_by::kPerson), keep_held, std::make_shared<ReplyEnd>(reply)}))
        return fail("the all-day worker is not running, so the day could not be stopped");
    const std::optional<bool> outcome = reply->wait(kStopWait);
    if (!outcome) return fail("the all-day worker did not finish stopping the day in time");
    if (!*outcome) return fail("the all-day worker ended before it stopped the day");
    // The lock is taken only after the wait, because end_day needs it to finish.
    auto g = service.days.lock();
    return json::write_value(day_status(*g));
}

Result<std::string> all_day_status(DayService& service) {
    auto g = service.days.lock();
    if (auto folder = ensure_day_folder(service, *g); !folder) return fail(folder.error());
    // The first status asked in a process can therefore also be the call that recovers the day.
    load_day_journal(*g, service.days.env);
    return json::write_value(day_status(*g));
}

bool all_day_owns(DayService& service, const std::filesystem::path& file) {
    auto g = service.days.lock();
    if (!ensure_day_folder(service, *g)) return false;
    load_day_journal(*g, service.days.env);
    return day_owns(*g, file);
}

std::string all_day_live(DayService& service) {
    auto g = service.days.lock();
    // Answers from memory without loading the journal, and a day that is closing already counts as
    // not running.
    if (!g->day.running || g->stopping) return R"({"level":0.0,"running":false,"writtenSec":0.0})";
    float level = 0.0f;
    double written = 0.0;
    if (g->capture_shared && service.capture) {
        // Without a peak both numbers stay 0, even if something has been written; a peak above 1
        // is shown as 1.
        if (auto peak = service.capture->take_level(*g->capture_shared)) {
            level = std::min(*peak, 1.0f);
            written = service.capture->written_sec(*g->capture_shared);
        }
    }
    json::Value live = json::Value::object();
    live["level"] = static_cast<double>(level);
    live["running"] = true;
    live["startedAt"] = secs_to_ms(g->day.started_at);
    live["writtenSec"] = written;
    return json::write_value(live);
}

Result<std::string> all_day_ack(DayService& service, const records::AckDay& request) {
    auto g = service.days.lock();
    if (auto folder = ensure_day_folder(service, *g); !folder) return fail(folder.error());
    load_day_journal(*g, service.days.env);
    // A meeting that is not placed yet cannot be acknowledged. An unknown id removes nothing and
    // still gets ok, so repeating the command does no harm; the audio file is not touched.
    std::erase_if(g->plan.closed, [&](const Meeting& m) { return m.placed && m.id == request.id; });
    write_day_journal(*g);
    return std::string(R"({"ok":true})");
}

}  // namespace mivo::allday
