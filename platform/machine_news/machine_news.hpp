// Machine news: the user's session is ending or ended (or that was called off), the machine is going
// to sleep or woke up. A listener of the platform turns the system's announcements into short kind
// texts with an optional detail and hands each one to the process's one receiver, on the thread
// "mivo-machine-news".
//
// Kinds: "session_ending", "session_ended", "session_cancelled", "suspend", "resume".
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mivo::news {

struct NewsItem {
    std::string what;
    std::optional<std::string> detail;
    friend bool operator==(const NewsItem&, const NewsItem&) = default;
};

using NewsReceiver = std::function<void(std::string_view what, const std::optional<std::string>& detail)>;

// A source of machine news. run() blocks on the calling thread and hands every item to `deliver`
// until the source ends (in practice, the life of the process); it returns at once when the system
// offers no such news.
class NewsListener {
public:
    virtual ~NewsListener() = default;
    virtual void run(const std::function<void(NewsItem)>& deliver) = 0;
};

// Session-end flags, tested in this order.
inline constexpr std::uint32_t kEndCloseApp = 0x00000001;
inline constexpr std::uint32_t kEndCritical = 0x40000000;
inline constexpr std::uint32_t kEndLogOff = 0x80000000;

// "close_app", "critical", "log_off" for the bits set, joined by "+"; nothing when none is set.
std::optional<std::string> session_end_flags(std::uint32_t flags);

// The news in one signal of the login manager (org.freedesktop.login1.Manager):
// PrepareForSleep(true/false) -> "suspend"/"resume"; PrepareForShutdown(true) -> "session_ending",
// PrepareForShutdown(false) -> "session_cancelled"; SessionRemoved of this process's own session ->
// "session_ended" with "log_off". Anything else gives nothing.
std::optional<NewsItem> login_manager_news(std::string_view member, std::optional<bool> flag,
                                           std::string_view removed_session, std::string_view own_session);

// Stores the receiver when none is stored yet (the first one stays for the life of the process).
void set_news_receiver(NewsReceiver receiver);
// Hands one item to the stored receiver (dropped when there is none), then runs the session-end action
// for news that the session ends. Never throws.
void deliver_news(std::string_view what, const std::optional<std::string>& detail);

// News that the session ends ("session_ending", "session_ended"): after the receiver has recorded it,
// the process's one session-end action (if one is set) runs with the kind, on the delivering thread.
// The first action set stays for the life of the process.
bool says_session_ends(std::string_view what);
void set_session_end_action(std::function<void(std::string_view what)> action);

// Stores the receiver (if none yet) and starts "mivo-machine-news" running the listener, never joined.
// A thread that cannot be started is ignored.
void start_machine_news(NewsReceiver receiver, std::shared_ptr<NewsListener> listener);

// The system's listener: on Linux the login manager on the system bus; a listener that hears
// nothing when the bus or the login manager is not there.
std::shared_ptr<NewsListener> system_news_listener();

}  // namespace mivo::news
