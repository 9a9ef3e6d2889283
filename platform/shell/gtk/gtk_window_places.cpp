// The GTK backend's windows placed, sized, shown and hidden, and the questions about where they
// and the pointer are: the screen's monitors, the window manager's frames.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/gtk/gtk_backend_impl.hpp"
#include "platform/shell/gtk/monitor_list.hpp"
#include "platform/shell/gtk/x11_probe.hpp"

namespace mivo::shell {

using gtk_parts::gone;
using gtk_parts::to_phys;

namespace {

// The changes of a window, on the GTK thread.
struct Change {
    GtkWin& w;

    void operator()(WindowOp op) const {
        GtkWindow* win = GTK_WINDOW(w.window);
        switch (op) {
            case WindowOp::show:
                // Back where it was hidden: a window manager would otherwise place it anew, or move it
                // wholly onto the screen. The place is the user's, and the window manager is told so.
                if (w.hidden_at && !gtk_widget_get_visible(w.window)) {
                    if (!(w.hint_mask & GDK_HINT_USER_POS)) {
                        w.hint_mask = GdkWindowHints(w.hint_mask | GDK_HINT_USER_POS);
                        gtk_window_set_geometry_hints(win, nullptr, &w.hints, w.hint_mask);
                    }
                    gtk_window_move(win, w.hidden_at->first, w.hidden_at->second);
                }
                w.hidden_at.reset();
                gtk_widget_show(w.window);  // without the focus where focus_on_map is off
                break;
            case WindowOp::hide:
                if (gtk_widget_get_visible(w.window)) {
                    int x = 0, y = 0;
                    gtk_window_get_position(win, &x, &y);
                    w.hidden_at = std::make_pair(x, y);
                }
                gtk_widget_hide(w.window);
                break;
            case WindowOp::focus: gtk_window_present(win); break;
            case WindowOp::minimize: gtk_window_iconify(win); break;
            case WindowOp::unminimize: gtk_window_deiconify(win); break;
            case WindowOp::maximize: gtk_window_maximize(win); break;
            case WindowOp::unmaximize: gtk_window_unmaximize(win); break;
            case WindowOp::fullscreen: gtk_window_fullscreen(win); break;
            case WindowOp::leave_fullscreen: gtk_window_unfullscreen(win); break;
        }
    }

    void operator()(const MoveTo& m) const {
        double s = GtkBackend::Impl::scale_of(w.window);
        w.hidden_at.reset();  // a place asked for now wins over the one it was hidden at
        gtk_window_move(GTK_WINDOW(w.window), int(std::lround(m.position.x / s)), int(std::lround(m.position.y / s)));
    }

    void operator()(const ResizeTo& r) const {
        double s = GtkBackend::Impl::scale_of(w.window);
        int width = std::max(1, int(std::lround(r.size.width / s))), height = std::max(1, int(std::lround(r.size.height / s)));
        if (!w.config.resizable) gtk_widget_set_size_request(w.window, width, height);
        gtk_window_resize(GTK_WINDOW(w.window), width, height);
    }

    void operator()(const PlaceAt& p) const {
        double s = GtkBackend::Impl::scale_of(w.window);
        int x = int(std::lround(p.position.x / s)), y = int(std::lround(p.position.y / s));
        int width = std::max(1, int(std::lround(p.size.width / s))), height = std::max(1, int(std::lround(p.size.height / s)));
        w.hidden_at.reset();
        w.pending_place.reset();
        GtkWindow* win = GTK_WINDOW(w.window);
        int now_width = 0, now_height = 0;
        gtk_window_get_size(win, &now_width, &now_height);
        const bool resizing = now_width != width || now_height != height;
        if (!w.config.resizable) gtk_widget_set_size_request(w.window, width, height);
        gtk_window_resize(win, width, height);
        if (gtk_widget_get_mapped(w.window) && resizing) {
            // On the screen, GTK asks for a new place at once but for the new size only at its next
            // layout, and a window manager that keeps windows on the screen places the window in
            // between at its old size: the place is asked for once the server has the new size.
            w.pending_place = GtkWin::PendingPlace{x, y, width, height};
        } else {
            gtk_window_move(win, x, y);
        }
    }
};

}  // namespace

Status GtkBackend::change_window(std::string_view label, const WindowChange& change) {
    auto impl = impl_;
    std::string l(label);
    return impl->call_status([impl, l, change]() -> Status {
        GtkWin* w = impl->find(l);
        if (!w) return fail(gone(l));
        std::visit(Change{*w}, change);
        impl->note_place(*w);
        return {};
    });
}

Result<WindowReading> GtkBackend::read_window(std::string_view label) const {
    auto impl = impl_;
    std::string l(label);
    return impl->call<WindowReading>([impl, l]() -> Result<WindowReading> {
        GtkWin* w = impl->find(l);
        if (!w) return fail(gone(l));
        GtkWindow* win = GTK_WINDOW(w->window);
        GdkWindow* gw = gtk_widget_get_window(w->window);
        GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(win, &x, &y);
        gtk_window_get_size(win, &width, &height);
        const double s = Impl::scale_of(w->window);
        WindowReading r;
        r.visible = gtk_widget_get_visible(w->window);
        r.minimized = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
        r.focused = gtk_window_is_active(win);
        r.maximized = gtk_window_is_maximized(win);
        r.fullscreen = (st & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        r.position = PhysicalPosition{to_phys(x, s), to_phys(y, s)};
        r.size = PhysicalSize{std::uint32_t(std::max(0, to_phys(width, s))), std::uint32_t(std::max(0, to_phys(height, s)))};
        r.scale_factor = Impl::logical_scale_of(w->window);
        return r;
    });
}

namespace {

// On the GTK thread: asks the X server where the pointer is (one round trip).
Result<PhysicalPosition> read_cursor() {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer");
    int x = 0, y = 0;
    GdkScreen* screen = nullptr;
    gdk_device_get_position(pointer, &screen, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    double s = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
    return PhysicalPosition{to_phys(x, s), to_phys(y, s)};
}

}  // namespace

std::optional<PhysicalPosition> GtkBackend::cursor_position() const {
    auto r = impl_->call<PhysicalPosition>([]() { return read_cursor(); });
    if (!r) return std::nullopt;
    return *r;
}

bool GtkBackend::wake_on_motion(std::function<void()> poke) {
    auto impl = impl_;
    if (!impl->motion_wake || impl->loop_done.load()) return false;
    return impl->motion_wake->arm(std::move(poke));
}

Result<PointerOverWindow> GtkBackend::pointer_over(std::string_view label) const {
    auto impl = impl_;
    if (impl->pointer_reader && !impl->loop_done.load()) {
        // Off the GTK thread: the window's place as that thread last noted it, and the pointer from
        // our own X connection, converted as GDK reports it.
        std::optional<WindowPlace> place;
        {
            std::lock_guard lk(impl->places_lock);
            if (auto it = impl->places.find(label); it != impl->places.end()) place = it->second;
        }
        if (!place) return fail(gone(label));
        if (!place->on_screen) return fail("the window is not on the screen");
        if (auto root = impl->pointer_reader->root_position()) {
            const DisplayScale scale{place->window_scale, 0};
            return PointerOverWindow{{scale.pointer_through_gdk(root->first), scale.pointer_through_gdk(root->second)},
                                     place->origin, place->size, place->scale_factor};
        }
        // The connection could not be had or broke: the GTK thread asks on its own.
    }
    std::string l(label);
    return impl->call<PointerOverWindow>([impl, l]() -> Result<PointerOverWindow> {
        GtkWin* w = impl->find(l);
        if (!w) return fail(gone(l));
        WindowPlace place = Impl::place_of(*w);
        if (!place.on_screen) return fail("the window is not on the screen");
        auto cursor = read_cursor();
        if (!cursor) return fail(cursor.error());
        return PointerOverWindow{*cursor, place.origin, place.size, place.scale_factor};
    });
}

std::vector<Monitor> GtkBackend::monitors() const {
    auto impl = impl_;
    auto r = impl->call<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> {
        std::vector<Monitor> out;
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return out;
        int n = gdk_display_get_n_monitors(d);
        GdkMonitor* primary = gdk_display_get_primary_monitor(d);
        const auto desktop_work = x11::desktop_work_area(d);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            GdkRectangle g{}, work{};
            gdk_monitor_get_geometry(m, &g);
            gdk_monitor_get_workarea(m, &work);
            double s = std::max(1, gdk_monitor_get_scale_factor(m));
            const double logical = DisplayScale{gdk_monitor_get_scale_factor(m), Impl::resolution()}.factor();
            Monitor mon;
            const char* model = gdk_monitor_get_model(m);
            mon.name = model ? model : "monitor " + std::to_string(i);
            mon.position = {to_phys(g.x, s), to_phys(g.y, s)};
            mon.size = {std::uint32_t(to_phys(g.width, s)), std::uint32_t(to_phys(g.height, s))};
            mon.work_position = {to_phys(work.x, s), to_phys(work.y, s)};
            mon.work_size = {std::uint32_t(to_phys(work.width, s)), std::uint32_t(to_phys(work.height, s))};
            // Where GDK cut the monitor down to the work area, the exact pixels: the monitor and
            // the desktop's work area together.
            const bool cut = work.x != g.x || work.y != g.y || work.width != g.width || work.height != g.height;
            if (cut && desktop_work) {
                const std::int64_t x0 = std::max<std::int64_t>(mon.position.x, desktop_work->x);
                const std::int64_t y0 = std::max<std::int64_t>(mon.position.y, desktop_work->y);
                const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(mon.position.x) + mon.size.width,
                                                               std::int64_t(desktop_work->x) + desktop_work->width);
                const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(mon.position.y) + mon.size.height,
                                                               std::int64_t(desktop_work->y) + desktop_work->height);
                if (x1 > x0 && y1 > y0) {
                    mon.work_position = {std::int32_t(x0), std::int32_t(y0)};
                    mon.work_size = {std::uint32_t(x1 - x0), std::uint32_t(y1 - y0)};
                }
            }
            mon.scale_factor = logical;
            if (m == primary || (!primary && i == 0))
                out.insert(out.begin(), mon);
            else
                out.push_back(mon);
        }
        // The monitors that divide one output, which GDK leaves out, at the display's scale.
        const double window_scale = n > 0 ? std::max(1, gdk_monitor_get_scale_factor(gdk_display_get_monitor(d, 0))) : 1;
        const double logical = DisplayScale{int(window_scale), Impl::resolution()}.factor();
        const auto listed = x11::server_monitors(d);
        return with_server_monitors(std::move(out), listed, desktop_work, logical);
    });
    if (!r) return {};
    return *r;
}

std::optional<FrameExtents> GtkBackend::frame_extents() const {
    auto impl = impl_;
    std::call_once(impl->frame_asked, [&] {
        GdkDisplay* display = gdk_display_get_default();
        if (!x11::is_x11(display)) return;
        // A window manager answers at once; one that does not is not waited on for long.
        if (auto e = x11::request_frame_extents(gdk_display_get_name(display), std::chrono::milliseconds(500)))
            impl->frame = FrameExtents{e->left, e->right, e->top, e->bottom};
    });
    return impl->frame;
}

}  // namespace mivo::shell
