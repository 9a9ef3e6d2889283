// Other programs on an X display, played by plain Xlib clients on connections of their own, for the
// tests of the clipboard: a client that pastes (asks the CLIPBOARD owner for a target), an owner that
// copies, a clipboard history that keeps what is copied unless the password-manager hint says
// "secret", as clipboard managers do, and a clipboard manager that saves the content of an owner
// that is about to go.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mivo::test_support {

using namespace std::chrono_literals;

// One plain X client with a window of its own.
struct Client {
    Display* d = nullptr;
    Window w = None;
    explicit Client(const std::string& display) {
        d = XOpenDisplay(display.c_str());
        if (!d) return;
        w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d, w, PropertyChangeMask);
    }
    ~Client() {
        if (d) XCloseDisplay(d);
    }
    Atom atom(const char* name) { return XInternAtom(d, name, False); }
    std::string name(Atom a) {
        char* n = XGetAtomName(d, a);
        std::string out = n ? n : "";
        if (n) XFree(n);
        return out;
    }
    // Waits for an event that `match` accepts; the others stay queued for later waits, so that a
    // notice arriving while another answer is awaited is not lost.
    template <class Match>
    std::optional<XEvent> wait(Match match, std::chrono::milliseconds limit = 3000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        auto check = [](Display*, XEvent* e, XPointer arg) -> Bool { return (*reinterpret_cast<Match*>(arg))(*e) ? True : False; };
        for (;;) {
            const int queued = XEventsQueued(d, QueuedAlready);
            XEvent ev;
            if (XCheckIfEvent(d, &ev, check, reinterpret_cast<XPointer>(&match))) return ev;
            // Finding nothing, XCheckIfEvent flushes, and a flush may read events into the queue:
            // those are looked at before the socket is waited on, which would not tell of them.
            if (XEventsQueued(d, QueuedAlready) > queued) continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) > 0) XEventsQueued(d, QueuedAfterReading);
        }
    }
};

// What a program that pastes gets for a target: the reply's type and bytes (INCR followed).
struct Pasted {
    std::string type;
    std::string bytes;
    std::vector<std::string> atoms;  // for ATOM replies
};

// Asks the CLIPBOARD owner (or another selection's) for a target; when it returns, the server has
// handed the request on to the owner (a round trip follows the request).
inline void ask_for_paste(Client& c, const char* target, const char* selection = "CLIPBOARD") {
    XConvertSelection(c.d, c.atom(selection), c.atom(target), c.atom("TEST_PASTE"), c.w, CurrentTime);
    XSync(c.d, False);
}

// The owner's answer to ask_for_paste.
inline std::optional<Pasted> take_paste(Client& c) {
    const Atom property = c.atom("TEST_PASTE");
    auto ev = c.wait([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == c.w; });
    if (!ev || ev->xselection.property == None) return std::nullopt;
    auto take = [&](Pasted& out) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(c.d, c.w, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items, &after, &data);
        out.type = type == None ? "" : c.name(type);
        if (format == 8) out.bytes.assign(reinterpret_cast<char*>(data), items);
        if (format == 32 && type == XA_ATOM)
            for (unsigned long i = 0; i < items; ++i) out.atoms.push_back(c.name(static_cast<Atom>(reinterpret_cast<long*>(data)[i])));
        if (data) XFree(data);
        return items;
    };
    Pasted out;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(c.d, c.w, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data);
    if (data) XFree(data);
    if (type != c.atom("INCR")) {
        take(out);
        return out;
    }
    XEvent stale;
    while (XCheckTypedWindowEvent(c.d, c.w, PropertyNotify, &stale)) {
    }
    XDeleteProperty(c.d, c.w, property);
    std::string all;
    for (;;) {
        auto piece = c.wait([&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
        });
        if (!piece) return std::nullopt;
        Pasted part;
        if (take(part) == 0) break;
        all += part.bytes;
        out.type = part.type;
    }
    out.bytes = std::move(all);
    return out;
}

inline std::optional<Pasted> paste(Client& c, const char* target, const char* selection = "CLIPBOARD") {
    ask_for_paste(c, target, selection);
    return take_paste(c);
}

// Another program that copies: owns the CLIPBOARD (or another selection: PRIMARY for a program
// where text was selected) with these targets (name -> type, bytes; type "PIXMAP" answers a 32-bit
// drawable), answering on a thread of its own.
class Owner {
public:
    struct Target {
        std::string type;
        std::string bytes;
    };
    Owner(const std::string& display, std::map<std::string, Target> targets, const char* selection = "CLIPBOARD")
        : c_(display), targets_(std::move(targets)) {
        XSetSelectionOwner(c_.d, c_.atom(selection), c_.w, CurrentTime);
        XSync(c_.d, False);
        owns_ = XGetSelectionOwner(c_.d, c_.atom(selection)) == c_.w;
        thread_ = std::thread([this] { loop(); });
    }
    ~Owner() {
        stop_ = true;
        thread_.join();
    }
    bool owns() const { return owns_; }
    // Waits until another owner took the CLIPBOARD (the server's SelectionClear reached this thread).
    bool lost(std::chrono::milliseconds limit = 3000ms) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (owns_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return !owns_;
    }

private:
    void loop() {
        while (!stop_) {
            auto ev = c_.wait([](const XEvent& e) { return e.type == SelectionRequest || e.type == SelectionClear; }, 50ms);
            if (!ev) continue;
            if (ev->type == SelectionClear) {
                owns_ = false;
                continue;
            }
            const auto& r = ev->xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.requestor = r.requestor;
            reply.selection = r.selection;
            reply.target = r.target;
            reply.time = r.time;
            reply.property = None;
            const std::string target = c_.name(r.target);
            if (target == "TARGETS") {
                std::vector<long> atoms{static_cast<long>(c_.atom("TARGETS"))};
                for (auto& [name, t] : targets_) atoms.push_back(static_cast<long>(c_.atom(name.c_str())));
                XChangeProperty(c_.d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
                reply.property = r.property;
            } else if (auto it = targets_.find(target); it != targets_.end()) {
                if (it->second.type == "PIXMAP") {
                    long pixmap = 1234;
                    XChangeProperty(c_.d, r.requestor, r.property, XA_PIXMAP, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(&pixmap), 1);
                } else {
                    XChangeProperty(c_.d, r.requestor, r.property, c_.atom(it->second.type.c_str()), 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(it->second.bytes.data()),
                                    static_cast<int>(it->second.bytes.size()));
                }
                reply.property = r.property;
            }
            XSendEvent(c_.d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
            XFlush(c_.d);
        }
    }

    Client c_;
    std::map<std::string, Target> targets_;
    std::atomic<bool> owns_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A clipboard history as clipboard managers keep one: told of each new owner by XFixes, it asks for
// the targets, leaves alone a content whose "x-kde-passwordManagerHint" says "secret", and keeps
// the text of every other. One that does not honour the hint asks every owner for its text.
class History {
public:
    explicit History(const std::string& display, bool honours_hint = true) : c_(display), honours_hint_(honours_hint) {
        int event_base = 0, error_base = 0;
        XFixesQueryExtension(c_.d, &event_base, &error_base);
        event_ = event_base + XFixesSelectionNotify;
        XFixesSelectSelectionInput(c_.d, c_.w, c_.atom("CLIPBOARD"), XFixesSetSelectionOwnerNotifyMask);
        XSync(c_.d, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~History() {
        stop_ = true;
        thread_.join();
    }
    // Waits until `owners` new owners were looked at.
    bool looked_at(int owners, std::chrono::milliseconds limit = 5s) {
        std::unique_lock g(m_);
        return cv_.wait_for(g, limit, [&] { return looked_ >= owners; });
    }
    std::vector<std::string> kept() {
        std::lock_guard g(m_);
        return kept_;
    }
    int secrets() {
        std::lock_guard g(m_);
        return secrets_;
    }

private:
    void loop() {
        while (!stop_) {
            auto ev = c_.wait([&](const XEvent& e) { return e.type == event_; }, 50ms);
            if (!ev) continue;
            const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(*ev);
            bool secret = false;
            std::optional<std::string> text;
            if (n.owner != None) {
                auto targets = honours_hint_ ? paste(c_, "TARGETS") : std::nullopt;
                if (targets && std::find(targets->atoms.begin(), targets->atoms.end(), "x-kde-passwordManagerHint") != targets->atoms.end()) {
                    auto hint = paste(c_, "x-kde-passwordManagerHint");
                    secret = hint && hint->bytes == "secret";
                }
                if (!secret) {
                    if (auto t = paste(c_, "UTF8_STRING")) text = t->bytes;
                }
            }
            std::lock_guard g(m_);
            ++looked_;
            if (secret) ++secrets_;
            if (text) kept_.push_back(*text);
            cv_.notify_all();
        }
    }

    Client c_;
    bool honours_hint_;
    int event_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    int looked_ = 0;
    int secrets_ = 0;
    std::vector<std::string> kept_;
    std::thread thread_;
};

// A clipboard manager as ICCCM describes one: it owns CLIPBOARD_MANAGER; asked to SAVE_TARGETS, it
// fetches each target named in the asker's property from the CLIPBOARD owner, takes the CLIPBOARD
// itself and answers; from then on it serves what it saved.
class Manager {
public:
    explicit Manager(const std::string& display) : c_(display) {
        XSetSelectionOwner(c_.d, c_.atom("CLIPBOARD_MANAGER"), c_.w, CurrentTime);
        XSync(c_.d, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~Manager() {
        stop_ = true;
        thread_.join();
    }
    int saves() const { return saves_; }
    Window window() const { return c_.w; }
    std::map<std::string, std::string> saved() {
        std::lock_guard g(m_);
        return saved_;
    }

private:
    void loop() {
        while (!stop_) {
            auto ev = c_.wait([](const XEvent& e) { return e.type == SelectionRequest; }, 50ms);
            if (!ev) continue;
            const auto& r = ev->xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.requestor = r.requestor;
            reply.selection = r.selection;
            reply.target = r.target;
            reply.time = r.time;
            reply.property = None;
            if (r.selection == c_.atom("CLIPBOARD_MANAGER") && r.target == c_.atom("SAVE_TARGETS")) {
                Atom type;
                int format;
                unsigned long items, after;
                unsigned char* data = nullptr;
                std::vector<Atom> targets;
                XGetWindowProperty(c_.d, r.requestor, r.property, 0, 1024, False, XA_ATOM, &type, &format, &items, &after, &data);
                for (unsigned long i = 0; data && format == 32 && i < items; ++i)
                    targets.push_back(static_cast<Atom>(reinterpret_cast<long*>(data)[i]));
                if (data) XFree(data);
                std::map<std::string, std::string> got;
                for (Atom t : targets) {
                    const std::string name = c_.name(t);
                    if (auto bytes = paste(c_, name.c_str())) got[name] = bytes->bytes;
                }
                {
                    std::lock_guard g(m_);
                    saved_ = std::move(got);
                }
                XSetSelectionOwner(c_.d, c_.atom("CLIPBOARD"), c_.w, CurrentTime);
                reply.property = r.property;
                ++saves_;
            } else if (r.selection == c_.atom("CLIPBOARD")) {
                std::lock_guard g(m_);
                if (r.target == c_.atom("TARGETS")) {
                    std::vector<long> atoms{static_cast<long>(c_.atom("TARGETS"))};
                    for (auto& [name, bytes] : saved_) atoms.push_back(static_cast<long>(c_.atom(name.c_str())));
                    XChangeProperty(c_.d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
                    reply.property = r.property;
                } else if (auto it = saved_.find(c_.name(r.target)); it != saved_.end()) {
                    XChangeProperty(c_.d, r.requestor, r.property, r.target, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(it->second.data()), static_cast<int>(it->second.size()));
                    reply.property = r.property;
                }
            }
            XSendEvent(c_.d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
            XFlush(c_.d);
        }
    }

    Client c_;
    std::mutex m_;
    std::map<std::string, std::string> saved_;
    std::atomic<int> saves_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace mivo::test_support
