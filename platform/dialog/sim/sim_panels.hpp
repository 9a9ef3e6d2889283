// Simulated panels: the test says what the user will choose; each panel asked for is kept, with the
// window it belongs to.
#pragma once
#include <deque>
#include <mutex>

#include "platform/dialog/dialog.hpp"

namespace mivo::dialog {

class SimPanels final : public Panels {
public:
    struct Shown {
        bool save = false;
        std::optional<FileFilter> filter;
        std::string proposed_name;
        std::string title;
        std::string window;  // the window it belongs to (of_window); empty: none
    };
    // The user's next choices, in order; with none left the panel is closed without a choice.
    void choose_next(std::optional<std::string> path) {
        std::lock_guard lk(lock_);
        next_.push_back(std::move(path));
    }
    std::vector<Shown> shown() const {
        std::lock_guard lk(lock_);
        return shown_;
    }
    void open_one(std::string title, std::optional<FileFilter> filter, Chosen done) override {
        done(take(Shown{false, std::move(filter), {}, std::move(title), {}}));
    }
    void save_one(std::string title, std::string proposed_name, Chosen done) override {
        done(take(Shown{true, std::nullopt, std::move(proposed_name), std::move(title), {}}));
    }
    std::unique_ptr<Panels> of_window(std::string window) override { return std::make_unique<Of>(*this, std::move(window)); }

private:
    // These panels, each kept with the window it belongs to.
    class Of final : public Panels {
    public:
        Of(SimPanels& all, std::string window) : all_(all), window_(std::move(window)) {}
        void open_one(std::string title, std::optional<FileFilter> filter, Chosen done) override {
            done(all_.take(Shown{false, std::move(filter), {}, std::move(title), window_}));
        }
        void save_one(std::string title, std::string proposed_name, Chosen done) override {
            done(all_.take(Shown{true, std::nullopt, std::move(proposed_name), std::move(title), window_}));
        }

    private:
        SimPanels& all_;
        std::string window_;
    };

    std::optional<std::string> take(Shown s) {
        std::lock_guard lk(lock_);
        shown_.push_back(std::move(s));
        if (next_.empty()) return std::nullopt;
        auto p = std::move(next_.front());
        next_.pop_front();
        return p;
    }
    mutable std::mutex lock_;
    std::deque<std::optional<std::string>> next_;
    std::vector<Shown> shown_;
};

}  // namespace mivo::dialog
