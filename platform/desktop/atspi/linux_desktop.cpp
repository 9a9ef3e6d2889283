#include "platform/desktop/atspi/linux_desktop.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/desktop/atspi/atspi_bus.hpp"
#include "platform/desktop/atspi/atspi_calls.hpp"
#include "platform/desktop/atspi/atspi_text.hpp"
#include "platform/desktop/atspi/focus_walk.hpp"
#include "platform/desktop/atspi/held_elements.hpp"
#include "platform/desktop/atspi/x11_window_facts.hpp"

namespace mivo::desktop {
namespace {

// The desktop's questions, one at a time: those about windows go to the X server and the window
// manager (X11WindowFacts), those about elements across the accessibility bus (AtspiBus), to the
// focus walk (focus_walk.hpp) and the text readings (atspi_text.hpp), with the ids of the elements
// handed out kept in HeldElements.
class LinuxDesktop final : public Desktop {
public:
    explicit LinuxDesktop(std::unique_ptr<X11WindowFacts> x) : x_(std::move(x)) {}

    std::optional<QuestionBound> bound_questions(std::optional<QuestionBound> bound) override {
        return AtspiBus::bound_calls(bound);
    }

    std::optional<WindowId> foreground_window() override {
        std::lock_guard g(m_);
        return x_->active_window();
    }
    std::optional<std::uint64_t> front_changes() override { return x_->active_changes(); }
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
        return bus_.answers(*x_);
    }

    std::optional<FocusedElement> focused_element() override {
        std::lock_guard g(m_);
        // Once joined, the search's own first call asks whether the bus still answers.
        if (!bus_.joined() && !bus_.answers(*x_)) return std::nullopt;
        if (!bus_.arm()) return std::nullopt;
        AtspiAccessible* focused = find_focus(bus_, x_->active_process());
        if (!focused) return std::nullopt;
        if (!bus_.arm()) {
            g_object_unref(focused);
            return std::nullopt;
        }
        return describe_focused(bus_, focused, hold(focused));
    }
    // Looks for the process among the applications on the bus; an application that would not say
    // its process leaves the answer open.
    std::optional<bool> offers_accessibility(std::uint32_t pid) override {
        std::lock_guard g(m_);
        if (pid == 0 || !bus_.joined() || !bus_.arm()) return std::nullopt;
        return application_on_bus(bus_, pid);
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
        if (!bus_.arm()) return std::nullopt;
        if (Unref<AtspiStateSet> set(atspi_accessible_get_state_set(a));
            set && !atspi_state_set_contains(set.p, ATSPI_STATE_DEFUNCT))
            return atspi_state_set_contains(set.p, ATSPI_STATE_FOCUSED);
        if (!bus_.arm()) return std::nullopt;
        AtspiAccessible* focused = find_focus(bus_, x_->active_process());
        if (!focused) return std::nullopt;
        const bool same = focused == a;
        g_object_unref(focused);
        return same;
    }

    std::optional<FieldText> field_text(ElementId field) override {
        std::lock_guard g(m_);
        Unref<AtspiText> text = text_of(field);
        if (!text) return std::nullopt;
        auto whole = leading_text(bus_, text.p, std::nullopt);
        if (!whole) return std::nullopt;
        FieldText out{std::move(*whole), std::nullopt};
        if (auto start = selection_start(bus_, text.p)) out.caret = utf16_units_of_chars(out.text, static_cast<std::size_t>(*start));
        return out;
    }
    std::optional<std::string> text_before_selection(ElementId field, std::size_t count) override {
        std::lock_guard g(m_);
        Unref<AtspiText> text = text_of(field);
        if (!text) return std::nullopt;
        auto end = selection_start(bus_, text.p);
        if (!end) return std::nullopt;
        const gint from = static_cast<std::size_t>(*end) > count ? *end - static_cast<gint>(count) : 0;
        GError* error = nullptr;
        if (!bus_.arm()) return std::nullopt;
        return take_text(atspi_text_get_text(text.p, from, *end, &error), error);
    }
    std::optional<ParentElement> parent_element(ElementId element) override {
        std::lock_guard g(m_);
        auto* a = object(element);
        if (!a || !bus_.arm()) return std::nullopt;
        GError* error = nullptr;
        AtspiAccessible* parent = atspi_accessible_get_parent(a, &error);
        if (failed(error) || !parent || !bus_.arm()) {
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
            if (!a || !bus_.arm()) return std::nullopt;
            GError* error = nullptr;
            const AtspiRole role = atspi_accessible_get_role(a, &error);
            if (failed(error)) return std::nullopt;
            node.id = element;
            node.kind = kind_of(role);
            node.password = role == ATSPI_ROLE_PASSWORD_TEXT;
            if (!bus_.arm()) return node;
            node.name = take_text(atspi_accessible_get_name(a, &error), error).value_or("");
            if (!bus_.arm()) return node;
            count = atspi_accessible_get_child_count(a, &error);
            if (failed(error) || count <= 0) return node;
        }
        const std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(count), child_limit, INT_MAX});
        for (std::size_t i = 0; i < n; ++i) {
            std::lock_guard g(m_);
            if (!bus_.arm()) break;  // the reading's time is up: the children so far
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
        auto got = leading_text(bus_, text.p, max_units);
        if (!got) return std::nullopt;
        return cut_to_units(std::move(*got), max_units);
    }
    std::optional<std::string> value_content(ElementId) override {
        // The accessibility bus gives texts only through the text interface.
        return std::nullopt;
    }
    void release(ElementId element) override {
        std::lock_guard g(m_);
        elements_.release(element);
    }

private:
    ElementId hold(AtspiAccessible* object) { return elements_.hold(object); }
    AtspiAccessible* object(ElementId id) { return elements_.object(id); }
    // The text interface of an element we hold; empty when it is gone or offers none.
    Unref<AtspiText> text_of(ElementId element) {
        auto* a = object(element);
        return Unref<AtspiText>(a ? atspi_accessible_get_text_iface(a) : nullptr);
    }

    std::mutex m_;  // one question at a time: neither the X connection's use nor libatspi is shared
    std::mutex ping_m_;  // the pings; taken before m_ when both are held
    std::unique_ptr<X11WindowFacts> x_;  // its questions under m_, its pings under ping_m_
    AtspiBus bus_;                       // under m_
    HeldElements elements_;              // under m_
};

}  // namespace

Result<std::shared_ptr<Desktop>> make_linux_desktop() {
    auto x = X11WindowFacts::connect();
    if (!x) return fail(x.error());
    return std::shared_ptr<Desktop>(std::make_shared<LinuxDesktop>(std::move(*x)));
}

}  // namespace mivo::desktop
