// Windows kept in memory with their state (visible, minimized, focused, place, size): the window
// model of the backends that have no native windows (sim, browser). Operations report the window
// events they cause (focus, moved, resized) to the host. Safe from any thread.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/backend.hpp"

namespace mivo::shell {

class MemoryWindows {
public:
    void attach(BackendHost* host);

    // Adds a window; logical settings become physical with the scale factor.
    Status add(const WindowConfig& config, double scale_factor);
    Status remove(std::string_view label);
    bool has(std::string_view label) const;
    std::vector<std::string> labels() const;  // in the order they were built
    std::optional<WindowConfig> config(std::string_view label) const;

    // A place and a size asked for together take the size first.
    Status change(std::string_view label, const WindowChange& change);
    Result<WindowReading> read(std::string_view label) const;
    Status op(std::string_view label, WindowOp op);
    Status set_position(std::string_view label, PhysicalPosition position);
    Status set_size(std::string_view label, PhysicalSize size);

private:
    // A window's state, and what it was built from.
    struct Entry : WindowReading {
        WindowConfig config;
    };
    Entry* find(std::string_view label);
    const Entry* find(std::string_view label) const;
    void report(std::vector<std::pair<std::string, WindowEvent>> events);

    mutable std::mutex lock_;
    std::vector<Entry> windows_;
    BackendHost* host_ = nullptr;
};

}  // namespace mivo::shell
