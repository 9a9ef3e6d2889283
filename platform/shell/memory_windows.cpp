/*
 * Keeps window records in one list behind a mutex and turns each request into a change of a record
 * plus the focus, moved and resized events it causes. Calls that can cause events share one path:
 * take the lock, look up the label, change the list, gather events in a local vector, release the
 * lock, then let report pass them to the host in order. As the host is called with the lock free,
 * it may call back into this object while it handles an event. Removing a window sends no event.
 */
#include "platform/shell/memory_windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mivo::shell {
namespace {

// Rounds halves away from zero (10 at scale 1.25 is 12.5 and becomes 13, -12.5 becomes -13) and
// clamps at both ends, because converting a double outside the integer's range is undefined. NaN
// would pass both range tests, so it is answered first.
std::int32_t to_position(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);
    if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

// A size has no negative side, so everything at or below zero ends as 0 before the rounding.
std::uint32_t to_size(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    double r = std::round(v);
    if (r >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

std::string gone(std::string_view label) { return "the window " + std::string(label) + " no longer exists"; }

}  // namespace

void MemoryWindows::attach(BackendHost* host) {
    std::lock_guard lk(lock_);
    host_ = host;
}

// Call with lock_ held. The pointer leads into windows_, so it goes stale once another thread may
// add or remove an entry.
MemoryWindows::Entry* MemoryWindows::find(std::string_view label) {
    for (auto& e : windows_)
        if (e.config.label == label) return &e;
    return nullptr;
}

const MemoryWindows::Entry* MemoryWindows::find(std::string_view label) const {
    for (auto& e : windows_)
        if (e.config.label == label) return &e;
    return nullptr;
}

void MemoryWindows::report(std::vector<std::pair<std::string, WindowEvent>> events) {
    BackendHost* host;
    {
        std::lock_guard lk(lock_);
        host = host_;
    }
    // Before attach there is nobody to tell: the events are dropped, but the state change that
    // caused them stays.
    if (!host) return;
    for (auto& [label, ev] : events) host->window_event(label, ev);
}

Status MemoryWindows::add(const WindowConfig& config, double scale_factor) {
    std::vector<std::pair<std::string, WindowEvent>> events;
    {
        std::lock_guard lk(lock_);
        // Labels must stay unique, since find and remove stop at the first match.
        if (find(config.label)) return fail("a window labelled " + config.label + " exists already");
        Entry e;
        e.config = config;
        // Zero, negative and NaN factors all fail this test and count as 1.
        e.scale_factor = scale_factor > 0 ? scale_factor : 1.0;
        // The fallback is logical too: at a scale of 1.5 it becomes 1200 by 900 physical pixels.
        LogicalSize s = config.inner_size.value_or(LogicalSize{800, 600});
        e.size = {to_size(s.width * e.scale_factor), to_size(s.height * e.scale_factor)};
        if (config.position)
            e.position = {to_position(config.position->x * e.scale_factor), to_position(config.position->y * e.scale_factor)};
        e.visible = config.visible;
        e.maximized = config.maximized;
        e.fullscreen = config.fullscreen;
        // A window that opens hidden never takes the focus. The old holder's loss is queued before
        // the new window's gain, so the host hears them in that order.
        if (e.visible && config.focused && config.focusable) {
            for (auto& other : windows_) {
                if (other.focused) {
                    other.focused = false;
                    events.emplace_back(other.config.label, WindowEvent::focus(false));
                }
            }
            e.focused = true;
            events.emplace_back(config.label, WindowEvent::focus(true));
        }
        windows_.push_back(std::move(e));
    }
    report(std::move(events));
    return {};
}

Status MemoryWindows::remove(std::string_view label) {
    std::lock_guard lk(lock_);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Entry& e) { return e.config.label == label; });
    if (it == windows_.end()) return fail(gone(label));
    windows_.erase(it);
    return {};
}

bool MemoryWindows::has(std::string_view label) const {
    std::lock_guard lk(lock_);
    return find(label) != nullptr;
}

std::vector<std::string> MemoryWindows::labels() const {
    std::lock_guard lk(lock_);
    std::vector<std::string> out;
    for (auto& e : windows_) out.push_back(e.config.label);
    return out;
}

// The settings as they were given to add; later moves, resizes and operations change the entry's
// state and not this copy.
std::optional<WindowConfig> MemoryWindows::config(std::string_view label) const {
    std::lock_guard lk(lock_);
    auto* e = find(label);
    if (!e) return std::nullopt;
    return e->config;
}

Status MemoryWindows::op(std::string_view label, WindowOp op) {
    std::vector<std::pair<std::string, WindowEvent>> events;
    {
        std::lock_guard lk(lock_);
        Entry* e = find(label);
        if (!e) return fail(gone(label));
        // Only the window that holds the focus reports a loss, so hiding or minimizing any other
        // one is silent.
        auto unfocus = [&](Entry& x) {
            if (x.focused) {
                x.focused = false;
                events.emplace_back(x.config.label, WindowEvent::focus(false));
            }
        };
        switch (op) {
            // Neither show nor unminimize gives back the focus that hide or minimize took; that
            // needs a focus operation of its own.
            case WindowOp::show:
                e->visible = true;
                break;
            case WindowOp::hide:
                e->visible = false;
                unfocus(*e);
                break;
            case WindowOp::minimize:
                e->minimized = true;
                unfocus(*e);
                break;
            case WindowOp::unminimize:
                e->minimized = false;
                break;
            case WindowOp::maximize:
                e->maximized = true;
                break;
            case WindowOp::unmaximize:
                e->maximized = false;
                break;
            case WindowOp::fullscreen:
                e->fullscreen = true;
                break;
            case WindowOp::leave_fullscreen:
                e->fullscreen = false;
                break;
            case WindowOp::focus:
                // Nothing to do still counts as success: no event goes out and the caller gets no
                // error.
                if (!e->config.focusable || e->focused) break;
                for (auto& other : windows_)
                    if (&other != e) unfocus(other);
                e->focused = true;
                events.emplace_back(e->config.label, WindowEvent::focus(true));
                break;
        }
    }
    report(std::move(events));
    return {};
}

Status MemoryWindows::set_position(std::string_view label, PhysicalPosition position) {
    std::vector<std::pair<std::string, WindowEvent>> events;
    {
        std::lock_guard lk(lock_);
        Entry* e = find(label);
        if (!e) return fail(gone(label));
        // Asking for the place the window already has sends no moved event, so a host that sets a
        // position in answer to one does not loop.
        if (e->position != position) {
            e->position = position;
            events.emplace_back(e->config.label, WindowEvent::moved(position));
        }
    }
    report(std::move(events));
    return {};
}

Status MemoryWindows::set_size(std::string_view label, PhysicalSize size) {
    std::vector<std::pair<std::string, WindowEvent>> events;
    {
        std::lock_guard lk(lock_);
        Entry* e = find(label);
        if (!e) return fail(gone(label));
        if (e->size != size) {
            e->size = size;
            events.emplace_back(e->config.label, WindowEvent::resized(size));
        }
    }
    report(std::move(events));
    return {};
}

Status MemoryWindows::change(std::string_view label, const WindowChange& change) {
    // One overload for each kind of change, picked by std::visit from what the variant holds.
    struct Apply {
        MemoryWindows& self;
        std::string_view label;
        Status operator()(WindowOp op) const { return self.op(label, op); }
        Status operator()(const MoveTo& m) const { return self.set_position(label, m.position); }
        Status operator()(const ResizeTo& r) const { return self.set_size(label, r.size); }
        Status operator()(const PlaceAt& p) const {
            // Each step locks and reports by itself, so another thread can see the new size with
            // the old place. If the resize fails, the move is not tried.
            if (auto st = self.set_size(label, p.size); !st) return st;
            return self.set_position(label, p.position);
        }
    };
    return std::visit(Apply{*this, label}, change);
}

Result<WindowReading> MemoryWindows::read(std::string_view label) const {
    std::lock_guard lk(lock_);
    const Entry* e = find(label);
    if (!e) return fail(gone(label));
    // Copies only the WindowReading base of the entry; the caller gets a snapshot without the
    // configuration.
    return WindowReading(*e);
}

}  // namespace mivo::shell
