// Private to the GTK shell (gtk_backend.cpp and the files that hold its other member functions),
// not for other code: the backend's state on the GTK thread, its windows and their places.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/log.hpp"
#include "core/runtime/saturate.hpp"
#include "platform/shell/bridge/bridge_message.hpp"
#include "platform/shell/bridge/bridge_route.hpp"
#include "platform/shell/gtk/display_scale.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/gtk/page_bridge.hpp"
#include "platform/shell/gtk/x11_motion_wake.hpp"
#include "platform/shell/gtk/x11_probe.hpp"

namespace mivo::shell {

namespace gtk_parts {

// GDK units to physical pixels at scale `s`.
inline std::int32_t to_phys(double v, double s) { return saturating_cast<std::int32_t>(std::round(v * s)); }

inline std::string gone(std::string_view label) { return "the window " + std::string(label) + " no longer exists"; }

}  // namespace gtk_parts

// A window's place as pointer_over answers it: its origin on the screen (from the server's configure
// notices), its inner size and its scales. The GTK thread keeps a copy of it up to date for each window
// so that the pointer watch reads it without waking that thread.
struct WindowPlace {
    bool on_screen = false;  // the window has its GDK window (it is realized)
    PhysicalPosition origin;
    PhysicalSize size;
    int window_scale = 1;  // physical pixels per GDK unit
    double scale_factor = 1;
};

struct GtkWin {
    std::string label;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::set<std::string, std::less<>> listening;
    bool allow_mic = false;
    bool spoke = false;  // a bridge message came from the page
    PhysicalPosition last_pos;
    PhysicalSize last_size;
    // Where the window was when it was hidden (GDK units), for showing it there again.
    std::optional<std::pair<int, int>> hidden_at;
    // A place asked for together with a new size (GDK units): given once the server has the size.
    struct PendingPlace {
        int x, y, width, height;
    };
    std::optional<PendingPlace> pending_place;
    // The size and place hints the window manager is given (WM_NORMAL_HINTS).
    GdkGeometry hints{};
    GdkWindowHints hint_mask = GdkWindowHints(0);
    GtkBackend::Impl* impl = nullptr;
};

struct GtkBackend::Impl : std::enable_shared_from_this<GtkBackend::Impl> {
    GtkOptions options;
    BackendHost* host = nullptr;
    std::vector<std::string> plugin_scripts;
    std::thread::id gtk_thread;
    WebKitWebContext* context = nullptr;
    std::map<std::string, std::unique_ptr<GtkWin>, std::less<>> windows;  // GTK thread only
    std::vector<std::string> order;
    mutable std::mutex labels_lock;  // guards `labels` for other threads
    std::vector<std::string> labels;
    mutable std::mutex places_lock;  // guards `places`, written on the GTK thread, read on any
    std::map<std::string, WindowPlace, std::less<>> places;
    // The pointer read off the GTK thread, on X11 only (null elsewhere: the GTK thread answers).
    std::unique_ptr<x11::PointerReader> pointer_reader;
    std::unique_ptr<x11::MotionWake> motion_wake;  // tells the pointer watch when to sample again
    // What the window manager draws around a window, learnt once (X11 only).
    mutable std::once_flag frame_asked;
    mutable std::optional<FrameExtents> frame;
    GdkScreen* resolution_screen = nullptr;  // whose resolution changes are followed
    gulong resolution_handler = 0;
    std::function<void()> drain;
    std::atomic<bool> loop_running{false};
    std::atomic<bool> loop_done{false};
    std::atomic<bool> stop_asked{false};
    std::atomic<bool> drain_pending{false};

    ~Impl() { forget_resolution(); }

    bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }

    void forget_resolution() {
        if (resolution_handler) g_signal_handler_disconnect(resolution_screen, resolution_handler);
        resolution_handler = 0;
        resolution_screen = nullptr;
    }

    // Runs fn on the GTK thread and waits for it; fails when the loop no longer runs.
    template <class R>
    Result<R> call(std::function<Result<R>()> fn) const {
        if (on_gtk_thread()) return fn();
        if (loop_done.load()) return fail("the window loop has ended");
        auto task = std::make_shared<std::packaged_task<Result<R>()>>(std::move(fn));
        auto done = task->get_future();
        auto* holder = new std::shared_ptr<std::packaged_task<Result<R>()>>(task);
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (**static_cast<std::shared_ptr<std::packaged_task<Result<R>()>>*>(p))();
                return G_SOURCE_REMOVE;
            },
            holder, [](gpointer p) { delete static_cast<std::shared_ptr<std::packaged_task<Result<R>()>>*>(p); });
        for (;;) {
            if (done.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready) return done.get();
            if (loop_done.load()) return fail("the window loop has ended");
        }
    }
    Status call_status(std::function<Status()> fn) const {
        auto r = call<bool>([fn = std::move(fn)]() -> Result<bool> {
            auto st = fn();
            if (!st) return fail(st.error());
            return true;
        });
        if (!r) return fail(r.error());
        return {};
    }

    GtkWin* find(std::string_view label) const {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    // Physical pixels per GDK unit (whole).
    static double scale_of(GtkWidget* w) {
        int s = gtk_widget_get_scale_factor(w);
        return s > 0 ? double(s) : 1.0;
    }
    // The font resolution GDK works with, which also sets WebKit's page zoom.
    static double resolution() {
        GdkScreen* screen = gdk_screen_get_default();
        return screen ? gdk_screen_get_resolution(screen) : -1.0;
    }
    // Physical pixels per logical pixel of the window (fractional at 125 %, 150 %...).
    static double logical_scale_of(GtkWidget* w) {
        return DisplayScale{gtk_widget_get_scale_factor(w), resolution()}.factor();
    }
    // On the GTK thread: the window's place as GTK has it now.
    static WindowPlace place_of(const GtkWin& w) {
        WindowPlace p;
        GdkWindow* gw = gtk_widget_get_window(w.window);
        if (!gw) return p;
        p.on_screen = true;
        // GDK keeps a top-level window's screen position from the server's configure notices,
        // so the origin needs no round trip (unlike the frame walk of gtk_window_get_position).
        int x = 0, y = 0, width = 0, height = 0;
        gdk_window_get_position(gw, &x, &y);
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        p.window_scale = gtk_widget_get_scale_factor(w.window);
        double s = scale_of(w.window);
        p.origin = {gtk_parts::to_phys(x, s), gtk_parts::to_phys(y, s)};
        p.size = {std::uint32_t(std::max(0, gtk_parts::to_phys(width, s))), std::uint32_t(std::max(0, gtk_parts::to_phys(height, s)))};
        p.scale_factor = logical_scale_of(w.window);
        return p;
    }
    // On the GTK thread, whenever something the place depends on may have changed.
    void note_place(const GtkWin& w) {
        WindowPlace p = place_of(w);
        bool changed = false;
        {
            std::lock_guard lk(places_lock);
            auto [it, added] = places.try_emplace(w.label, p);
            changed = added || !same_place(it->second, p);
            it->second = p;
        }
        // A pointer watch asleep until something moves wakes: the window may have come under the pointer.
        if (changed && motion_wake) motion_wake->fire();
    }
    static bool same_place(const WindowPlace& a, const WindowPlace& b) {
        return a.on_screen == b.on_screen && a.origin == b.origin && a.size == b.size &&
               a.window_scale == b.window_scale && a.scale_factor == b.scale_factor;
    }
    void note_all_places() {
        for (const auto& [label, w] : windows) note_place(*w);
    }

    void serve(WebKitURISchemeRequest* request) { gtk_bridge::serve_asset(request, options.assets); }

    void send_to_page(GtkWin* w, const std::string& text) {
        if (w) gtk_bridge::send_to_page(w->view, text);
    }

    void page_message(GtkWin* w, const std::string& text) {
        if (!w->spoke) {
            // One line per window: the moment its page first reached the program.
            w->spoke = true;
            log_debug("shell", "window " + w->label + ": the page spoke");
        }
        std::weak_ptr<Impl> weak = shared_from_this();
        const std::string label = w->label;
        bridge::route_page_message(
            {*host, label, w->listening, [this, w](std::string m) { send_to_page(w, m); },
             [weak, label](std::uint64_t id) -> Responder::Sink {
                 return [weak, label, id](Answer a) {
                     auto self = weak.lock();
                     if (!self || self->loop_done.load()) return;
                     auto text = std::make_shared<const std::string>(bridge::encode_answer(id, std::move(a)));
                     a = Answer{};  // the answer's own text is no longer needed
                     auto deliver = [weak, label, text] {
                         if (auto s = weak.lock()) s->send_to_page(s->find(label), *text);
                     };
                     if (self->on_gtk_thread())
                         deliver();
                     else
                         self->post(std::move(deliver));
                 };
             }},
            text);
    }

    // Runs fn on the GTK thread later, without waiting.
    void post(std::function<void()> fn) const {
        auto* holder = new std::function<void()>(std::move(fn));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            holder, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    void publish_labels() {
        std::lock_guard lk(labels_lock);
        labels = order;
    }

    Status build(const WindowConfig& c);
    Status destroy(std::string_view label);
    // A window that another program destroyed: out of the tables, and the host told it is gone.
    void forget_destroyed(std::string label);  // a copy: the window that holds the label goes
    // The window's handlers and its page's bridge let go of it; gives its widget.
    GtkWidget* let_go(GtkWin& w);
    // Out of the tables, once its widget is destroyed or on its way.
    void forget(decltype(windows)::iterator it);
};

}  // namespace mivo::shell
