#include "platform/desktop/linux/x11_selection_reader.hpp"

#include <X11/Xatom.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace mivo::desktop {
namespace {

using Steady = std::chrono::steady_clock;

// Targets that describe or steer the selection rather than hold its content.
constexpr std::array<std::string_view, 7> kMetaTargets{"TARGETS",          "TIMESTAMP",       "MULTIPLE", "SAVE_TARGETS",
                                                       "DELETE",           "INSERT_SELECTION", "INSERT_PROPERTY"};
// Targets that name server resources or pick an encoding: never read as bytes.
constexpr std::array<std::string_view, 7> kNotDataTargets{"PIXMAP", "BITMAP", "DRAWABLE", "WINDOW",
                                                          "COLORMAP", "TEXT", "COMPOUND_TEXT"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Waits for an event that `match` accepts, reading the connection until the deadline.
template <class Match>
std::optional<XEvent> wait_event(Display* d, Steady::time_point deadline, Match match) {
    for (;;) {
        const int queued = XEventsQueued(d, QueuedAfterFlush);
        for (int i = 0; i < queued; ++i) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (match(ev)) return ev;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000))) > 0) XEventsQueued(d, QueuedAfterReading);
    }
}

}  // namespace

X11SelectionReader::X11SelectionReader(X11Connection connection, std::string selection,
                                       std::chrono::milliseconds answer_limit)
    : reader_(std::move(connection)), selection_(std::move(selection)), answer_limit_(answer_limit) {
    for (int i = 0; i < 8; ++i) reader_.atom("MIVO_SELECTION_" + std::to_string(i));
}

X11SelectionReader::~X11SelectionReader() { reader_.close(); }

ClipResult<std::vector<ClipFormat>> X11SelectionReader::read_owner(std::size_t limit) {
    std::lock_guard g(lock_);
    return read_formats(limit);
}

Atom X11SelectionReader::next_property() {
    // A transfer given up may still write to its property; the next ones use others.
    return reader_.atom("MIVO_SELECTION_" + std::to_string(property_turn_++ % 8));
}

// Asks the owner for `target` into a property of the reader's window; none when it refused or
// did not answer in time.
std::optional<Atom> X11SelectionReader::convert(Atom target) {
    Display* d = reader_.dpy;
    XSync(d, True);  // events of earlier transfers are of no use now
    const Atom property = next_property();
    XDeleteProperty(d, reader_.window, property);
    XConvertSelection(d, reader_.atom(selection_), target, property, reader_.window, CurrentTime);
    const Window w = reader_.window;
    auto ev = wait_event(d, Steady::now() + answer_limit_, [w](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == w;
    });
    if (!ev || ev->xselection.property == None) return std::nullopt;
    return ev->xselection.property;
}

// The property's type, format and size in bytes, without reading it.
X11SelectionReader::PropertyShape X11SelectionReader::shape(Atom property) {
    PropertyShape s;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(reader_.dpy, reader_.window, property, 0, 0, False, AnyPropertyType, &s.type, &s.format,
                           &items, &after, &data) == Success) {
        s.bytes = after;
    }
    if (data) XFree(data);
    return s;
}

// Reads and deletes a property of 8-bit items.
std::optional<std::string> X11SelectionReader::take_bytes(Atom property, unsigned long bytes) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const long units = static_cast<long>((bytes + 3) / 4);
    if (XGetWindowProperty(reader_.dpy, reader_.window, property, 0, units, True, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success)
        return std::nullopt;
    std::string out;
    if (data && format == 8) out.assign(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    if (format != 8 && items != 0) return std::nullopt;
    return out;
}

bool X11SelectionReader::plain_type(Atom type) {
    const std::string name = reader_.name(type);
    return !(type == XA_ATOM || type == XA_PIXMAP || type == XA_BITMAP || type == XA_DRAWABLE || type == XA_WINDOW ||
             type == XA_COLORMAP || name == "ATOM_PAIR");
}

std::optional<std::string> X11SelectionReader::read_target(Atom target, std::size_t budget) {
    auto property = convert(target);
    if (!property) return std::nullopt;
    const PropertyShape s = shape(*property);
    if (s.type == reader_.atom("INCR")) return read_pieces(*property, budget);
    if (s.format != 8 || !plain_type(s.type) || s.bytes > budget) {
        XDeleteProperty(reader_.dpy, reader_.window, *property);
        return std::nullopt;
    }
    return take_bytes(*property, s.bytes);
}

// An INCR transfer: each piece is written to the property after we delete the last one; an
// empty piece ends it.
std::optional<std::string> X11SelectionReader::read_pieces(Atom property, std::size_t budget) {
    Display* d = reader_.dpy;
    const Window w = reader_.window;
    // The INCR header's own change notice came before the answer: drop it.
    XEvent stale;
    while (XCheckTypedWindowEvent(d, w, PropertyNotify, &stale)) {
    }
    XDeleteProperty(d, w, property);
    std::string out;
    for (;;) {
        auto ev = wait_event(d, Steady::now() + answer_limit_, [w, property](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
        });
        if (!ev) return std::nullopt;
        const PropertyShape s = shape(property);
        if (s.format != 8 && s.bytes != 0) return std::nullopt;  // no data
        if (s.bytes > budget - out.size()) return std::nullopt;  // too big: the owner gives up on its own
        auto piece = take_bytes(property, s.bytes);
        if (!piece) return std::nullopt;
        if (piece->empty()) break;
        out += *piece;
    }
    return out;
}

ClipResult<std::vector<ClipFormat>> X11SelectionReader::read_formats(std::size_t limit) {
    std::vector<ClipFormat> out;
    if (XGetSelectionOwner(reader_.dpy, reader_.atom(selection_)) == None) return out;
    auto property = convert(reader_.atom("TARGETS"));
    if (!property)
        return clip_fail(ClipFailure::Kind::unanswered);
    std::vector<Atom> targets;
    {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(reader_.dpy, reader_.window, *property, 0, 4096, True, AnyPropertyType, &type, &format,
                               &items, &after, &data) == Success &&
            data && format == 32) {
            const auto* atoms = reinterpret_cast<const long*>(data);  // 32-bit items come as longs
            for (unsigned long i = 0; i < items; ++i) targets.push_back(static_cast<Atom>(atoms[i]));
        }
        if (data) XFree(data);
    }
    std::size_t used = 0;
    for (Atom target : targets) {
        const std::string name = reader_.name(target);
        if (name.empty() || among(kMetaTargets, name)) continue;
        if (among(kNotDataTargets, name)) continue;
        if (std::any_of(out.begin(), out.end(), [&](const ClipFormat& f) { return f.name == name; })) continue;
        auto bytes = read_target(target, limit - used);
        if (!bytes) continue;  // no data, too big, or no answer: left out
        used += bytes->size();
        out.push_back({name, std::move(*bytes)});
    }
    return out;
}

}  // namespace mivo::desktop
