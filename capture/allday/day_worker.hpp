// The all-day worker "mivo-day" and the five all-day commands. While a day runs the worker wakes at
// least once a second; while none does it sleeps until a day starts or a message comes. Awake, it takes the capture's news into the day, ends the day when its recording is gone or its
// limit is reached, and starts one "mivo-day-judge" thread when closed pieces wait. A stop request
// reaches it as a DayEnd message; the worker ends the day and then answers.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/allday/day_judge.hpp"
#include "core/json/value.hpp"
#include "core/records/all_day_args.hpp"

namespace mivo::allday {

inline constexpr auto kDayTick = std::chrono::seconds(1);
inline constexpr auto kStopWait = std::chrono::minutes(15);  // a stop judges the last pieces (180 s each at most)
inline constexpr float kLiveDecay = 0.55f;
inline constexpr std::uint64_t kSmallPieceBytes = 4096;

// The recording that writes the day's pieces, as the day code drives it (the capture plugin supplies
// the real one; tests a fake).
struct StartedCapture {
    std::uint64_t id = 0;                      // differs between the recordings of one process
    std::shared_ptr<CaptureFeed> feed;         // its shared state
    std::optional<std::uint32_t> writing;      // the piece it opened, when it writes pieces
    bool microphone = false;                   // the halves in the recording
    bool system = false;
    std::string devices;                       // the device choice's JSON text, as the start answer writes it
};

class DayCapture {
public:
    virtual ~DayCapture() = default;
    // Starts a recording of numbered pieces from `first` on in `pieces_dir`.
    virtual Result<StartedCapture> start(const std::filesystem::path& pieces_dir, std::uint32_t first,
                                         const records::StartDay& request) = 0;
    // Whether the recording `id` is gone: none is open, another one is, or its stop is pending.
    virtual bool gone(std::uint64_t id) = 0;
    // Stops the open recording when it is `id`; its failure text otherwise nothing.
    virtual Status stop(std::uint64_t id) = 0;
    // The capture's news since the last call (taken out of its shared state).
    virtual CaptureNews news(CaptureFeed& feed) = 0;
    // Seconds of audio written (0 when its lock is poisoned).
    virtual double written_sec(CaptureFeed& feed) = 0;
    // The held level peaks: the first, read before both are multiplied by 0.55; nothing when poisoned.
    virtual std::optional<float> take_level(CaptureFeed& feed) = 0;
};

// The answer of one stop request: answered by the worker once the day has ended, or dropped (the
// worker ended without handling it).
class DayReply {
public:
    explicit DayReply(Clock& clock) : clock_(clock) {}
    void finish(bool answered);
    // Waits up to `limit`: true answered, false dropped, nothing when the time ran out.
    std::optional<bool> wait(std::chrono::nanoseconds limit);

private:
    Clock& clock_;
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<bool> outcome_;
};

// The worker's end of a reply: dropping it unanswered tells the waiting command.
class ReplyEnd {
public:
    explicit ReplyEnd(std::shared_ptr<DayReply> reply) : reply_(std::move(reply)) {}
    ReplyEnd(const ReplyEnd&) = delete;
    ReplyEnd& operator=(const ReplyEnd&) = delete;
    ~ReplyEnd() { reply_->finish(false); }
    void answer() { reply_->finish(true); }

private:
    std::shared_ptr<DayReply> reply_;
};

// A stop request, and the channel that carries it to the worker.
struct DayEnd {
    std::string reason;
    bool keep_held = false;
    std::shared_ptr<ReplyEnd> reply;
};

class DayChannel {
public:
    explicit DayChannel(Clock& clock) : clock_(clock) {}
    // False when the worker has ended.
    bool send(DayEnd message);
    // Waits up to `limit`: a message, nothing on timeout or after wake(), and closed() tells whether
    // it ended.
    std::optional<DayEnd> receive(std::chrono::nanoseconds limit);
    // Ends the current (or the next) receive without a message: a day started, the worker has work.
    void wake();
    void close();
    bool closed() const;

private:
    Clock& clock_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<DayEnd> queue_;
    bool closed_ = false;
    bool woken_ = false;
};

// Everything the all-day commands and the worker share.
struct DayService {
    Days days;
    std::shared_ptr<DayCapture> capture;
    std::function<Result<std::filesystem::path>()> recordings_dir;
    std::shared_ptr<DayChannel> channel;  // none until the worker starts
};

// Ends a running day that is not already stopping (the worker's own work).
void end_day(DayService& service, const std::string& reason, bool keep_held);

// The program is ending: the worker leaves a running day alone from now on (it neither ends it nor
// judges its pieces), so the journal keeps the day as running and the next run closes it as it closes
// any day whose program ended without stopping it.
void leave_day_at_exit(DayService& service);

// Whether a day runs that the worker's tick looks after (running, not stopping).
bool day_runs(Days& days);

// One tick of the worker (what it does when a second passes without a message).
void day_worker_tick(const std::shared_ptr<DayService>& service);

// Starts "mivo-day"; it lives until the channel is closed. The thread is handed back for tests.
Result<std::thread> start_day_worker(const std::shared_ptr<DayService>& service);

// The bodies of the five commands, over their arguments as the command table reads them: each
// answers its JSON text or a failure sentence.
Result<std::string> start_all_day(DayService& service, const records::StartDay& request);
Result<std::string> stop_all_day(DayService& service, const records::StopDay& request);
Result<std::string> all_day_status(DayService& service);
std::string all_day_live(DayService& service);
Result<std::string> all_day_ack(DayService& service, const records::AckDay& request);

// Whether the file is still all-day capture's own (day_owns over the day brought up to date with the
// disk, as all_day_status does); false when the day folder cannot be resolved.
bool all_day_owns(DayService& service, const std::filesystem::path& file);

}  // namespace mivo::allday
