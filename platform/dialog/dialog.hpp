// The system's open and save panels. Each call shows one panel, titled `title` (what it is for, in
// the person's language), and calls `done` exactly once, with the chosen local path or with nothing
// when the panel was closed without a choice.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mivo::dialog {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the leading dot
};

using Chosen = std::function<void(std::optional<std::string> path)>;

class Panels {
public:
    virtual ~Panels() = default;
    // One existing file (no folders), with at most one filter.
    virtual void open_one(std::string title, std::optional<FileFilter> filter, Chosen done) = 0;
    // A place to save to, with the proposed file name (the file need not exist).
    virtual void save_one(std::string title, std::string proposed_name, Chosen done) = 0;
    // Panels like these, each of which belongs to the window labelled `window`: it stays above that
    // window (transient for it) and lies inside the work area of that window's screen. Null where
    // panels belong to no window.
    virtual std::unique_ptr<Panels> of_window(std::string window) { return nullptr; }
};

}  // namespace mivo::dialog
