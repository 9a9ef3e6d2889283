// What one call of upload_recording shares with the roads it takes: the client, the clock, the
// request, the trimmed base, the authorization value, the media type, and the progress record
// from which "mivo://upload-reach" events are made.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "service/client/service_env.hpp"
#include "service/http/http_client.hpp"
#include "core/records/upload_requests.hpp"

namespace mivo::service {

inline constexpr std::string_view kUploadReachEvent = "mivo://upload-reach";

// The progress of one upload command. `earlier` counts the finished pieces, `current` the file
// being sent; the event's "sent" is their sum, never above `total`. No event when total is 0.
class UploadProgress {
public:
    UploadProgress(EventSink* sink, std::string recording_id, std::uint64_t total)
        : sink_(sink), recording_id_(std::move(recording_id)), total_(total) {}

    std::uint64_t total() const { return total_; }
    std::uint64_t earlier() const { return earlier_.load(); }
    std::uint64_t current() const { return current_.load(); }
    std::uint64_t sent() const;

    // Sets the current file's count and sends the event.
    void reach(std::uint64_t count);
    // Adds a part's bytes to the current file's count and sends the event.
    void advance(std::uint64_t bytes);
    // A piece finished: its bytes move to `earlier`, `current` starts again at 0.
    void piece_done(std::uint64_t bytes);

private:
    void emit() const;

    EventSink* sink_;
    std::string recording_id_;
    std::uint64_t total_;
    std::atomic<std::uint64_t> earlier_{0};
    std::atomic<std::uint64_t> current_{0};
};

struct UploadContext {
    const http::Client& client;
    Clock& clock;
    const records::UploadRequest& request;
    std::string base;           // apiBase without trailing "/"
    std::string authorization;  // "Bearer " + token; never logged
    std::string query;          // audio_upload_query of the request
    std::string mime;           // the request's media type, or "audio/mp4"
    UploadProgress& progress;
    // Whether the file is still the one whose sound was judged (a picked sound file); checked after
    // its bytes are read and before the request that has the service keep them. Empty: nothing to check.
    std::function<Status()> still_judged = {};
};

}  // namespace mivo::service
