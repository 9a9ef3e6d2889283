/*
 * Finds the focused writable text field, checks the elements above it, and then gathers text: the
 * part before the cursor, the whole field with its caret, or the texts of the window around it.
 * All three readings pass through focused_text_field and then ancestor_chain, whose time limit
 * counts from before the field is sought. Element ids are owned handles, so the early returns
 * first release what they still hold. The window walk only borrows the field and its ancestors,
 * and collect_window_texts releases them after it.
 */
#include "dictation/delivery/focus_reading.hpp"

#include <algorithm>
#include <climits>
#include <deque>

#include "dictation/delivery/unicode_text.hpp"

namespace mivo::dictation {
namespace {

using namespace std::chrono_literals;
using desktop::ElementId;
using desktop::ElementKind;

// A character above U+FFFF takes a surrogate pair, so one letter followed by one such character
// counts as 3.
std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    for (char32_t c : to_scalars(text)) n += c > 0xFFFF ? 2 : 1;
    return n;
}

void release_all(desktop::Desktop& desktop, const std::vector<ElementId>& ids) {
    for (ElementId id : ids) desktop.release(id);
}

// The walk's texts and the budget of bytes they share.
class TextSink {
public:
    // The sink writes straight into the caller's vector, which must outlive it.
    TextSink(std::vector<std::string>& texts, std::size_t limit) : texts_(texts), limit_(limit) {}

    std::size_t used() const { return used_; }
    std::size_t room() const { return used_ >= limit_ ? 0 : limit_ - used_; }
    bool full() const { return used_ >= limit_; }

    // A blank text is passed over; a text beyond the room is cut to its longest beginning of whole
    // characters that fits.
    void append(const std::string& text) {
        const auto chars = to_scalars(text);
        // The test also holds for an empty text, so that is dropped too.
        if (std::all_of(chars.begin(), chars.end(), is_space)) return;
        const std::size_t space = room();
        if (space == 0) return;
        std::size_t take = text.size();
        if (take > space) {
            // The byte at `take` is the first one left out; while it is a UTF-8 continuation byte,
            // the cut would split a character. With room for 4 bytes, "abc" plus a two-byte
            // character steps back to 3 and keeps "abc".
            take = space;
            while (take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
            // The first character alone is wider than the room. Nothing is stored and the sink is
            // not full, so a later, narrower text can still fit.
            if (take == 0) return;
        }
        texts_.push_back(text.substr(0, take));
        used_ += take;
    }

private:
    std::vector<std::string>& texts_;
    std::size_t limit_;
    std::size_t used_ = 0;
};

}  // namespace

// An unknown password flag sets neither `skip` nor `password_false`: the walk then takes the
// element's name but does not ask for its content.
ElementClass classify_element(ElementKind kind, std::optional<bool> password) {
    return ElementClass{kind, kind == ElementKind::spinner || password == true, password == false};
}

std::optional<desktop::FocusedElement> focused_text_field(desktop::Desktop& desktop, Clock& clock) {
    std::optional<desktop::FocusedElement> element;
    for (int attempt = 0; attempt < 4 && !element; ++attempt) {
        element = desktop.focused_element();
        // No pause follows the fourth asking, so the pauses add up to 75 ms at most.
        if (!element && attempt < 3) clock.sleep_for(25ms);
    }
    if (!element) return std::nullopt;
    bool passes = false;
    if (element->password == false && !element->spinner) {
        // A known read-only flag decides alone; the edit flags count only when it is unknown. An
        // unknown password flag has already refused the field.
        passes = element->value_read_only ? !*element->value_read_only : (element->edit || element->text_edit);
    }
    if (!passes) {
        desktop.release(element->id);
        return std::nullopt;
    }
    return element;
}

std::optional<std::vector<ElementId>> ancestor_chain(desktop::Desktop& desktop, Clock& clock, ElementId element,
                                                     Nanos start, Nanos limit) {
    std::vector<ElementId> chain;
    auto current = desktop.parent_element(element);
    auto refuse = [&]() -> std::optional<std::vector<ElementId>> {
        release_all(desktop, chain);
        return std::nullopt;
    };
    for (;;) {
        if (!current) return refuse();
        if (current->root) return chain;
        const ElementId id = current->id;
        // This id is not in the chain yet, so `refuse` would not release it.
        if (classify_element(current->kind, current->password).skip || clock.awake() - start >= limit) {
            desktop.release(id);
            return refuse();
        }
        // The parent is asked for while this id is still held, because past the 64 kept ones it is
        // released on the next step.
        auto next = desktop.parent_element(id);
        if (chain.size() < kAncestorKeep) chain.push_back(id);
        else desktop.release(id);
        current = std::move(next);
    }
}

std::optional<ElementId> open_focused_text(desktop::Desktop& desktop, Clock& clock) {
    const Nanos start = clock.awake();
    if (!desktop.accessibility()) return std::nullopt;
    auto field = focused_text_field(desktop, clock);
    if (!field) return std::nullopt;
    auto chain = ancestor_chain(desktop, clock, field->id, start, kFieldReadingTime);
    if (!chain) {
        desktop.release(field->id);
        return std::nullopt;
    }
    // The chain served only as a check here; the field's own id passes to the caller.
    release_all(desktop, *chain);
    return field->id;
}

std::optional<std::string> read_text_before_cursor(desktop::Desktop& desktop, Clock& clock, std::size_t most) {
    desktop::QuestionBudget budget(desktop, kFieldReadingTime, kFieldReadingTime);
    auto field = open_focused_text(desktop, clock);
    if (!field) return std::nullopt;
    auto before = desktop.text_before_selection(*field, std::min<std::size_t>(most, INT_MAX));
    desktop.release(*field);
    if (!before) return std::nullopt;
    // The application may count characters otherwise than in UTF-16 units.
    return utf16_tail_text(*before, utf16_length(*before), most);
}

std::optional<FocusContext> read_focus_context(desktop::Desktop& desktop, Clock& clock) {
    desktop::QuestionBudget budget(desktop, kFieldReadingTime, kFieldReadingTime);
    auto field = open_focused_text(desktop, clock);
    if (!field) return std::nullopt;
    auto read = desktop.field_text(*field);
    desktop.release(*field);
    // A field that gives its text but no caret counts as unread.
    if (!read || !read->caret) return std::nullopt;
    return FocusContext{std::move(read->text), *read->caret};
}

WindowTexts walk_window_texts(desktop::Desktop& desktop, Clock& clock, ElementId focused,
                              const std::vector<ElementId>& ancestors, Nanos start, const WindowLimits& limits) {
    WindowTexts out;
    TextSink sink(out.texts, limits.bytes);
    std::deque<ElementId> queue{focused};
    ElementId previous = focused;
    auto time_up = [&] { return clock.awake() - start >= limits.time; };
    // The focused element and the ancestors are borrowed; every other id was handed to the walk.
    auto drop = [&](ElementId id) {
        if (id != focused) desktop.release(id);
    };
    auto drop_queue = [&] {
        for (ElementId id : queue) drop(id);
        queue.clear();
    };
    // Stops at zero, since the unsigned subtraction would wrap once the count passes the limit.
    auto room_for_children = [&](std::size_t taken) {
        return limits.nodes > taken ? limits.nodes - taken : std::size_t{0};
    };

    for (std::size_t next_ancestor = 0;;) {
        while (!queue.empty()) {
            const ElementId e = queue.front();
            queue.pop_front();
            if (time_up() || out.nodes >= limits.nodes || sink.full()) {
                out.cut = true;
                drop(e);
                drop_queue();
                return out;
            }
            ++out.nodes;
            // Visited and queued elements both use up the node budget: with a limit of 4000, 10
            // visited and 90 queued, at most 3900 children are asked for.
            auto node = desktop.read_element(e, room_for_children(out.nodes + queue.size()));
            if (!node) {
                drop(e);
                continue;
            }
            const auto cls = classify_element(node->kind, node->password);
            if (cls.skip) {
                release_all(desktop, node->children);
                drop(e);
                continue;
            }
            std::optional<std::string> content;
            bool from_text = false;
            if (cls.password_false && (cls.kind == ElementKind::document || cls.kind == ElementKind::edit)) {
                // The room is measured before the name is added, so `append` may still shorten
                // this content.
                content = desktop.text_content(e, std::min<std::size_t>(sink.room(), INT_MAX));
                from_text = content.has_value();
                if (!content) content = desktop.value_content(e);
            }
            sink.append(node->name);
            if (content) sink.append(*content);
            // Children are walked unless the text interface gave the content; a content from
            // `value_content` does not stop the descent.
            if (from_text) release_all(desktop, node->children);
            else queue.insert(queue.end(), node->children.begin(), node->children.end());
            drop(e);
        }

        // The queue is empty here, so the subtree below the last ancestor taken is finished.
        if (next_ancestor == ancestors.size()) return out;
        const ElementId a = ancestors[next_ancestor++];
        ++out.nodes;
        if (time_up() || sink.full()) {
            out.cut = true;
            return out;
        }
        // One more than the room, because the child the walk came from is among the children and
        // takes no place in the queue. With a limit of 4000 and 40 counted, 3961 are asked for and
        // 3960 can be queued.
        auto node = desktop.read_element(a, room_for_children(out.nodes) + 1);
        // An unreadable ancestor ends the climb and keeps the texts so far, whereas an unreadable
        // element in the queue is merely passed over.
        if (!node) return out;
        if (classify_element(node->kind, node->password).skip) {
            release_all(desktop, node->children);
            return out;
        }
        sink.append(node->name);
        for (std::size_t i = 0; i < node->children.size(); ++i) {
            const ElementId child = node->children[i];
            if (time_up() || queue.size() + out.nodes >= limits.nodes) {
                out.cut = true;
                // The children already queued stay there, and the loop above visits or releases
                // them.
                for (std::size_t k = i; k < node->children.size(); ++k) desktop.release(node->children[k]);
                break;
            }
            // Only a definite match is left out; when the desktop cannot tell, the child is queued
            // and may be walked twice.
            if (desktop.same_element(child, previous) == true) desktop.release(child);  // walked already
            else queue.push_back(child);
        }
        // The next ancestor will list this one among its children, and its subtree must not be
        // walked again.
        previous = a;
    }
}

std::optional<WindowTexts> collect_window_texts(desktop::Desktop& desktop, Clock& clock, const WindowLimits& limits) {
    const Nanos start = clock.awake();
    // Rounded up, so a limit below one millisecond does not become a budget of zero.
    desktop::QuestionBudget budget(desktop, std::chrono::ceil<std::chrono::milliseconds>(limits.time), kWindowCallTime);
    if (!desktop.accessibility()) return std::nullopt;
    auto field = focused_text_field(desktop, clock);
    if (!field) return std::nullopt;
    auto chain = ancestor_chain(desktop, clock, field->id, start, limits.time);
    if (!chain) {
        desktop.release(field->id);
        return std::nullopt;
    }
    auto texts = walk_window_texts(desktop, clock, field->id, *chain, start, limits);
    release_all(desktop, *chain);
    desktop.release(field->id);
    return texts;
}

}  // namespace mivo::dictation
