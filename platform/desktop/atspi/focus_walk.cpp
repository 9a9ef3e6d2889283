/*
 * Walks the accessibility tree of one process to its focused element, tells whether a process is
 * on the bus, and reads an element into a FocusedElement. find_focus narrows from the desktop
 * through the matching application to its frames and hands each frame to focused_below, which
 * falls back to searched_below when the collection gives no answer. Elements travel as counted
 * references: a function that returns one passes a reference to its caller, and the others are
 * dropped on the way. A bus.arm() that says no ends the work early, so an empty result can also
 * mean that the time ran out.
 */
#include "platform/desktop/atspi/focus_walk.hpp"

#include <vector>

#include "platform/desktop/atspi/atspi_bus.hpp"
#include "platform/desktop/atspi/atspi_calls.hpp"

namespace mivo::desktop {
namespace {

// The most elements one search looks at.
constexpr int kFocusSearchLimit = 5000;

// False also when the element gives no state set, so a "no" here does not prove that the state is
// absent.
bool has_state(AtspiAccessible* a, AtspiStateType state) {
    Unref<AtspiStateSet> set(atspi_accessible_get_state_set(a));
    return set && atspi_state_set_contains(set.p, state);
}

// Asks the frame for its attributes, as assistive tools do. A browser builds the tree of its
// window's contents only once an assistive tool is seen to use it (Chromium keeps its frame
// childless until then, and this question is the one that it takes as use); the next search
// finds the focus in it. Elsewhere one question more.
void wake(AtspiBus& bus, AtspiAccessible* frame) {
    if (!bus.arm()) return;
    GError* error = nullptr;
    GHashTable* attributes = atspi_accessible_get_attributes(frame, &error);
    if (attributes) g_hash_table_unref(attributes);
    failed(error);
}

// A depth-first search of the showing elements below `top` for the focused one, bounded.
AtspiAccessible* searched_below(AtspiBus& bus, AtspiAccessible* top) {
    // Each entry on the stack owns one reference. `top` gets an extra one, because the loop drops
    // what it pops while the caller keeps its own.
    std::vector<AtspiAccessible*> stack{static_cast<AtspiAccessible*>(g_object_ref(top))};
    AtspiAccessible* found = nullptr;
    int visited = 0;
    // The limit counts elements popped and asked for their children, not the children looked at: a
    // top with three showing children has used one visit once all three are checked.
    while (!stack.empty() && !found && visited < kFocusSearchLimit && bus.arm()) {
        Unref<AtspiAccessible> a(stack.back());
        stack.pop_back();
        ++visited;
        GError* error = nullptr;
        const gint n = atspi_accessible_get_child_count(a.p, &error);
        // An element that will not give its child count loses only its own subtree; the rest of
        // the stack is still searched.
        if (failed(error)) continue;
        // Backwards, so that the first child ends up on top of the stack and its subtree is
        // searched before those of its siblings.
        for (gint i = n - 1; i >= 0 && !found; --i) {
            if (!bus.arm()) break;
            AtspiAccessible* child = atspi_accessible_get_child_at_index(a.p, i, &error);
            if (failed(error) || !child || !bus.arm()) {
                if (child) g_object_unref(child);
                continue;
            }
            Unref<AtspiStateSet> states(atspi_accessible_get_state_set(child));
            if (states && atspi_state_set_contains(states.p, ATSPI_STATE_FOCUSED) && !found) {
                // A reference of its own for the caller: the child's first one goes to the stack
                // or is dropped just below.
                found = static_cast<AtspiAccessible*>(g_object_ref(child));
            }
            // Hidden children are tested for the focus but not descended into, which keeps the
            // visits for what is on screen. The stack takes over the child's reference.
            if (states && atspi_state_set_contains(states.p, ATSPI_STATE_SHOWING)) stack.push_back(child);
            else g_object_unref(child);
        }
    }
    // A find, the limit or the time bound can end the loop with entries left, each still owning
    // its reference.
    for (auto* rest : stack) g_object_unref(rest);
    return found;
}

// The focused element below `top`: asked in one call where the application offers its
// collection of elements, else searched for.
AtspiAccessible* focused_below(AtspiBus& bus, AtspiAccessible* top) {
    if (!bus.arm()) return nullptr;
    Unref<AtspiCollection> collection(atspi_accessible_get_collection_iface(top));
    if (collection && bus.arm()) {
        GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
        const AtspiStateType focused = ATSPI_STATE_FOCUSED;
        g_array_append_val(states, focused);
        Unref<AtspiStateSet> set(atspi_state_set_new(states));
        g_array_free(states, TRUE);
        Unref<AtspiMatchRule> rule(atspi_match_rule_new(set.p, ATSPI_Collection_MATCH_ALL, nullptr,
                                                        ATSPI_Collection_MATCH_NONE, nullptr,
                                                        ATSPI_Collection_MATCH_NONE, nullptr,
                                                        ATSPI_Collection_MATCH_NONE, FALSE));
        GError* error = nullptr;
        // One state to match and no other condition, with at most one result wanted.
        GArray* found = rule ? atspi_collection_get_matches(collection.p, rule.p, ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                            1, TRUE, &error)
                             : nullptr;
        // An empty array without an error is a real answer, "nothing focused here", and is
        // returned as null without a search. Only a failed call or no array leads to
        // searched_below.
        const bool asked = !failed(error) && found;
        AtspiAccessible* first = nullptr;
        if (found) {
            for (guint i = 0; i < found->len; ++i) {
                auto* a = g_array_index(found, AtspiAccessible*, i);
                // The result takes its own reference before the array's is dropped; g_array_free
                // frees the array's storage, not the references held in it.
                if (!first && a) first = static_cast<AtspiAccessible*>(g_object_ref(a));
                if (a) g_object_unref(a);
            }
            g_array_free(found, TRUE);
        }
        if (asked) return first;
    }
    return searched_below(bus, top);
}

}  // namespace

// A password field counts as edit like any other entry; callers read its secrecy from the role
// itself.
ElementKind kind_of(AtspiRole role) {
    switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PASSWORD_TEXT:
        return ElementKind::edit;
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
        return ElementKind::document;
    case ATSPI_ROLE_SPIN_BUTTON:
        return ElementKind::spinner;
    default:
        return ElementKind::other;
    }
}

AtspiAccessible* find_focus(AtspiBus& bus, std::uint32_t pid) {
    if (pid == 0) return nullptr;
    Unref<AtspiAccessible> desk(atspi_get_desktop(0));
    if (!desk || !bus.arm()) return nullptr;
    GError* error = nullptr;
    const gint apps = atspi_accessible_get_child_count(desk.p, &error);
    if (failed(error)) return nullptr;
    for (gint i = 0; i < apps; ++i) {
        if (!bus.arm()) return nullptr;
        Unref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desk.p, i, &error));
        if (failed(error) || !app) continue;
        if (!bus.arm()) return nullptr;
        const guint app_pid = atspi_accessible_get_process_id(app.p, &error);
        // The walk goes on past an application that fails or does not match, and also past a
        // matching one without a focus, as one process may appear more than once.
        if (failed(error) || app_pid != pid) continue;
        if (!bus.arm()) return nullptr;
        const gint frames = atspi_accessible_get_child_count(app.p, &error);
        if (failed(error)) continue;
        // The active frames first; then the others (a toolkit that marks no frame active).
        for (const bool active : {true, false}) {
            for (gint f = 0; f < frames; ++f) {
                if (!bus.arm()) return nullptr;
                Unref<AtspiAccessible> frame(atspi_accessible_get_child_at_index(app.p, f, &error));
                if (failed(error) || !frame || !bus.arm()) continue;
                Unref<AtspiStateSet> states(atspi_accessible_get_state_set(frame.p));
                // Splits the frames between the passes: with A active and B not, the first pass
                // searches A and the second B.
                if (!states || atspi_state_set_contains(states.p, ATSPI_STATE_ACTIVE) != active) continue;
                // The frame is tested here because searched_below looks only at the children of
                // what it is given.
                if (atspi_state_set_contains(states.p, ATSPI_STATE_FOCUSED))
                    return static_cast<AtspiAccessible*>(g_object_ref(frame.p));
                if (auto* found = focused_below(bus, frame.p)) return found;
                // Only after the search of an active frame came back empty. The second pass skips
                // active frames, so it is a later find_focus that gains from this.
                if (active) wake(bus, frame.p);
            }
        }
    }
    return nullptr;
}

// A match answers true at once, even after an application that failed; false needs an answer from
// every one. If the applications give 10, an error and 30, then 30 is true and 20 is none.
std::optional<bool> application_on_bus(AtspiBus& bus, std::uint32_t pid) {
    Unref<AtspiAccessible> desk(atspi_get_desktop(0));
    if (!desk || !bus.arm()) return std::nullopt;
    GError* error = nullptr;
    const gint apps = atspi_accessible_get_child_count(desk.p, &error);
    if (failed(error)) return std::nullopt;
    bool unknown = false;
    for (gint i = 0; i < apps; ++i) {
        if (!bus.arm()) return std::nullopt;
        Unref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desk.p, i, &error));
        if (failed(error) || !app || !bus.arm()) {
            unknown = true;
            continue;
        }
        const guint app_pid = atspi_accessible_get_process_id(app.p, &error);
        if (failed(error)) unknown = true;
        else if (app_pid == pid) return true;
    }
    if (unknown) return std::nullopt;
    return false;
}

FocusedElement describe_focused(AtspiBus& bus, AtspiAccessible* a, ElementId id) {
    FocusedElement out;
    out.id = id;
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(a, &error);
    // After a failed call the role's value means nothing, so each use of it below is tied to this
    // flag.
    const bool role_known = !failed(error);
    if (bus.arm()) out.role = take_text(atspi_accessible_get_localized_role_name(a, &error), error).value_or("");
    const bool editable = bus.arm() && has_state(a, ATSPI_STATE_EDITABLE);
    Unref<AtspiText> text(bus.arm() ? atspi_accessible_get_text_iface(a) : nullptr);
    Unref<AtspiEditableText> edit(bus.arm() ? atspi_accessible_get_editable_text_iface(a) : nullptr);
    out.edit = role_known && kind_of(role) == ElementKind::edit;
    // Set only for an element with a text interface; a state set that could not be had counts as
    // not editable, hence read-only.
    if (text) out.value_read_only = !editable;
    out.text_edit = edit && editable;
    // An unknown role leaves this empty rather than false, so that a caller can tell "not a
    // password" from "could not ask".
    if (role_known) out.password = role == ATSPI_ROLE_PASSWORD_TEXT;
    else out.password = std::nullopt;
    out.spinner = role_known && role == ATSPI_ROLE_SPIN_BUTTON;
    return out;
}

}  // namespace mivo::desktop
