// What the service client's commands take from the program around them: the clock that every
// retry pause goes through, where events go, the data folder, the files the user picked, the HTTP
// client's settings, and which local files another part of the program still owns.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/client/local_paths.hpp"
#include "service/http/http_client.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"

namespace mivo::service {

// Receives the events the uploads send to the pages ("mivo://upload-reach"). A failure to
// deliver is the sink's own business: the upload never hears of it.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

struct ServiceEnv {
    Clock* clock = &system_clock();
    EventSink* events = nullptr;                   // none: progress is not sent anywhere
    std::optional<std::filesystem::path> data;     // none: the user's data folder
    const PickedFiles* picked = &picked_files();
    http::ClientConfig client{};                   // 15 s to connect, 180 s per request
    // Whether all-day capture still owns a local file (its pieces, a meeting the pages have not
    // acknowledged): discard_local never deletes such a file. None: nothing is owned elsewhere.
    std::function<bool(const std::filesystem::path&)> all_day_owns;
};

// The data folder the path rule measures against.
Result<std::filesystem::path> data_folder(const ServiceEnv& env);

}  // namespace mivo::service
