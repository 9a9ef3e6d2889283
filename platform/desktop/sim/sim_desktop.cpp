/*
 * Plays a desktop, a clipboard and a keyboard in memory: setters script the state, the query
 * methods answer from it, and counters record what was asked. Each object guards its state with
 * its own lock. Scripts, observers and reactions are copied under that lock and run after it is
 * released, so they may call back into the same object. Desktop queries that go through count()
 * can also use up time on the clock, again outside the lock. Element references handed out are
 * tallied in held_ until release() takes them back.
 */
#include "platform/desktop/sim/sim_desktop.hpp"

#include <algorithm>

#include "core/json/utf8.hpp"

namespace mivo::desktop {
namespace {

// The Unicode scalar values of UTF-8 text; an ill-formed byte counts as one U+FFFD.
std::u32string decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3. A
        // continuation byte such as 0xA9 fits no case and gives 0, which makes `ok` false below.
        const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
        // The length is checked against the end of the text before the loop reads on, so a
        // sequence cut off at the end is ill-formed rather than read past.
        bool ok = n > 0 && i + static_cast<std::size_t>(n) <= s.size();
        for (int k = 1; ok && k < n; ++k) {
            const auto t = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            ok = (t & 0xC0) == 0x80;
            // Each continuation byte adds six bits: for C3 A9, c starts as 0x03 and becomes (0x03
            // << 6) | 0x29 = 0xE9.
            c = (c << 6) | (t & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            // Only the bad lead byte is skipped, so what follows is tried afresh: E2 41 gives
            // U+FFFD and then "A".
            ++i;
            continue;
        }
        out.push_back(c);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::string encode(std::u32string_view chars) {
    std::string out;
    for (char32_t c : chars) json::append_utf8(out, c);
    return out;
}

// Characters above U+FFFF take a surrogate pair in UTF-16.
std::size_t units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// The characters of `chars` that fill at most `limit` UTF-16 units from the start.
std::size_t chars_within_units(const std::u32string& chars, std::size_t limit) {
    // A pair is never split: for "a" followed by U+1F600 and a limit of 2, "a" uses 1 unit, the
    // next would make 3, and the result is 1 character.
    std::size_t n = 0, used = 0;
    while (n < chars.size() && used + units(chars[n]) <= limit) used += units(chars[n++]);
    return n;
}

}  // namespace

// ---- desktop ----

void SimDesktop::set_foreground(std::optional<WindowId> window) {
    std::lock_guard g(m_);
    // Counts real changes only; setting the window that is already in front leaves the number as
    // it was.
    if (foreground_ != window) ++front_changes_;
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
    // An id not yet added gets a default window here, and from then on counts as known to the
    // other queries.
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
// The next `silent_asks` calls of focused_element() answer none before `element` is given out.
void SimDesktop::set_focused_element(std::optional<FocusedElement> element, int silent_asks) {
    std::lock_guard g(m_);
    element_ = std::move(element);
    silent_asks_ = silent_asks;
}
void SimDesktop::set_field(std::function<std::optional<FieldText>(int reading)> field) {
    std::lock_guard g(m_);
    field_ = std::move(field);
    // A new script starts again at reading 0.
    readings_ = 0;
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

// A cost set here replaces the general one for this operation, even when it is zero: with 5 ms in
// general and 0 here, the operation is free.
void SimDesktop::set_cost(const std::string& operation, std::chrono::nanoseconds per_call) {
    std::lock_guard g(m_);
    costs_[operation] = per_call;
}
void SimDesktop::add_element(ElementId id, Element element) {
    std::lock_guard g(m_);
    auto old = elements_.find(id);
    // Adding a known id again updates it. Under the same parent it keeps its place among the
    // children; under another it leaves the old list and goes to the end of the new one.
    if (old != elements_.end() && old->second.parent != element.parent) std::erase(children_[old->second.parent], id);
    if (old == elements_.end() || old->second.parent != element.parent) children_[element.parent].push_back(id);
    // Has to come last: the lines above still need the old parent and the new element's parent.
    elements_[id] = std::move(element);
}
// Element 0 makes the operation fail for every element. Entries add up, so several elements can
// fail the same operation.
void SimDesktop::fail(const std::string& operation, ElementId element) {
    std::lock_guard g(m_);
    failing_[operation].push_back(element);
}
// The references given out by parent_element, read_element and focused_element, less the calls of
// release(). A caller that gave everything back leaves 0.
long SimDesktop::held() const {
    std::lock_guard g(m_);
    return held_;
}

void SimDesktop::count(const std::string& operation) {
    std::chrono::nanoseconds cost;
    {
        std::lock_guard g(m_);
        ++calls_[operation];
        auto it = costs_.find(operation);
        cost = it == costs_.end() ? cost_ : it->second;
    }
    // Sleeps after the lock is released, so other threads can use the desktop while this call
    // takes its time. Without a clock a call costs nothing.
    if (clock_ && cost > std::chrono::nanoseconds::zero()) clock_->sleep_for(cost);
}

bool SimDesktop::failing(const std::string& operation, ElementId element) {
    // A call that is going to fail is counted and costs time like one that succeeds. count() takes
    // the lock itself, so it must run before the guard below.
    count(operation);
    std::lock_guard g(m_);
    auto it = failing_.find(operation);
    if (it == failing_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](ElementId e) { return e == 0 || e == element; });
}

// The caller holds m_. An element without text gives none, just as an unknown one does.
std::optional<FieldText> SimDesktop::field_locked(ElementId field) {
    auto it = elements_.find(field);
    if (it != elements_.end()) {
        if (!it->second.text) return std::nullopt;
        return FieldText{*it->second.text, it->second.selection};
    }
    return std::nullopt;
}

std::optional<FieldText> SimDesktop::read_field(ElementId field) {
    std::unique_lock g(m_);
    auto it = elements_.find(field);
    // An added element wins over the script, even when it has no text; the script answers only for
    // ids that were never added.
    if (it == elements_.end() && field_) {
        // The script may ask the desktop itself; it runs without the lock.
        auto script = field_;
        // The number is taken under the lock, so two readings at the same time get different ones.
        const int reading = readings_++;
        g.unlock();
        return script(reading);
    }
    return field_locked(field);
}

std::optional<FieldText> SimDesktop::field_text(ElementId field) {
    if (failing("field_text", field)) return std::nullopt;
    return read_field(field);
}

std::optional<std::string> SimDesktop::text_before_selection(ElementId field, std::size_t count) {
    if (failing("text_before_selection", field)) return std::nullopt;
    const std::optional<FieldText> read = read_field(field);
    if (!read || !read->caret) return std::nullopt;
    // The application counts characters, not UTF-16 units.
    const std::u32string chars = decode(read->text);
    // The caret is in UTF-16 units and `count` in characters, so the caret is turned into a
    // character index first. For "a", U+1F600, "b" with the caret at 3, `end` is 2; a count of 1
    // then gives `start` 1 and returns U+1F600 alone.
    const std::size_t end = chars_within_units(chars, *read->caret);
    // Asking for more than there is starts at 0; the plain subtraction would wrap around, as both
    // are unsigned.
    const std::size_t start = end > count ? end - count : 0;
    return encode(std::u32string_view(chars).substr(start, end - start));
}

std::optional<ParentElement> SimDesktop::parent_element(ElementId element) {
    if (failing("parent_element", element)) return std::nullopt;
    std::lock_guard g(m_);
    auto it = elements_.find(element);
    const ElementId parent = it == elements_.end() ? 0 : it->second.parent;
    // An element with parent 0 and one that was never added get the same answer, with id 0. No
    // reference goes with it, so there is nothing to release.
    if (parent == 0) return ParentElement{0, true, ElementKind::other, std::nullopt};
    // Counted before the lookup, because a parent id that was never added itself is handed out too
    // and has to be released as well.
    ++held_;
    auto p = elements_.find(parent);
    if (p == elements_.end()) return ParentElement{parent, false, ElementKind::other, false};
    return ParentElement{parent, false, p->second.kind, p->second.password};
}

std::optional<ElementNode> SimDesktop::read_element(ElementId element, std::size_t child_limit) {
    if (failing("read_element", element)) return std::nullopt;
    std::lock_guard g(m_);
    auto it = elements_.find(element);
    if (it == elements_.end()) return std::nullopt;
    ElementNode node{element, it->second.name, it->second.kind, it->second.password, {}};
    auto kids = children_.find(element);
    if (kids != children_.end()) {
        const std::size_t n = std::min(child_limit, kids->second.size());
        node.children.assign(kids->second.begin(), kids->second.begin() + static_cast<std::ptrdiff_t>(n));
        // Each child handed out is one reference, so only those within child_limit count. With 5
        // children and a limit of 3, held_ goes up by 3; the element itself adds nothing.
        held_ += static_cast<long>(n);
    }
    return node;
}

std::optional<std::string> SimDesktop::text_content(ElementId element, std::size_t max_units) {
    if (failing("text_content", element)) return std::nullopt;
    std::lock_guard g(m_);
    auto it = elements_.find(element);
    if (it == elements_.end() || !it->second.text) return std::nullopt;
    // Goes through characters so that the cut falls between two of them. Ill-formed bytes in the
    // stored text therefore come back as U+FFFD.
    const std::u32string chars = decode(*it->second.text);
    return encode(std::u32string_view(chars).substr(0, chars_within_units(chars, max_units)));
}

std::optional<std::string> SimDesktop::value_content(ElementId element) {
    if (failing("value_content", element)) return std::nullopt;
    std::lock_guard g(m_);
    auto it = elements_.find(element);
    if (it == elements_.end()) return std::nullopt;
    return it->second.value;
}

// The id is not looked at: held_ is one total for all elements, so releasing one reference twice
// leaves it one too low.
void SimDesktop::release(ElementId) {
    std::lock_guard g(m_);
    --held_;
}

std::optional<WindowId> SimDesktop::foreground_window() {
    count("foreground_window");
    std::lock_guard g(m_);
    return foreground_;
}
// Does not go through count(), so asking takes no time and does not show in calls().
// window_client() is the same.
std::optional<std::uint64_t> SimDesktop::front_changes() {
    std::lock_guard g(m_);
    return front_changes_;
}
std::uint32_t SimDesktop::window_process(WindowId window) {
    count("window_process");
    std::lock_guard g(m_);
    auto it = windows_.find(window);
    return it == windows_.end() ? 0 : it->second.pid;
}
void SimDesktop::set_offers_accessibility(std::uint32_t pid, std::optional<bool> offers) {
    std::lock_guard g(m_);
    offers_[pid] = offers;
}
std::optional<bool> SimDesktop::offers_accessibility(std::uint32_t pid) {
    count("offers_accessibility");
    std::lock_guard g(m_);
    auto it = offers_.find(pid);
    // A process never set and one set to nullopt give the same answer: not known.
    return it == offers_.end() ? std::nullopt : it->second;
}
void SimDesktop::set_window_class(WindowId id, std::optional<std::string> name) {
    std::lock_guard g(m_);
    if (name) classes_[id] = std::move(*name);
    else classes_.erase(id);
}
std::optional<std::string> SimDesktop::window_class(WindowId window) {
    count("window_class");
    std::lock_guard g(m_);
    auto it = classes_.find(window);
    if (it == classes_.end()) return std::nullopt;
    return it->second;
}
void SimDesktop::set_window_client(WindowId id, std::optional<ClientId> client) {
    std::lock_guard g(m_);
    if (client) clients_[id] = *client;
    else clients_.erase(id);
}
std::optional<ClientId> SimDesktop::window_client(WindowId window) {
    std::lock_guard g(m_);
    auto it = clients_.find(window);
    if (it == clients_.end()) return std::nullopt;
    return it->second;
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
    // A silent ask uses up one of the scripted number and hands out no reference.
    if (silent_asks_ > 0) {
        --silent_asks_;
        return std::nullopt;
    }
    if (element_) ++held_;
    return element_;
}
std::optional<bool> SimDesktop::same_element(ElementId a, ElementId b) {
    count("same_element");
    return a == b;
}
std::optional<bool> SimDesktop::element_focused(ElementId element) {
    if (failing("element_focused", element)) return std::nullopt;
    std::lock_guard g(m_);
    // Compares with the scripted element directly, so silent asks do not matter here. With no
    // element in focus the answer is false; none is kept for a scripted failure.
    return element_ && element_->id == element;
}
bool SimDesktop::window_answers(WindowId window, std::chrono::milliseconds limit) {
    count("window_answers");
    bool answers;
    {
        std::lock_guard g(m_);
        auto it = windows_.find(window);
        // An unknown window counts as one that does not answer, so asking about it also takes the
        // whole limit.
        answers = it != windows_.end() && it->second.answers;
    }
    // A window that does not answer keeps the asker waiting for the whole limit.
    if (!answers && clock_) clock_->sleep_for(limit);
    return answers;
}

// ---- clipboard ----

void SimClipboard::set_content(std::vector<Offered> formats) {
    std::function<void(const std::vector<ClipFormat>&)> observer;
    std::vector<ClipFormat> seen;
    {
        std::lock_guard g(m_);
        content_ = std::move(formats);
        private_ = false;
        // Every change of content moves the number, which is how give_back() notices that
        // something else was copied since.
        ++sequence_;
        observer = observer_;
        // Taken under the same lock as the change, so the observer sees exactly this content even
        // if another change follows before it runs.
        seen = plain();
    }
    if (observer) observer(seen);
}
// The next `puts` placements fail. put() and give_back() draw on the same number, since both go
// through place().
void SimClipboard::fail_puts(int puts) {
    std::lock_guard g(m_);
    failing_puts_ = puts;
}
void SimClipboard::fail_reads(bool fail) {
    std::lock_guard g(m_);
    failing_reads_ = fail;
}
std::vector<SimClipboard::Offered> SimClipboard::holds() const {
    std::lock_guard g(m_);
    return content_;
}
bool SimClipboard::marked_private() const {
    std::lock_guard g(m_);
    return private_;
}
// Counts content(), put() and give_back(), including those that fail. Reading the sequence or
// handing over to the manager is no use.
int SimClipboard::uses() const {
    std::lock_guard g(m_);
    return uses_;
}
void SimClipboard::observe(std::function<void(const std::vector<ClipFormat>&)> observer) {
    std::lock_guard g(m_);
    observer_ = std::move(observer);
}
void SimClipboard::run_manager() {
    std::lock_guard g(m_);
    manager_ = true;
}
std::optional<std::vector<ClipFormat>> SimClipboard::manager_saved() const {
    std::lock_guard g(m_);
    return manager_saved_;
}
int SimClipboard::hand_offs() const {
    std::lock_guard g(m_);
    return hand_offs_;
}
// Plays another program pasting the text. The bytes are taken before the watcher is told, so a
// watcher that changes the clipboard does not alter what this paste returns. Without plain text
// the watcher hears nothing.
std::optional<std::string> SimClipboard::ask(WindowId requestor, std::string into) {
    std::optional<std::string> bytes;
    std::function<void(const ClipRequest&)> asked;
    {
        std::lock_guard g(m_);
        for (const auto& f : content_)
            if (f.name == kTextFormat && f.plain_data) bytes = f.bytes;
        if (bytes) asked = asked_;
    }
    if (asked) asked(ClipRequest{requestor, ClipAsk::content, std::move(into)});
    return bytes;
}
void SimClipboard::ask_formats(WindowId requestor, std::string into) {
    std::function<void(const ClipRequest&)> asked;
    {
        std::lock_guard g(m_);
        // Any content at all is enough here, even without text or plain data; only an empty
        // clipboard keeps the watcher from being told.
        if (!content_.empty()) asked = asked_;
    }
    if (asked) asked(ClipRequest{requestor, ClipAsk::formats, std::move(into)});
}
bool SimClipboard::watch_requests(std::function<void(const ClipRequest&)> asked) {
    std::lock_guard g(m_);
    asked_ = std::move(asked);
    return true;
}

// The caller holds m_.
std::vector<ClipFormat> SimClipboard::plain() const {
    std::vector<ClipFormat> out;
    for (const auto& f : content_)
        if (f.plain_data) out.push_back({f.name, f.bytes});
    return out;
}
// The caller holds m_, so the observer is not called here but passed out through `tell`, to be run
// once the lock is released. `tell` stays empty when the placement fails or the content is secret,
// and then nobody is told.
ClipResult<std::uint32_t> SimClipboard::place(const std::vector<ClipFormat>& formats, bool secret,
                                              std::function<void(const std::vector<ClipFormat>&)>& tell) {
    if (failing_puts_ > 0) {
        // A failed placement returns before anything is touched: the old content, its private mark
        // and the sequence stay.
        --failing_puts_;
        return clip_fail(ClipFailure::Kind::taken);
    }
    content_.clear();
    for (const auto& f : formats) content_.push_back({f.name, f.bytes, true});
    private_ = secret;
    ++sequence_;
    if (!secret) tell = observer_;
    return sequence_;
}

std::uint32_t SimClipboard::sequence() {
    std::lock_guard g(m_);
    return sequence_;
}
ClipResult<std::vector<ClipFormat>> SimClipboard::content(std::size_t limit) {
    std::lock_guard g(m_);
    ++uses_;
    if (failing_reads_)
        return clip_fail(ClipFailure::Kind::unanswered);
    return within_limit(plain(), limit);
}
ClipResult<std::uint32_t> SimClipboard::put(const std::vector<ClipFormat>& formats, bool secret) {
    std::function<void(const std::vector<ClipFormat>&)> tell;
    ClipResult<std::uint32_t> placed;
    {
        std::lock_guard g(m_);
        ++uses_;
        placed = place(formats, secret, tell);
    }
    if (tell) tell(formats);
    return placed;
}
ClipStatus SimClipboard::give_back(std::uint32_t sequence, const std::vector<ClipFormat>& formats) {
    std::function<void(const std::vector<ClipFormat>&)> tell;
    ClipResult<std::uint32_t> placed;
    {
        std::lock_guard g(m_);
        ++uses_;
        // Checked under the same lock that place() runs in, so no copy can slip in between. If
        // put() returned 7 and something else was copied since, the sequence is 8 and the newer
        // content stays. A give-back that succeeds moves the number too, so a second one with 7 is
        // refused.
        if (sequence != sequence_)
            return clip_fail(ClipFailure::Kind::changed);
        placed = place(formats, false, tell);
    }
    if (tell) tell(formats);
    if (!placed) return std::unexpected(placed.error());
    return {};
}
bool SimClipboard::hand_to_manager() {
    std::lock_guard g(m_);
    ++hand_offs_;
    // The attempt is counted before this check. Private content is never saved, and a refusal
    // leaves what the manager saved earlier in place.
    if (!manager_ || private_) return false;
    manager_saved_ = plain();
    return true;
}

// ---- keys ----

void SimKeys::hold_modifier(int askings) {
    // The number of askings still to be answered with true: after hold_modifier(2),
    // modifier_held() says true, true, then false.
    std::lock_guard g(m_);
    held_ = askings;
}
// Applies to each send() on its own, not to the total; nullopt lifts it.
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
        // Events past the limit are dropped, not kept for later: with a limit of 3, sending 4
        // records 3 and returns 3, which tells the caller that one did not get through.
        std::size_t n = limit_ ? std::min(*limit_, events.size()) : events.size();
        through.assign(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
        sent_.insert(sent_.end(), through.begin(), through.end());
        reaction = reaction_;
    }
    // Gets only the events that got through, and is called even when there were none.
    if (reaction) reaction(through);
    return through.size();
}

}  // namespace mivo::desktop
