#include "platform/desktop/sim/sim_desktop.hpp"

#include <algorithm>

namespace mivo::desktop {

// ---- desktop ----

void SimDesktop::set_foreground(std::optional<WindowId> window) {
    std::lock_guard g(m_);
    foreground_ = window;
}
void SimDesktop::add_window(WindowId id, Window window) {
    std::lock_guard g(m_);
    windows_[id] = window;
}
void SimDesktop::add_process(std::uint32_t pid, Process process) {
    std::lock_guard g(m_);
    processes_[pid] = std::move(process);
}
void SimDesktop::set_window_answers(WindowId id, bool answers) {
    std::lock_guard g(m_);
    windows_[id].answers = answers;
}
void SimDesktop::set_thread_focus(WindowId id, std::optional<ThreadFocus> focus) {
    std::lock_guard g(m_);
    windows_[id].focus = focus;
}
void SimDesktop::set_self_elevated(bool elevated) {
    std::lock_guard g(m_);
    self_elevated_ = elevated;
}
void SimDesktop::set_accessibility(Status status) {
    std::lock_guard g(m_);
    accessibility_ = std::move(status);
}
void SimDesktop::set_focused_element(std::optional<FocusedElement> element, int silent_asks) {
    std::lock_guard g(m_);
    element_ = std::move(element);
    silent_asks_ = silent_asks;
}
void SimDesktop::set_field(std::function<std::optional<FieldText>(int reading)> field) {
    std::lock_guard g(m_);
    field_ = std::move(field);
    readings_ = 0;
}
std::optional<FieldText> SimDesktop::focused_text() {
    count("focused_text");
    std::function<std::optional<FieldText>(int)> field;
    int reading;
    {
        std::lock_guard g(m_);
        field = field_;
        reading = readings_++;
    }
    if (!field) return std::nullopt;
    return field(reading);
}
void SimDesktop::set_cost(std::chrono::nanoseconds per_call) {
    std::lock_guard g(m_);
    cost_ = per_call;
}
int SimDesktop::calls(const std::string& operation) const {
    std::lock_guard g(m_);
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
}

void SimDesktop::count(const std::string& operation) {
    std::chrono::nanoseconds cost;
    {
        std::lock_guard g(m_);
        ++calls_[operation];
        cost = cost_;
    }
    if (clock_ && cost > std::chrono::nanoseconds::zero()) clock_->sleep_for(cost);
}

std::optional<WindowId> SimDesktop::foreground_window() {
    count("foreground_window");
    std::lock_guard g(m_);
    return foreground_;
}
std::uint32_t SimDesktop::window_process(WindowId window) {
    count("window_process");
    std::lock_guard g(m_);
    auto it = windows_.find(window);
    return it == windows_.end() ? 0 : it->second.pid;
}
std::optional<std::string> SimDesktop::process_image(std::uint32_t pid) {
    count("process_image");
    std::lock_guard g(m_);
    auto it = processes_.find(pid);
    return it == processes_.end() ? std::nullopt : it->second.image;
}
std::optional<bool> SimDesktop::process_elevated(std::uint32_t pid) {
    count("process_elevated");
    std::lock_guard g(m_);
    auto it = processes_.find(pid);
    return it == processes_.end() ? std::nullopt : it->second.elevated;
}
bool SimDesktop::self_elevated() {
    count("self_elevated");
    std::lock_guard g(m_);
    return self_elevated_;
}
std::optional<ThreadFocus> SimDesktop::thread_focus(WindowId window) {
    count("thread_focus");
    std::lock_guard g(m_);
    auto it = windows_.find(window);
    return it == windows_.end() ? std::nullopt : it->second.focus;
}
Status SimDesktop::accessibility() {
    count("accessibility");
    std::lock_guard g(m_);
    return accessibility_;
}
std::optional<FocusedElement> SimDesktop::focused_element() {
    count("focused_element");
    std::lock_guard g(m_);
    if (silent_asks_ > 0) {
        --silent_asks_;
        return std::nullopt;
    }
    return element_;
}
std::optional<bool> SimDesktop::same_element(ElementId a, ElementId b) {
    count("same_element");
    return a == b;
}
bool SimDesktop::window_answers(WindowId window, std::chrono::milliseconds limit) {
    count("window_answers");
    bool answers;
    {
        std::lock_guard g(m_);
        auto it = windows_.find(window);
        answers = it != windows_.end() && it->second.answers;
    }
    // A window that does not answer keeps the asker waiting for the whole limit.
    if (!answers && clock_) clock_->sleep_for(limit);
    return answers;
}

// ---- clipboard ----

void SimClipboard::fail_opens(int attempts) {
    std::lock_guard g(m_);
    failing_opens_ = attempts;
}
void SimClipboard::fail_set(std::string format) {
    std::lock_guard g(m_);
    failing_sets_.push_back(std::move(format));
}
void SimClipboard::fail_private_mark(bool fail) {
    std::lock_guard g(m_);
    fail_mark_ = fail;
}
void SimClipboard::set_content(std::vector<ClipFormat> formats) {
    std::function<void(const std::vector<ClipFormat>&)> observer;
    {
        std::lock_guard g(m_);
        content_ = std::move(formats);
        private_ = false;
        ++sequence_;
        observer = observer_;
    }
    if (observer) observer(content());
}
std::vector<ClipFormat> SimClipboard::content() const {
    std::lock_guard g(m_);
    return content_;
}
bool SimClipboard::marked_private() const {
    std::lock_guard g(m_);
    return private_;
}
bool SimClipboard::is_open() const {
    std::lock_guard g(m_);
    return open_;
}
int SimClipboard::opens() const {
    std::lock_guard g(m_);
    return opens_;
}
void SimClipboard::observe(std::function<void(const std::vector<ClipFormat>&)> observer) {
    std::lock_guard g(m_);
    observer_ = std::move(observer);
}

bool SimClipboard::try_open() {
    std::lock_guard g(m_);
    ++opens_;
    if (failing_opens_ > 0) {
        --failing_opens_;
        return false;
    }
    if (open_) return false;
    open_ = true;
    changed_ = false;
    return true;
}
void SimClipboard::close() {
    std::function<void(const std::vector<ClipFormat>&)> observer;
    std::vector<ClipFormat> seen;
    {
        std::lock_guard g(m_);
        open_ = false;
        if (changed_ && !private_ && observer_) {
            observer = observer_;
            seen = content_;
        }
        changed_ = false;
    }
    if (observer) observer(seen);
}
std::uint32_t SimClipboard::sequence() {
    std::lock_guard g(m_);
    return sequence_;
}
std::vector<ClipFormat> SimClipboard::formats() {
    std::lock_guard g(m_);
    if (!open_) return {};
    return content_;
}
void SimClipboard::empty() {
    std::lock_guard g(m_);
    if (!open_) return;
    content_.clear();
    private_ = false;
    changed_ = true;
    ++sequence_;
}
bool SimClipboard::set(const ClipFormat& format) {
    std::lock_guard g(m_);
    if (!open_ || std::find(failing_sets_.begin(), failing_sets_.end(), format.name) != failing_sets_.end())
        return false;
    content_.push_back(format);
    changed_ = true;
    ++sequence_;
    return true;
}
bool SimClipboard::mark_private() {
    std::lock_guard g(m_);
    if (!open_ || fail_mark_) return false;
    private_ = true;
    return true;
}

// ---- keys ----

void SimKeys::hold_modifier(int askings) {
    std::lock_guard g(m_);
    held_ = askings;
}
void SimKeys::limit(std::optional<std::size_t> sent) {
    std::lock_guard g(m_);
    limit_ = sent;
}
void SimKeys::on_send(std::function<void(const std::vector<KeyEvent>&)> reaction) {
    std::lock_guard g(m_);
    reaction_ = std::move(reaction);
}
std::vector<KeyEvent> SimKeys::sent() const {
    std::lock_guard g(m_);
    return sent_;
}
int SimKeys::askings() const {
    std::lock_guard g(m_);
    return askings_;
}
bool SimKeys::modifier_held() {
    std::lock_guard g(m_);
    ++askings_;
    if (held_ > 0) {
        --held_;
        return true;
    }
    return false;
}
std::size_t SimKeys::send(const std::vector<KeyEvent>& events) {
    std::function<void(const std::vector<KeyEvent>&)> reaction;
    std::vector<KeyEvent> through;
    {
        std::lock_guard g(m_);
        std::size_t n = limit_ ? std::min(*limit_, events.size()) : events.size();
        through.assign(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
        sent_.insert(sent_.end(), through.begin(), through.end());
        reaction = reaction_;
    }
    if (reaction) reaction(through);
    return through.size();
}

}  // namespace mivo::desktop
