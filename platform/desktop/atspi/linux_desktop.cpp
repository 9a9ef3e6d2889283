#include "platform/desktop/atspi/linux_desktop.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/desktop/atspi/x11_window_facts.hpp"

namespace mivo::desktop {
namespace {

// ---- small helpers ----

template <typename T>
struct Unref {
    T* p = nullptr;
    explicit Unref(T* o) : p(o) {}
    ~Unref() {
        if (p) g_object_unref(p);
    }
    Unref(const Unref&) = delete;
    Unref& operator=(const Unref&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Clears a GError and tells whether there was one.
bool failed(GError*& error) {
    if (!error) return false;
    g_error_free(error);
    error = nullptr;
    return true;
}

std::optional<std::string> take_text(gchar* s, GError*& error) {
    if (failed(error) || !s) {
        g_free(s);
        return std::nullopt;
    }
    std::string out(s);
    g_free(s);
    return out;
}

// The UTF-16 length of the first `chars` characters of UTF-8 text (all of it when shorter).
std::size_t utf16_units_of_chars(std::string_view text, std::size_t chars) {
    std::size_t units = 0, seen = 0;
    for (std::size_t i = 0; i < text.size() && seen < chars;) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
        units += n == 4 ? 2 : 1;
        i += n;
        ++seen;
    }
    return units;
}

// The longest beginning of whole characters of UTF-8 text that fills at most `limit` UTF-16 units.
std::string cut_to_units(std::string text, std::size_t limit) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
        const std::size_t u = n == 4 ? 2 : 1;
        if (units + u > limit) {
            text.resize(i);
            break;
        }
        units += u;
        i += n;
    }
    return text;
}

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

bool has_state(AtspiAccessible* a, AtspiStateType state) {
    Unref<AtspiStateSet> set(atspi_accessible_get_state_set(a));
    return set && atspi_state_set_contains(set.p, state);
}

// Without a bound, a call across the bus waits this long at most.
constexpr std::chrono::milliseconds kUnboundCall{500};

// The bound of the calling thread's questions (QuestionBudget).
thread_local std::optional<QuestionBound> t_bound;

// ---- the desktop ----

class LinuxDesktop final : public Desktop {
public:
    explicit LinuxDesktop(std::unique_ptr<X11WindowFacts> x) : x_(std::move(x)) {}
    ~LinuxDesktop() override {
        std::lock_guard g(m_);
        for (auto& [id, held] : held_) g_object_unref(held.object);
        held_.clear();
    }

    std::optional<QuestionBound> bound_questions(std::optional<QuestionBound> bound) override {
        auto previous = t_bound;
        t_bound = bound;
        return previous;
    }

    std::optional<WindowId> foreground_window() override {
        std::lock_guard g(m_);
        return x_->active_window();
    }
    std::uint32_t window_process(WindowId window) override {
        std::lock_guard g(m_);
        return x_->window_process(static_cast<std::uint32_t>(window));
    }
    std::optional<std::string> window_class(WindowId window) override {
        std::lock_guard g(m_);
        return x_->window_class(static_cast<std::uint32_t>(window));
    }
    // The client of the window's id, worked out from the server's set-up alone: no lock, no call.
    std::optional<ClientId> window_client(WindowId window) override {
        return x_->window_client(static_cast<std::uint32_t>(window));
    }
    std::optional<std::string> process_image(std::uint32_t pid) override {
        if (pid == 0) return std::nullopt;
        std::string link = "/proc/" + std::to_string(pid) + "/exe";
        std::string buf(4096, '\0');
        const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    std::optional<bool> process_elevated(std::uint32_t pid) override {
        // X11 sets no barrier between processes of one display.
        struct stat st {};
        if (pid == 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
        return false;
    }
    bool self_elevated() override { return false; }
    // The X input focus anywhere in the window's own tree counts as the window itself: toolkits
    // keep the focus on a child window of their own (GTK moves it to its focus window when the
    // window manager hands it the focus), and which of the two holds it says nothing about where
    // the keys go inside the application; the accessibility layer tells its fields apart.
    std::optional<ThreadFocus> thread_focus(WindowId window) override {
        std::lock_guard g(m_);
        const auto w = static_cast<std::uint32_t>(window);
        if (!x_->window_exists(w)) return std::nullopt;
        ThreadFocus focus;
        if (auto f = x_->input_focus()) focus.focus_window = x_->within(*f, w) ? w : *f;
        return focus;
    }
    // A window whose client takes part in the window manager's ping (_NET_WM_PING in its
    // WM_PROTOCOLS) answers when its client sends the ping back within the limit: the client has
    // then handled every event that reached it before the ping (the keys of a paste among them).
    // Another window answers while it exists.
    bool window_answers(WindowId window, std::chrono::milliseconds limit) override {
        const auto w = static_cast<std::uint32_t>(window);
        bool pings = false;
        {
            std::lock_guard g(m_);
            if (!x_->window_exists(w)) return false;
            pings = x_->takes_ping(w);
        }
        if (!pings) return true;
        std::lock_guard p(ping_m_);
        auto answered = x_->ping(w, limit);
        if (answered) return *answered;
        std::lock_guard g(m_);
        return x_->window_exists(w);  // no connection to ping on: the window's existence is all we know
    }

    Status accessibility() override {
        std::lock_guard g(m_);
        return bus();
    }

    std::optional<FocusedElement> focused_element() override {
        std::lock_guard g(m_);
        // Once joined, the search's own first call asks whether the bus still answers.
        if (!joined_ && !bus()) return std::nullopt;
        if (!arm()) return std::nullopt;
        AtspiAccessible* focused = find_focus(x_->active_process());
        if (!focused) return std::nullopt;
        if (!arm()) {
            g_object_unref(focused);
            return std::nullopt;
        }
        return describe(focused, hold(focused));
    }
    // Looks for the process among the applications on the bus; an application that would not say
    // its process leaves the answer open.
    std::optional<bool> offers_accessibility(std::uint32_t pid) override {
        std::lock_guard g(m_);
        if (pid == 0 || !joined_ || !arm()) return std::nullopt;
        Unref<AtspiAccessible> desk(atspi_get_desktop(0));
        if (!desk || !arm()) return std::nullopt;
        GError* error = nullptr;
        const gint apps = atspi_accessible_get_child_count(desk.p, &error);
        if (failed(error)) return std::nullopt;
        bool unknown = false;
        for (gint i = 0; i < apps; ++i) {
            if (!arm()) return std::nullopt;
            Unref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desk.p, i, &error));
            if (failed(error) || !app || !arm()) {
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
    std::optional<bool> same_element(ElementId a, ElementId b) override {
        std::lock_guard g(m_);
        if (!object(a) || !object(b)) return std::nullopt;
        return object(a) == object(b);
    }
    // One question to the element's application: its states. The accessibility library answers a
    // call that failed or ran out of time with the state "defunct", as it answers for an element
    // that is gone; then the focused element is looked for within the time left and compared, and
    // an application that answers neither gives none.
    std::optional<bool> element_focused(ElementId element) override {
        std::lock_guard g(m_);
        auto* a = object(element);
        if (!a) return false;
        if (!arm()) return std::nullopt;
        if (Unref<AtspiStateSet> set(atspi_accessible_get_state_set(a));
            set && !atspi_state_set_contains(set.p, ATSPI_STATE_DEFUNCT))
            return atspi_state_set_contains(set.p, ATSPI_STATE_FOCUSED);
        if (!arm()) return std::nullopt;
        AtspiAccessible* focused = find_focus(x_->active_process());
        if (!focused) return std::nullopt;
        const bool same = focused == a;
        g_object_unref(focused);
        return same;
    }

    // The text interface of an element we hold; empty when it is gone or offers none.
    Unref<AtspiText> text_of(ElementId element) {
        auto* a = object(element);
        return Unref<AtspiText>(a ? atspi_accessible_get_text_iface(a) : nullptr);
    }
    // The text's first characters, at most `most` of them (all without a limit).
    std::optional<std::string> leading_text(AtspiText* text, std::optional<std::size_t> most) {
        GError* error = nullptr;
        if (!arm()) return std::nullopt;
        const gint count = atspi_text_get_character_count(text, &error);
        if (failed(error) || count < 0) return std::nullopt;
        if (!arm()) return std::nullopt;
        const gint end = most ? static_cast<gint>(std::min<std::size_t>(static_cast<std::size_t>(count), *most)) : count;
        return take_text(atspi_text_get_text(text, 0, end, &error), error);
    }
    std::optional<FieldText> field_text(ElementId field) override {
        std::lock_guard g(m_);
        Unref<AtspiText> text = text_of(field);
        if (!text) return std::nullopt;
        auto whole = leading_text(text.p, std::nullopt);
        if (!whole) return std::nullopt;
        FieldText out{std::move(*whole), std::nullopt};
        if (auto start = selection_start(text.p)) out.caret = utf16_units_of_chars(out.text, static_cast<std::size_t>(*start));
        return out;
    }
    std::optional<std::string> text_before_selection(ElementId field, std::size_t count) override {
        std::lock_guard g(m_);
        Unref<AtspiText> text = text_of(field);
        if (!text) return std::nullopt;
        auto end = selection_start(text.p);
        if (!end) return std::nullopt;
        const gint from = static_cast<std::size_t>(*end) > count ? *end - static_cast<gint>(count) : 0;
        GError* error = nullptr;
        if (!arm()) return std::nullopt;
        return take_text(atspi_text_get_text(text.p, from, *end, &error), error);
    }
    std::optional<ParentElement> parent_element(ElementId element) override {
        std::lock_guard g(m_);
        auto* a = object(element);
        if (!a || !arm()) return std::nullopt;
        GError* error = nullptr;
        AtspiAccessible* parent = atspi_accessible_get_parent(a, &error);
        if (failed(error) || !parent || !arm()) {
            if (parent) g_object_unref(parent);
            return std::nullopt;
        }
        const AtspiRole role = atspi_accessible_get_role(parent, &error);
        const bool role_known = !failed(error);
        if (role_known && role == ATSPI_ROLE_DESKTOP_FRAME) {
            g_object_unref(parent);
            return ParentElement{0, true, ElementKind::other, std::nullopt};
        }
        ParentElement out;
        out.kind = role_known ? kind_of(role) : ElementKind::other;
        if (role_known) out.password = role == ATSPI_ROLE_PASSWORD_TEXT;
        out.id = hold(parent);
        return out;
    }
    // The lock is taken for each call across the bus, not for the whole reading: a question of
    // another thread (a delivery's) waits for one call at most, never for every child.
    std::optional<ElementNode> read_element(ElementId element, std::size_t child_limit) override {
        AtspiAccessible* a = nullptr;
        ElementNode node;
        gint count = 0;
        {
            std::lock_guard g(m_);
            a = object(element);
            if (!a || !arm()) return std::nullopt;
            GError* error = nullptr;
            const AtspiRole role = atspi_accessible_get_role(a, &error);
            if (failed(error)) return std::nullopt;
            node.id = element;
            node.kind = kind_of(role);
            node.password = role == ATSPI_ROLE_PASSWORD_TEXT;
            if (!arm()) return node;
            node.name = take_text(atspi_accessible_get_name(a, &error), error).value_or("");
            if (!arm()) return node;
            count = atspi_accessible_get_child_count(a, &error);
            if (failed(error) || count <= 0) return node;
        }
        const std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(count), child_limit, INT_MAX});
        for (std::size_t i = 0; i < n; ++i) {
            std::lock_guard g(m_);
            if (!arm()) break;  // the reading's time is up: the children so far
            GError* error = nullptr;
            AtspiAccessible* child = atspi_accessible_get_child_at_index(a, static_cast<gint>(i), &error);
            if (failed(error) || !child) {
                if (child) g_object_unref(child);
                continue;
            }
            node.children.push_back(hold(child));
        }
        return node;
    }
    std::optional<std::string> text_content(ElementId element, std::size_t max_units) override {
        std::lock_guard g(m_);
        Unref<AtspiText> text = text_of(element);
        if (!text) return std::nullopt;
        auto got = leading_text(text.p, max_units);
        if (!got) return std::nullopt;
        return cut_to_units(std::move(*got), max_units);
    }
    std::optional<std::string> value_content(ElementId) override {
        // The accessibility bus gives texts only through the text interface.
        return std::nullopt;
    }
    void release(ElementId element) override {
        std::lock_guard g(m_);
        auto it = held_.find(element);
        if (it == held_.end()) return;
        if (--it->second.count > 0) return;
        ids_.erase(it->second.object);
        g_object_unref(it->second.object);
        held_.erase(it);
    }

private:
    struct Held {
        AtspiAccessible* object;
        int count;
    };

    // The address of the accessibility bus, found where the accessibility library looks for it:
    // AT_SPI_BUS_ADDRESS, the root window's AT_SPI_BUS, then the session bus's org.a11y.Bus.
    Result<std::string> bus_address() {
        if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return std::string(env);
        if (auto from_x = x_->root_text("AT_SPI_BUS"); from_x && !from_x->empty()) return *from_x;
        GError* error = nullptr;
        GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!session) {
            std::string why = error && error->message ? error->message : "no reason given";
            if (error) g_error_free(error);
            return fail("no session bus: " + why);
        }
        GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                      "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        g_object_unref(session);
        if (!reply) {
            std::string why = error && error->message ? error->message : "no reason given";
            if (error) g_error_free(error);
            return fail("no accessibility bus: " + why);
        }
        const gchar* address = nullptr;
        g_variant_get(reply, "(&s)", &address);
        std::string out = address ? address : "";
        g_variant_unref(reply);
        if (out.empty()) return fail("no accessibility bus: the session bus named none");
        return out;
    }

    // The accessibility bus, joined on first use once it answers; asked again each time whether
    // it still does. The accessibility library ends the process when it is used without a bus,
    // so it is not touched before a connection of our own reached the bus.
    Status bus() {
        if (broken_) return fail("the accessibility bus could not be joined");
        if (!joined_) {
            auto address = bus_address();
            if (!address) return fail(address.error());
            GError* error = nullptr;
            GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
                address->c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (!probe) {
                std::string why = error && error->message ? error->message : "no reason given";
                if (error) g_error_free(error);
                return fail("the accessibility bus does not answer: " + why);
            }
            g_dbus_connection_close_sync(probe, nullptr, nullptr);
            g_object_unref(probe);
            const int rc = atspi_init();
            if (rc != 0 && rc != 1) {
                broken_ = true;
                return fail("the accessibility bus could not be joined");
            }
            joined_ = true;
        }
        if (!arm()) return fail("the accessibility bus does not answer: no time was left to ask it");
        Unref<AtspiAccessible> desk(atspi_get_desktop(0));
        if (!desk) return fail("no accessibility desktop");
        GError* error = nullptr;
        const gint apps = atspi_accessible_get_child_count(desk.p, &error);
        if (error) {
            std::string why = error->message ? error->message : "no reason given";
            g_error_free(error);
            return fail("the accessibility bus does not answer: " + why);
        }
        if (apps < 0) return fail("the accessibility bus does not answer");
        return {};
    }

    // The focused element of the application with this process (any application when 0), found
    // below its active frames; the caller owns the reference.
    AtspiAccessible* find_focus(std::uint32_t pid) {
        Unref<AtspiAccessible> desk(atspi_get_desktop(0));
        if (!desk || !arm()) return nullptr;
        GError* error = nullptr;
        const gint apps = atspi_accessible_get_child_count(desk.p, &error);
        if (failed(error)) return nullptr;
        for (gint i = 0; i < apps; ++i) {
            if (!arm()) return nullptr;
            Unref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desk.p, i, &error));
            if (failed(error) || !app) continue;
            if (pid != 0) {
                if (!arm()) return nullptr;
                const guint app_pid = atspi_accessible_get_process_id(app.p, &error);
                if (failed(error) || app_pid != pid) continue;
            }
            if (!arm()) return nullptr;
            const gint frames = atspi_accessible_get_child_count(app.p, &error);
            if (failed(error)) continue;
            // The active frames first; then the others, for a display without a window manager.
            for (const bool active : {true, false}) {
                for (gint f = 0; f < frames; ++f) {
                    if (!arm()) return nullptr;
                    Unref<AtspiAccessible> frame(atspi_accessible_get_child_at_index(app.p, f, &error));
                    if (failed(error) || !frame || !arm()) continue;
                    Unref<AtspiStateSet> states(atspi_accessible_get_state_set(frame.p));
                    if (!states || atspi_state_set_contains(states.p, ATSPI_STATE_ACTIVE) != active) continue;
                    if (atspi_state_set_contains(states.p, ATSPI_STATE_FOCUSED))
                        return static_cast<AtspiAccessible*>(g_object_ref(frame.p));
                    if (auto* found = focused_below(frame.p)) return found;
                    if (active) wake(frame.p);
                }
            }
        }
        return nullptr;
    }

    // Asks the frame for its attributes, as assistive tools do. A browser builds the tree of its
    // window's contents only once an assistive tool is seen to use it (Chromium keeps its frame
    // childless until then, and this question is the one that it takes as use); the next search
    // finds the focus in it. Elsewhere one question more.
    void wake(AtspiAccessible* frame) {
        if (!arm()) return;
        GError* error = nullptr;
        GHashTable* attributes = atspi_accessible_get_attributes(frame, &error);
        if (attributes) g_hash_table_unref(attributes);
        failed(error);
    }

    // The focused element below `top`: asked in one call where the application offers its
    // collection of elements, else searched for.
    AtspiAccessible* focused_below(AtspiAccessible* top) {
        if (!arm()) return nullptr;
        Unref<AtspiCollection> collection(atspi_accessible_get_collection_iface(top));
        if (collection && arm()) {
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
            GArray* found = rule ? atspi_collection_get_matches(collection.p, rule.p, ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                                1, TRUE, &error)
                                 : nullptr;
            const bool asked = !failed(error) && found;
            AtspiAccessible* first = nullptr;
            if (found) {
                for (guint i = 0; i < found->len; ++i) {
                    auto* a = g_array_index(found, AtspiAccessible*, i);
                    if (!first && a) first = static_cast<AtspiAccessible*>(g_object_ref(a));
                    if (a) g_object_unref(a);
                }
                g_array_free(found, TRUE);
            }
            if (asked) return first;
        }
        return searched_below(top);
    }

    // A depth-first search of the showing elements below `top` for the focused one, bounded.
    AtspiAccessible* searched_below(AtspiAccessible* top) {
        std::vector<AtspiAccessible*> stack{static_cast<AtspiAccessible*>(g_object_ref(top))};
        AtspiAccessible* found = nullptr;
        int visited = 0;
        while (!stack.empty() && !found && visited < kFocusSearchLimit && arm()) {
            Unref<AtspiAccessible> a(stack.back());
            stack.pop_back();
            ++visited;
            GError* error = nullptr;
            const gint n = atspi_accessible_get_child_count(a.p, &error);
            if (failed(error)) continue;
            for (gint i = n - 1; i >= 0 && !found; --i) {
                if (!arm()) break;
                AtspiAccessible* child = atspi_accessible_get_child_at_index(a.p, i, &error);
                if (failed(error) || !child || !arm()) {
                    if (child) g_object_unref(child);
                    continue;
                }
                Unref<AtspiStateSet> states(atspi_accessible_get_state_set(child));
                if (states && atspi_state_set_contains(states.p, ATSPI_STATE_FOCUSED) && !found) {
                    found = static_cast<AtspiAccessible*>(g_object_ref(child));
                }
                if (states && atspi_state_set_contains(states.p, ATSPI_STATE_SHOWING)) stack.push_back(child);
                else g_object_unref(child);
            }
        }
        for (auto* rest : stack) g_object_unref(rest);
        return found;
    }

    FocusedElement describe(AtspiAccessible* a, ElementId id) {
        FocusedElement out;
        out.id = id;
        GError* error = nullptr;
        const AtspiRole role = atspi_accessible_get_role(a, &error);
        const bool role_known = !failed(error);
        if (arm()) out.role = take_text(atspi_accessible_get_localized_role_name(a, &error), error).value_or("");
        const bool editable = arm() && has_state(a, ATSPI_STATE_EDITABLE);
        Unref<AtspiText> text(arm() ? atspi_accessible_get_text_iface(a) : nullptr);
        Unref<AtspiEditableText> edit(arm() ? atspi_accessible_get_editable_text_iface(a) : nullptr);
        out.edit = role_known && kind_of(role) == ElementKind::edit;
        if (text) out.value_read_only = !editable;
        out.text_edit = edit && editable;
        if (role_known) out.password = role == ATSPI_ROLE_PASSWORD_TEXT;
        else out.password = std::nullopt;
        out.spinner = role_known && role == ATSPI_ROLE_SPIN_BUTTON;
        return out;
    }

    // The start of the selection, or the caret when nothing is selected, in characters.
    std::optional<gint> selection_start(AtspiText* text) {
        GError* error = nullptr;
        if (!arm()) return std::nullopt;
        const gint selections = atspi_text_get_n_selections(text, &error);
        if (!failed(error) && selections > 0 && arm()) {
            AtspiRange* range = atspi_text_get_selection(text, 0, &error);
            if (!failed(error) && range) {
                const gint start = std::min(range->start_offset, range->end_offset);
                g_free(range);
                if (start >= 0) return start;
            } else if (range) {
                g_free(range);
            }
        }
        if (!arm()) return std::nullopt;
        const gint caret = atspi_text_get_caret_offset(text, &error);
        if (failed(error) || caret < 0) return std::nullopt;
        return caret;
    }

    // Before each call across the bus (m_ held): false once the calling thread's bound has run out;
    // otherwise the call may wait the time left, at most the bound's time per call (500 ms without
    // a bound). An application that started a moment ago gets no longer than any other.
    bool arm() {
        auto wait = kUnboundCall;
        if (t_bound) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(t_bound->until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait = std::min(left, t_bound->per_call);
        }
        const int ms = static_cast<int>(std::max<std::int64_t>(1, wait.count()));
        if (ms != armed_ms_) {
            atspi_set_timeout(ms, ms);
            armed_ms_ = ms;
        }
        return true;
    }

    // Takes over one reference to the object.
    ElementId hold(AtspiAccessible* object) {
        auto it = ids_.find(object);
        if (it != ids_.end()) {
            ++held_[it->second].count;
            g_object_unref(object);
            return it->second;
        }
        const ElementId id = next_id_++;
        ids_[object] = id;
        held_[id] = Held{object, 1};
        return id;
    }
    AtspiAccessible* object(ElementId id) {
        auto it = held_.find(id);
        return it == held_.end() ? nullptr : it->second.object;
    }

    static constexpr int kFocusSearchLimit = 5000;

    std::mutex m_;  // one question at a time: neither the X connection's use nor libatspi is shared
    std::mutex ping_m_;  // the pings; taken before m_ when both are held
    std::unique_ptr<X11WindowFacts> x_;  // its questions under m_, its pings under ping_m_
    bool joined_ = false;
    int armed_ms_ = 0;  // the call time-out last given to the accessibility library
    bool broken_ = false;
    std::map<ElementId, Held> held_;
    std::unordered_map<AtspiAccessible*, ElementId> ids_;
    ElementId next_id_ = 1;
};

}  // namespace

Result<std::shared_ptr<Desktop>> make_linux_desktop() {
    auto x = X11WindowFacts::connect();
    if (!x) return fail(x.error());
    return std::shared_ptr<Desktop>(std::make_shared<LinuxDesktop>(std::move(*x)));
}

}  // namespace mivo::desktop
