// A scripted desktop for tests and for machines without one: windows with their processes and
// thread focus, one focused element inside a tree of accessible elements, a clipboard with a
// history observer, and a key sender that records what it sends. Every question counts its calls
// and may cost time on the given clock (one cost for all, or one per operation); switches make
// single operations fail, for one element or for all.
#pragma once
#include <functional>
#include <map>
#include <mutex>

#include "core/runtime/clock.hpp"
#include "platform/desktop/desktop.hpp"

namespace mivo::desktop {

class SimDesktop final : public Desktop {
public:
    struct Window {
        std::uint32_t pid = 0;
        std::optional<ThreadFocus> focus = ThreadFocus{};  // none: the thread cannot be asked
        bool answers = true;                                // answers pings
    };
    struct Process {
        std::optional<std::string> image;  // none: cannot be asked
        std::optional<bool> elevated = false;
    };

    // An element of the accessibility tree. Its parent 0 is the desktop's root; an element that was
    // never added sits directly under the root and has no name, text or children.
    struct Element {
        ElementId parent = 0;
        std::string name;
        ElementKind kind = ElementKind::other;
        std::optional<bool> password = false;  // none: the element does not report it
        std::optional<std::string> text;       // content through the text interface
        std::optional<std::string> value;      // content through the value interface
        std::size_t selection = 0;             // start of the selection in `text`, in UTF-16 units

        Element(ElementId parent_ = 0, std::string name_ = {}, ElementKind kind_ = ElementKind::other,
                std::optional<bool> password_ = false, std::optional<std::string> text_ = std::nullopt,
                std::optional<std::string> value_ = std::nullopt, std::size_t selection_ = 0)
            : parent(parent_), name(std::move(name_)), kind(kind_), password(password_), text(std::move(text_)),
              value(std::move(value_)), selection(selection_) {}
    };

    explicit SimDesktop(Clock* clock = nullptr) : clock_(clock) {}

    // Scripting (any thread).
    // Another window in front (or none) counts as a change of the window in front.
    void set_foreground(std::optional<WindowId> window);
    void add_window(WindowId id, Window window);
    void add_process(std::uint32_t pid, Process process);
    void set_window_answers(WindowId id, bool answers);
    // The kind of program the window says it belongs to (none: it says nothing).
    void set_window_class(WindowId id, std::optional<std::string> name);
    // The program that made the window (none: the desktop cannot tell, as for every window unless set).
    void set_window_client(WindowId id, std::optional<ClientId> client);
    void set_thread_focus(WindowId id, std::optional<ThreadFocus> focus);
    void set_self_elevated(bool elevated);
    void set_accessibility(Status status);
    // Whether the process's application is on the accessibility layer (none: cannot be told).
    void set_offers_accessibility(std::uint32_t pid, std::optional<bool> offers);
    // The focused element; `silent_asks` askings answer nothing before it shows.
    void set_focused_element(std::optional<FocusedElement> element, int silent_asks = 0);
    // The text of a field that is not in the tree, at each reading (numbered from 0).
    void set_field(std::function<std::optional<FieldText>(int reading)> field);
    // Adds an element as the last child of its parent (or replaces it, keeping its place).
    void add_element(ElementId id, Element element);
    // The operation (by its function's name) fails for this element, or for every element (0).
    void fail(const std::string& operation, ElementId element = 0);
    void set_cost(std::chrono::nanoseconds per_call);
    // The cost of one operation, in place of the cost for all.
    void set_cost(const std::string& operation, std::chrono::nanoseconds per_call);
    int calls(const std::string& operation) const;
    // Element ids handed out and not yet released.
    long held() const;

    std::optional<WindowId> foreground_window() override;
    std::optional<std::uint64_t> front_changes() override;
    std::uint32_t window_process(WindowId window) override;
    std::optional<std::string> window_class(WindowId window) override;
    std::optional<ClientId> window_client(WindowId window) override;
    std::optional<std::string> process_image(std::uint32_t pid) override;
    std::optional<bool> process_elevated(std::uint32_t pid) override;
    bool self_elevated() override;
    std::optional<ThreadFocus> thread_focus(WindowId window) override;
    Status accessibility() override;
    std::optional<FocusedElement> focused_element() override;
    std::optional<bool> offers_accessibility(std::uint32_t pid) override;
    std::optional<bool> same_element(ElementId a, ElementId b) override;
    // True while the element is the focused one; none while element_focused fails (fail()).
    std::optional<bool> element_focused(ElementId element) override;
    std::optional<FieldText> field_text(ElementId field) override;
    std::optional<std::string> text_before_selection(ElementId field, std::size_t count) override;
    std::optional<ParentElement> parent_element(ElementId element) override;
    std::optional<ElementNode> read_element(ElementId element, std::size_t child_limit) override;
    std::optional<std::string> text_content(ElementId element, std::size_t max_units) override;
    std::optional<std::string> value_content(ElementId element) override;
    void release(ElementId element) override;
    bool window_answers(WindowId window, std::chrono::milliseconds limit) override;

private:
    void count(const std::string& operation);
    // Counts the call and tells whether the operation fails for the element.
    bool failing(const std::string& operation, ElementId element);
    std::optional<FieldText> field_locked(ElementId field);
    // The field as the scripted reader or the element tree gives it.
    std::optional<FieldText> read_field(ElementId field);

    Clock* clock_;
    mutable std::mutex m_;
    std::chrono::nanoseconds cost_{0};
    std::optional<WindowId> foreground_;
    std::uint64_t front_changes_ = 0;
    std::map<WindowId, Window> windows_;
    std::map<std::uint32_t, Process> processes_;
    bool self_elevated_ = false;
    Status accessibility_;
    std::map<std::uint32_t, std::optional<bool>> offers_;
    std::map<WindowId, std::string> classes_;
    std::map<WindowId, ClientId> clients_;
    std::optional<FocusedElement> element_;
    int silent_asks_ = 0;
    std::map<std::string, int> calls_;
    std::function<std::optional<FieldText>(int)> field_;
    int readings_ = 0;
    std::map<ElementId, Element> elements_;
    std::map<ElementId, std::vector<ElementId>> children_;
    std::map<std::string, std::vector<ElementId>> failing_;
    std::map<std::string, std::chrono::nanoseconds> costs_;
    long held_ = 0;
};

// A clipboard whose other programs are scripted: their copies (with formats that hold no bytes,
// which a copy of the content leaves out), a program that takes the clipboard as ours goes on, an
// owner that does not answer, a history keeper, a clipboard manager and the programs that paste.
class SimClipboard final : public Clipboard {
public:
    // A format as another program offers it: bytes, or a drawing or handle that no copy takes.
    struct Offered {
        std::string name;
        std::string bytes;
        bool plain_data = true;
    };

    // Scripting.
    void set_content(std::vector<Offered> formats);  // another program copies
    // The next `puts` puts and give-backs fail `taken`: another program takes the clipboard first
    // and what it holds stays.
    void fail_puts(int puts);
    // While set, a copy of the content fails `unanswered`: its owner does not answer.
    void fail_reads(bool fail);
    std::vector<Offered> holds() const;
    bool marked_private() const;
    // Every question asked of it (copies, puts, give-backs), answered or not.
    int uses() const;
    // Sees each content not marked secret once it is on the clipboard, as history keepers do (the
    // formats that hold bytes).
    void observe(std::function<void(const std::vector<ClipFormat>&)> observer);
    // A clipboard manager runs: hand_to_manager() gives it a copy of the content, unless the
    // content is marked secret.
    void run_manager();
    // What the manager saved at the last hand-off; none before one.
    std::optional<std::vector<ClipFormat>> manager_saved() const;
    int hand_offs() const;  // every asking, taken or not
    // Another program asks for the text from one of its windows, as its paste does: the text
    // format's bytes (none when there are none), and the watch is told when it got them.
    // `into`: the property it names for the answer ("CHROME_SELECTION" for Chromium's engine).
    std::optional<std::string> ask(WindowId requestor, std::string into = {});
    // Another program asks which formats the clipboard holds; the watch is told.
    void ask_formats(WindowId requestor, std::string into = {});

    std::uint32_t sequence() override;
    ClipResult<std::vector<ClipFormat>> content(std::size_t limit) override;
    ClipResult<std::uint32_t> put(const std::vector<ClipFormat>& formats, bool secret) override;
    ClipStatus give_back(std::uint32_t sequence, const std::vector<ClipFormat>& formats) override;
    bool hand_to_manager() override;
    bool watch_requests(std::function<void(const ClipRequest&)> asked) override;

private:
    // The formats that hold bytes (m_ held).
    std::vector<ClipFormat> plain() const;
    // Puts with m_ held; the observer to tell afterwards, with what it sees.
    ClipResult<std::uint32_t> place(const std::vector<ClipFormat>& formats, bool secret,
                                    std::function<void(const std::vector<ClipFormat>&)>& tell);

    mutable std::mutex m_;
    std::vector<Offered> content_;
    std::function<void(const ClipRequest&)> asked_;
    bool manager_ = false;
    int hand_offs_ = 0;
    std::optional<std::vector<ClipFormat>> manager_saved_;
    bool private_ = false;
    std::uint32_t sequence_ = 1;
    int failing_puts_ = 0;
    bool failing_reads_ = false;
    int uses_ = 0;
    std::function<void(const std::vector<ClipFormat>&)> observer_;
};

class SimKeys final : public KeySender {
public:
    // The modifier is held for this many more askings.
    void hold_modifier(int askings);
    // Only this many events of each send go through.
    void limit(std::optional<std::size_t> sent);
    // Called after each send with what went through (a target application reacting to the keys).
    void on_send(std::function<void(const std::vector<KeyEvent>&)> reaction);
    std::vector<KeyEvent> sent() const;
    int askings() const;

    bool modifier_held() override;
    std::size_t send(const std::vector<KeyEvent>& events) override;

private:
    mutable std::mutex m_;
    int held_ = 0;
    int askings_ = 0;
    std::optional<std::size_t> limit_;
    std::vector<KeyEvent> sent_;
    std::function<void(const std::vector<KeyEvent>&)> reaction_;
};

}  // namespace mivo::desktop
