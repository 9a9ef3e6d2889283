// The loopback side of the browser flows: a listener on 127.0.0.1 at the first free callback port,
// the pages the browser is shown when it comes back, what it brought back, and the wait for it that
// a time limit or a newer flow of the same family ends.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"
#include "service/signin/flow_generation.hpp"

namespace mivo::service {

inline constexpr std::array<std::uint16_t, 5> kCallbackPorts{53170, 53171, 53172, 53173, 53174};

// The callback ports a caller chose, as "53170,53171" (0 for any free port); blank text keeps the
// program's own ports. A list that is not port numbers fails with the text that says so.
Result<std::vector<std::uint16_t>> callback_ports_from_text(std::string_view text);
// The callback ports from MIVO_CALLBACK_PORTS's value (null: unset): the list it holds; unset, the
// program's own ports; empty or not a list of ports, the program's own ports with a note for standard
// error that says what was wrong.
struct CallbackPortsChoice {
    std::vector<std::uint16_t> ports;
    std::optional<std::string> note;
};
CallbackPortsChoice callback_ports_choice(const char* value);

// What the listener answers to the browser: the callback path and two complete HTTP responses.
struct DoorPages {
    std::string path;
    std::string ok;
    std::string failed;
};
// A 200 page holding one sentence.
std::string callback_page(std::string_view sentence);
const DoorPages& sign_in_pages();
const DoorPages& identities_pages();
const DoorPages& slack_pages();
const DoorPages& teams_pages();
const DoorPages& calendar_pages();
inline constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";

struct CallbackParams {
    std::string query;  // raw, after the first "?"
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> message;
    std::optional<std::string> error;
};

// "+" as a blank, "%" with two hex digits as that byte, any other "%" kept; read as UTF-8 with
// replacement.
std::string form_url_decode(std::string_view value);
// The record of one request target (the path and its query).
CallbackParams parse_callback_target(std::string_view target);
// The second whitespace-separated word of a request, or nothing.
std::optional<std::string> request_target(std::string_view request_text);

// Equality of two secrets in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// A listening socket on 127.0.0.1 and its port; closed when dropped.
class CallbackListener {
public:
    struct Impl;
    explicit CallbackListener(std::unique_ptr<Impl> impl);
    CallbackListener(CallbackListener&&) noexcept;
    CallbackListener& operator=(CallbackListener&&) noexcept;
    ~CallbackListener();
    std::uint16_t port() const;
    // Starts answering the browser on a thread of its own, so a browser that comes back while the
    // flow is still busy (opening it, asking the service) is answered at once; the first callback's
    // record is kept for the wait. `pages` must outlive the listener.
    Status serve(const DoorPages& pages);
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// A port of 0 in the list stands for any free port, which the system picks.
Result<CallbackListener> open_loopback_listener(std::span<const std::uint16_t> ports = kCallbackPorts);
// "Mivo could not open a port to finish (tried …). Another copy of Mivo may already be waiting."
std::string ports_busy_text(std::span<const std::uint16_t> ports);

// What one caller can hold of the listener: the bytes of its request header that are read, the time
// it has for its request and the answer, and the connections open at once (a new one closes the
// oldest, so the browser, which asks as soon as it connects, always gets through).
inline constexpr std::size_t kRequestHeaderLimit = 8192;
inline constexpr std::chrono::seconds kRequestHeaderTime{5};
inline constexpr std::size_t kCallbackConnections = 16;

// The failure that the desktop's opener reported for a flow's address; it ends the flow's wait.
class OpenerFailure {
public:
    // Keeps the first text and wakes the wait.
    void set(std::string text);
    bool happened() const { return happened_.load(); }
    std::string text() const;
    // Runs on the thread that reports, until it is replaced (an empty function removes it).
    void set_waker(std::function<void()> waker);

private:
    mutable std::mutex lock_;
    std::atomic<bool> happened_{false};
    std::string text_;
    std::function<void()> waker_;
};

struct WaitRequest {
    CallbackListener listener;
    std::chrono::nanoseconds limit = std::chrono::seconds(300);
    const DoorPages* pages = nullptr;
    std::string timeout_text;
    FlowGeneration* cell = nullptr;
    FlowGeneration::Start start;
    Clock* clock = &system_clock();
    std::shared_ptr<OpenerFailure> opener;  // none: only the browser, a newer flow and the time end it
};

inline constexpr std::string_view kSuperseded = "canceled|why=superseded";

// The first callback request's record, "canceled|why=superseded", the time-out text, the opener's
// failure, or "loopback listener failed: …". Serves first when the listener does not serve yet.
// Blocks the calling thread; the listener is closed at the end.
Result<CallbackParams> await_sign_in_callback(WaitRequest request);

}  // namespace mivo::service
