// Reading a selection (CLIPBOARD) from the program that owns it, on a connection of its own: the
// owner's TARGETS, then each target's bytes into a property of our window, whole or in INCR
// pieces, each answer within the time limit.
//
// Only plain 8-bit data is kept (never drawables, windows, atoms or the owner's meta targets), at
// most `read_limit` bytes in all; a format that would pass the limit is left out, and one that is
// no data is listed without bytes. One reading at a time.
#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/desktop.hpp"
#include "platform/desktop/linux/x11_connection.hpp"

namespace mivo::desktop {

class X11SelectionReader {
public:
    X11SelectionReader(X11Connection connection, std::string selection, std::size_t read_limit,
                       std::chrono::milliseconds answer_limit);
    ~X11SelectionReader();
    X11SelectionReader(const X11SelectionReader&) = delete;
    X11SelectionReader& operator=(const X11SelectionReader&) = delete;

    // The owner's formats in its order; empty when nothing owns the selection or it did not answer.
    std::vector<ClipFormat> read_owner();

private:
    enum class ReadKind { data, not_data, too_big, failed };
    struct ReadResult {
        ReadKind kind = ReadKind::failed;
        std::string bytes;
    };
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
    ReadResult read_target(Atom target, std::size_t budget);
    ReadResult read_pieces(Atom property, std::size_t budget);
    std::vector<ClipFormat> read_formats();

    std::mutex lock_;
    X11Connection reader_;
    std::string selection_;
    std::size_t read_limit_;
    std::chrono::milliseconds answer_limit_;
    unsigned property_turn_ = 0;
};

}  // namespace mivo::desktop
