#include "platform/machine_news/machine_news.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/runtime/named_thread.hpp"

namespace mivo::news {

namespace {

struct ReceiverSlot {
    std::once_flag once;
    NewsReceiver receiver;
    std::atomic<bool> set{false};
};

ReceiverSlot& slot() {
    static ReceiverSlot s;
    return s;
}

struct ActionSlot {
    std::once_flag once;
    std::function<void(std::string_view)> action;
    std::atomic<bool> set{false};
};

ActionSlot& action_slot() {
    static ActionSlot s;
    return s;
}

}  // namespace

std::optional<std::string> session_end_flags(std::uint32_t flags) {
    std::string out;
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
    if (member == "SessionRemoved" && !own_session.empty() && removed_session == own_session)
        return NewsItem{"session_ended", session_end_flags(kEndLogOff)};
    return std::nullopt;
}

void set_news_receiver(NewsReceiver receiver) {
    ReceiverSlot& s = slot();
    std::call_once(s.once, [&] {
        s.receiver = std::move(receiver);
        s.set.store(true, std::memory_order_release);
    });
}

bool says_session_ends(std::string_view what) { return what == "session_ending" || what == "session_ended"; }

void set_session_end_action(std::function<void(std::string_view what)> action) {
    ActionSlot& s = action_slot();
    std::call_once(s.once, [&] {
        s.action = std::move(action);
        s.set.store(true, std::memory_order_release);
    });
}

void deliver_news(std::string_view what, const std::optional<std::string>& detail) {
    ReceiverSlot& s = slot();
    if (s.set.load(std::memory_order_acquire) && s.receiver) {
        try {
            s.receiver(what, detail);
        } catch (...) {
            // The receiver swallows its own failures; nothing leaves the listener.
        }
    }
    ActionSlot& a = action_slot();
    if (!says_session_ends(what) || !a.set.load(std::memory_order_acquire) || !a.action) return;
    try {
        a.action(what);
    } catch (...) {
        // Likewise the action.
    }
}

void start_machine_news(NewsReceiver receiver, std::shared_ptr<NewsListener> listener) {
    set_news_receiver(std::move(receiver));
    if (!listener) return;
    auto t = try_spawn_named("mivo-machine-news", [listener] {
        listener->run([](NewsItem item) { deliver_news(item.what, item.detail); });
    });
    if (t) t->detach();
}

}  // namespace mivo::news
