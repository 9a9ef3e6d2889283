/*
 * Turns the system's announcements into kind texts and passes them through two process-wide slots,
 * one for the receiver and one for the session-end action. start_machine_news fills the receiver
 * slot, then runs the listener on a detached thread, whose items go through deliver_news: receiver
 * first, action second. A slot that is still empty drops what comes, so an action set after the
 * listener starts can miss news.
 */
#include "platform/machine_news/machine_news.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/runtime/named_thread.hpp"

namespace mivo::news {

namespace {

// A function stored once for the life of the process (a later store is ignored), called from any
// thread; a failure it throws goes no further.
template <class Fn>
class SetOnce {
public:
    void store(Fn fn) {
        std::call_once(once_, [&] {
            fn_ = std::move(fn);
            set_.store(true, std::memory_order_release);
        });
    }
    template <class... Args>
    void call(Args&&... args) const {
        // The acquire load pairs with the release store in store(): a thread that sees true also
        // sees fn_ fully written, without a lock. An empty function uses up the slot but is
        // skipped here.
        if (!set_.load(std::memory_order_acquire) || !fn_) return;
        try {
            fn_(std::forward<Args>(args)...);
        } catch (...) {
            // The stored function swallows its own failures; nothing leaves the listener.
        }
    }

private:
    std::once_flag once_;
    Fn fn_;
    std::atomic<bool> set_{false};
};

SetOnce<NewsReceiver>& receiver_slot() {
    static SetOnce<NewsReceiver> s;
    return s;
}

SetOnce<std::function<void(std::string_view)>>& action_slot() {
    static SetOnce<std::function<void(std::string_view)>> s;
    return s;
}

}  // namespace

std::optional<std::string> session_end_flags(std::uint32_t flags) {
    std::string out;
    // For example 0x80000001 gives "close_app+log_off", while 0 or bits outside the three leave
    // the text empty and give nothing.
    auto add = [&](std::uint32_t bit, std::string_view name) {
        if (!(flags & bit)) return;
        if (!out.empty()) out += '+';
        out += name;
    };
    add(kEndCloseApp, "close_app");
    add(kEndCritical, "critical");
    add(kEndLogOff, "log_off");
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<NewsItem> login_manager_news(std::string_view member, std::optional<bool> flag,
                                           std::string_view removed_session, std::string_view own_session) {
    if (member == "PrepareForSleep" && flag) return NewsItem{*flag ? "suspend" : "resume", std::nullopt};
    if (member == "PrepareForShutdown" && flag) {
        if (*flag) return NewsItem{"session_ending", std::nullopt};
        return NewsItem{"session_cancelled", std::nullopt};
    }
    // Without the test for an empty own_session, a signal that carried no session id would match a
    // process that knows no session of its own.
    if (member == "SessionRemoved" && !own_session.empty() && removed_session == own_session)
        return NewsItem{"session_ended", session_end_flags(kEndLogOff)};
    return std::nullopt;
}

void set_news_receiver(NewsReceiver receiver) { receiver_slot().store(std::move(receiver)); }

bool says_session_ends(std::string_view what) { return what == "session_ending" || what == "session_ended"; }

void set_session_end_action(std::function<void(std::string_view what)> action) { action_slot().store(std::move(action)); }

void deliver_news(std::string_view what, const std::optional<std::string>& detail) {
    // The slot swallows a throwing receiver, so the action below still runs.
    receiver_slot().call(what, detail);
    if (says_session_ends(what)) action_slot().call(what);
}

void start_machine_news(NewsReceiver receiver, std::shared_ptr<NewsListener> listener) {
    set_news_receiver(std::move(receiver));
    if (!listener) return;
    // The thread's copy of the shared pointer keeps the listener alive after the detach.
    auto t = try_spawn_named("mivo-machine-news", [listener] {
        listener->run([](NewsItem item) { deliver_news(item.what, item.detail); });
    });
    if (t) t->detach();
}

}  // namespace mivo::news
