// Reading a selection (CLIPBOARD) from the program that owns it, on a connection of its own: the
// owner's TARGETS, then each target's bytes into a property of our window, whole or in INCR
// pieces, each answer within the time limit.
//
// Only plain 8-bit data is kept (never drawables, windows, atoms or the owner's meta targets), at
// most the reading's limit in bytes in all; a format that would pass the limit is left out. One
// reading at a time.
#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop.hpp"
#include "platform/desktop/linux/x11_connection.hpp"

namespace mivo::desktop {

class X11SelectionReader {
public:
    X11SelectionReader(X11Connection connection, std::string selection, std::chrono::milliseconds answer_limit);
    ~X11SelectionReader();
    X11SelectionReader(const X11SelectionReader&) = delete;
    X11SelectionReader& operator=(const X11SelectionReader&) = delete;

    // The owner's formats in its order, at most `limit` bytes in all; empty when nothing owns the
    // selection; `unanswered` when the owner did not say which targets it holds.
    ClipResult<std::vector<ClipFormat>> read_owner(std::size_t limit);

private:
    struct PropertyShape {
        Atom type = None;
        int format = 0;
        unsigned long bytes = 0;
    };

    Atom next_property();
    std::optional<Atom> convert(Atom target);
    PropertyShape shape(Atom property);
    std::optional<std::string> take_bytes(Atom property, unsigned long bytes);
    bool plain_type(Atom type);
    // The target's bytes; none when they are no plain data, pass the budget or did not come.
    std::optional<std::string> read_target(Atom target, std::size_t budget);
    std::optional<std::string> read_pieces(Atom property, std::size_t budget);
    ClipResult<std::vector<ClipFormat>> read_formats(std::size_t limit);

    std::mutex lock_;
    X11Connection reader_;
    std::string selection_;
    std::chrono::milliseconds answer_limit_;
    unsigned property_turn_ = 0;
};

}  // namespace mivo::desktop
