/*
 * Serves and takes an X11 selection. One thread owns the serving connection and all state of the
 * content; public calls queue a task for it and wait, so a put, a change count and another
 * program's request never overlap. Its loop runs the tasks, then the events, then drops stale
 * transfers, and sleeps. Ownership is judged by the server's answers and by XFixes events, which
 * also move the change counter. Content larger than one piece goes out bit by bit as the requestor
 * deletes its property. At the end of the program the content can pass to a clipboard manager or
 * to a keeper process, whose main routine is here too.
 */
#include "platform/desktop/linux/x11_clipboard.hpp"

#include "platform/desktop/linux/x11_clipboard_keeper.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/runtime/log.hpp"
#include "core/runtime/named_thread.hpp"
#include "platform/desktop/linux/x11_connection.hpp"
#include "platform/desktop/linux/x11_selection_reader.hpp"
#include "platform/desktop/linux/x11_wait.hpp"

namespace mivo::desktop {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;


// Serving as the selection's owner: a put takes the selection and answers other
// programs' requests from a thread that owns the serving connection, until another program takes
// it; callers hand that thread tasks and wait for their answers. Reading another owner's content
// goes to the selection reader.
class X11Clipboard final : public Clipboard {
public:
    // Uses the serving connection on the calling thread until the thread is started at the end;
    // from then on only that thread may touch it.
    X11Clipboard(X11Connection reader, X11Connection server, int fixes_base, X11ClipboardOptions options)
        : reader_(std::move(reader), options.selection, options.answer_limit),
          server_(std::move(server)),
          fixes_base_(fixes_base),
          options_(options) {
        clipboard_ = server_.atom(options_.selection);
        // Besides a new owner, the owner's window being destroyed and its client closing are asked
        // for: both leave the selection without an owner and must move the counter too.
        XFixesSelectSelectionInput(server_.dpy, server_.window, clipboard_,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        // The server has the event selection before the constructor returns, so no change after
        // that goes uncounted.
        XSync(server_.dpy, False);
        // Non-blocking at both ends: the loop empties the pipe until a read finds nothing, and a
        // full pipe never holds up a caller. Without a pipe the loop falls back to short waits.
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        thread_ = spawn_named("mivo-clipboard", [this] { serve_loop(); });
    }

    // Tasks already queued still run, because the loop ends only when it finds none left. The
    // connection is closed after the join, since the thread uses it to the last; with it go our
    // window and the ownership of the selection, so any hand-over has to come before.
    ~X11Clipboard() override {
        {
            std::lock_guard g(task_lock_);
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        server_.close();
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    std::uint32_t sequence() override {
        return on_thread([this] {
            // Events still on their way are counted first, so the number covers every change the
            // server made before the call.
            catch_up();
            return sequence_;
        });
    }

    // Our own content comes straight from memory, as asking ourselves through the server is
    // needless. It includes the secret mark when there is one, so formats copied here and given
    // back later stay marked.
    ClipResult<std::vector<ClipFormat>> content(std::size_t limit) override {
        auto own = on_thread([this]() -> std::optional<std::vector<ClipFormat>> {
            catch_up();
            if (owned_) return content_;
            return std::nullopt;
        });
        if (own) return within_limit(std::move(*own), limit);
        // Runs on the caller's thread and the reader's own connection, so a slow owner does not
        // keep the serving thread from answering requests.
        return reader_.read_owner(limit);
    }

    ClipResult<std::uint32_t> put(const std::vector<ClipFormat>& formats, bool secret) override {
        return on_thread([&]() -> ClipResult<std::uint32_t> {
            catch_up();
            return place(formats, secret);
        });
    }

    ClipStatus give_back(std::uint32_t sequence, const std::vector<ClipFormat>& formats) override {
        return on_thread([&]() -> ClipStatus {
            catch_up();
            // The check and the placing are one task, with the events caught up before. For
            // example, a put moves the counter from 1 to 2; if another program then copies, it
            // reads 3, and a give-back for 2 fails here without touching the selection.
            if (sequence_ != sequence) return clip_fail(ClipFailure::Kind::changed);
            auto placed = place(formats, false);
            if (!placed) return std::unexpected(placed.error());
            return {};
        });
    }

    bool hand_to_manager() override {
        const bool asked = on_thread([this] { return ask_manager(); });
        if (!asked) return false;
        std::unique_lock h(hand_lock_);
        // The wait is on the caller's thread because the manager asks us for each target before it
        // answers, and the serving thread has to be free to serve those requests. No answer within
        // the limit counts as not saved.
        hand_cv_.wait_for(h, options_.manager_limit, [this] { return hand_answer_.has_value(); });
        const bool saved = hand_answer_.value_or(false);
        hand_answer_.reset();
        on_thread([this] { handing_ = false; });
        return saved;
    }

    bool watch_requests(std::function<void(const ClipRequest&)> asked) override {
        // Swapped on the serving thread, between requests: once this returns, the former function
        // is not running and will not be called again. The function must not call this clipboard's
        // methods, as they would wait for the very thread it runs on.
        on_thread([this, &asked] { asked_ = std::move(asked); });
        return true;
    }

    bool hand_to_keeper() override {
        if (options_.keeper_program.empty()) return false;
        auto held = on_thread([this]() -> std::optional<KeeperHandOver> {
            catch_up();
            // The mark's presence among the formats is what says that content is secret; no
            // separate flag is kept.
            if (!owned_ || content_.empty() || find_content(kPasswordHintTarget)) return std::nullopt;
            // The window goes along as the proof of ownership: the keeper takes the selection only
            // while this window still owns it.
            return KeeperHandOver{DisplayString(server_.dpy), server_.window, options_.selection, content_};
        });
        if (!held) return false;
        auto keeper = start_clipboard_keeper(options_.keeper_program, *held, options_.keeper_limit);
        if (!keeper) {
            log_warning("delivery", "The copied text goes with the program, because no clipboard manager runs and " +
                                         keeper.error() + ".");
            return false;
        }
        log_info("delivery", "No clipboard manager runs: process " + std::to_string(*keeper) +
                                  " keeps the copied text until another program copies.");
        return true;
    }

    // The keeper's: takes the selection with `formats` only while `owner` still owns it, so that
    // another program's copy made meanwhile stays. Whether it is ours.
    bool take_over(Window owner, const std::vector<ClipFormat>& formats) {
        return on_thread([&] {
            catch_up();
            // Asked before the grab, so that the wait for the server's event does not lengthen the
            // time in which other clients stand still.
            const Time t = server_time();
            // No other client's request runs between the look at the owner and the taking.
            XGrabServer(server_.dpy);
            const bool still = XGetSelectionOwner(server_.dpy, clipboard_) == owner;
            if (still) XSetSelectionOwner(server_.dpy, clipboard_, server_.window, t);
            XUngrabServer(server_.dpy);
            XSync(server_.dpy, False);
            // The owner is read again after the grab, because the server ignores a taking whose
            // time it does not accept and reports nothing.
            if (!still || XGetSelectionOwner(server_.dpy, clipboard_) != server_.window) return false;
            // Requests that came since the taking are still queued; they are handled by the
            // catch_up() below, when the content is complete. The time has to be set before it
            // too, or our own taking would be counted a second time.
            owned_ = true;
            own_time_ = t;
            ++sequence_;
            content_.clear();
            for (const auto& format : formats) add_content(format);
            catch_up();
            return owned_;
        });
    }

    // The keeper's: until another program took the selection.
    void wait_until_taken() {
        std::unique_lock g(lost_lock_);
        // The flag stays set once the selection is lost, so a loss before this wait begins is not
        // missed.
        lost_cv_.wait(g, [this] { return lost_; });
    }

private:
    // ---- the serving thread ----

    template <class F>
    auto on_thread(F f) -> decltype(f()) {
        using R = decltype(f());
        // Shared because std::function needs a copyable callable and a packaged_task can only be
        // moved. An exception in the task reaches the caller through the future. Tasks may hold
        // references to the caller's locals, since the caller stays here until the task is done;
        // called from the serving thread itself, this would wait forever.
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto result = task->get_future();
        {
            std::lock_guard g(task_lock_);
            tasks_.push_back([task] { (*task)(); });
        }
        wake();
        return result.get();
    }

    void wake() {
        const unsigned char b = 1;
        // The result does not matter: when the pipe is full, bytes already in it will wake the
        // loop.
        if (wake_[1] >= 0) (void)!write(wake_[1], &b, 1);
    }

    void serve_loop() {
        for (;;) {
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard g(task_lock_);
                // Taken out under the lock and run without it, so callers can queue more
                // meanwhile. The stop is honoured only with an empty queue, so no waiting caller
                // is left without its answer.
                tasks.swap(tasks_);
                if (tasks.empty() && stopping_) break;
            }
            for (auto& t : tasks) t();
            drain();
            expire_transfers();
            // The wait flushes what was written and looks at what Xlib already read: an event read
            // with the last flush is handled now, not when something else happens to wake the loop.
            const int wait_ms = !transfers_.empty() ? 100 : wake_[0] < 0 ? 10 : -1;
            if (wait_for_display(server_.dpy, wake_[0], wait_ms) == XWake::wake) {
                unsigned char buf[64];
                // The pipe is emptied before the queue is looked at again, and callers queue
                // before they write. A task added after this read therefore leaves a new byte, and
                // one added before it is found in the next turn.
                while (read(wake_[0], buf, sizeof buf) > 0) {
                }
            }
        }
    }

    // Handles events until none is pending, including those that arrive while others are being
    // served.
    void drain() {
        while (XPending(server_.dpy) > 0) {
            XEvent ev;
            XNextEvent(server_.dpy, &ev);
            handle(ev);
        }
    }

    void handle(XEvent& ev) {
        if (ev.type == fixes_base_ + XFixesSelectionNotify) {
            const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
            if (n.selection != clipboard_) return;
            // Our own taking of the selection was counted when it happened.
            if (n.subtype == XFixesSetSelectionOwnerNotify && n.owner == server_.window && n.selection_timestamp == own_time_)
                return;
            // A notice with our window as owner but another time still counts as a change, without
            // ending our ownership. An owner of None, after a destroyed window or a closed client,
            // ends it like another program's.
            if (n.owner != server_.window) lose();
            ++sequence_;
            return;
        }
        switch (ev.type) {
            case SelectionClear:
                // Only the ownership ends here; the counter moves with the XFixes notice of the
                // same change, so the change is not counted twice.
                if (ev.xselectionclear.selection == clipboard_) lose();
                break;
            case SelectionRequest: serve(ev.xselectionrequest); break;
            case SelectionNotify:
                // Other notices to our window are ignored, as are those that come when no
                // hand-over is under way.
                if (handing_ && ev.xselection.requestor == server_.window &&
                    ev.xselection.selection == server_.atom("CLIPBOARD_MANAGER")) {
                    std::lock_guard h(hand_lock_);
                    // By the ICCCM a property of None in the notice means that the conversion was
                    // refused.
                    hand_answer_ = ev.xselection.property != None;
                    hand_cv_.notify_all();
                }
                break;
            case PropertyNotify:
                // The requestor deletes the property once it has read a piece, which asks for the
                // next one. Deletions that belong to no transfer are ignored there.
                if (ev.xproperty.state == PropertyDelete) next_piece(ev.xproperty.window, ev.xproperty.atom);
                break;
            default: break;
        }
    }

    // The content is kept but no longer served, because each use of it checks owned_ first. The
    // waiter in wait_until_taken() is woken.
    void lose() {
        owned_ = false;
        std::lock_guard g(lost_lock_);
        lost_ = true;
        lost_cv_.notify_all();
    }

    // A timestamp of the server, from a change of our own window's property.
    Time server_time() {
        const Atom stamp = server_.atom("MIVO_TIMESTAMP");
        // Appending nothing leaves the property as it is, yet the server still sends a
        // PropertyNotify with its current time. The ICCCM asks for such a real time when taking a
        // selection, not CurrentTime.
        XChangeProperty(server_.dpy, server_.window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent ev;
        struct Want {
            Window w;
            Atom a;
        } want{server_.window, stamp};
        // Blocks until that one event arrives and leaves the others queued in their order, so
        // requests and ownership changes met on the way are handled by the next drain.
        XIfEvent(
            server_.dpy, &ev,
            [](Display*, XEvent* e, XPointer arg) -> Bool {
                const auto* w = reinterpret_cast<const Want*>(arg);
                return e->type == PropertyNotify && e->xproperty.window == w->w && e->xproperty.atom == w->a;
            },
            reinterpret_cast<XPointer>(&want));
        return ev.xproperty.time;
    }

    // Everything the server did before now is counted: another program's copy that came before ours
    // is not taken for a change after it.
    void catch_up() {
        // The round trip brings every event the server sent before its reply into Xlib's queue,
        // and the drain then handles them.
        XSync(server_.dpy, False);
        drain();
    }

    // Takes the selection with the whole content in one turn of the serving thread: a request is
    // served only between turns, so none sees a content half put. The counter with it on the
    // selection; a program that took the selection meanwhile keeps it.
    ClipResult<std::uint32_t> place(const std::vector<ClipFormat>& formats, bool secret) {
        if (!take_selection()) return clip_fail(ClipFailure::Kind::taken);
        // The mark is the first target listed.
        if (secret) content_.push_back(ClipFormat{kPasswordHintTarget, "secret"});
        for (const auto& format : formats) add_content(format);
        // Swallows the notice of our own taking, which matches own_time_, and handles whatever
        // followed it. If another program took the selection since, owned_ is false afterwards and
        // the put fails.
        catch_up();
        if (!owned_) return clip_fail(ClipFailure::Kind::taken);
        return sequence_;
    }

    bool take_selection() {
        const Time t = server_time();
        // The server silently ignores a time older than the selection's last change, hence the
        // look at the owner below. The old content is dropped in either case.
        XSetSelectionOwner(server_.dpy, clipboard_, server_.window, t);
        content_.clear();
        if (XGetSelectionOwner(server_.dpy, clipboard_) != server_.window) {
            owned_ = false;
            return false;
        }
        owned_ = true;
        // Must be set before the next drain: the handler knows the notice of this taking by its
        // time, and this time is also the earliest a dated request may carry.
        own_time_ = t;
        ++sequence_;
        return true;
    }

    // Asks the clipboard manager to save what we own (ICCCM SAVE_TARGETS), naming the targets that
    // hold content; its answer comes as a SelectionNotify to our window. False when we own nothing,
    // our content is secret, or no manager runs.
    bool ask_manager() {
        catch_up();
        // The first catch_up() matters here as well: a selection lost a moment ago must not be
        // offered to the manager as ours.
        if (options_.selection != "CLIPBOARD") return false;  // managers keep the clipboard alone
        if (!owned_ || content_.empty() || find_content(kPasswordHintTarget)) return false;
        const Atom manager = server_.atom("CLIPBOARD_MANAGER");
        if (XGetSelectionOwner(server_.dpy, manager) == None) return false;
        // Xlib takes 32-bit property data as an array of long, even where long has 64 bits; the
        // same holds for the other lists and numbers written with format 32.
        std::vector<long> targets;
        for (Atom a : target_list())
            if (a != server_.atom("TARGETS") && a != server_.atom("TIMESTAMP") && a != server_.atom("MULTIPLE"))
                targets.push_back(static_cast<long>(a));
        const Atom property = server_.atom("MIVO_SAVE_TARGETS");
        XChangeProperty(server_.dpy, server_.window, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
        {
            // An answer left from an earlier hand-over is cleared before the request goes out, so
            // it cannot be taken for the answer to this one.
            std::lock_guard h(hand_lock_);
            hand_answer_.reset();
        }
        handing_ = true;
        // The manager reads the target list from the property, then asks for each target as an
        // ordinary request, and finally notifies our window.
        XConvertSelection(server_.dpy, manager, server_.atom("SAVE_TARGETS"), property, server_.window, CurrentTime);
        XFlush(server_.dpy);
        return true;
    }

    // A format named twice keeps its last bytes at its first place.
    void add_content(const ClipFormat& format) {
        auto same = std::find_if(content_.begin(), content_.end(), [&](const ClipFormat& f) { return f.name == format.name; });
        if (same != content_.end()) *same = format;
        else content_.push_back(format);
    }

    const ClipFormat* find_content(const std::string& name) const {
        for (const auto& f : content_)
            if (f.name == name) return &f;
        return nullptr;
    }

    // The bytes and type that answer `target`; none when we have nothing for it.
    std::optional<std::pair<const std::string*, Atom>> data_for(Atom target) {
        // The exact name wins and is answered with the target itself as type. Otherwise
        // UTF8_STRING and TEXT fall back to the UTF-8 text, typed UTF8_STRING. The pointer looks
        // into content_ and holds only until the content changes.
        const std::string name = server_.name(target);
        if (const ClipFormat* f = find_content(name)) return std::pair{&f->bytes, target};
        if (name == "UTF8_STRING" || name == "TEXT") {
            if (const ClipFormat* f = find_content(kTextFormat)) return std::pair{&f->bytes, server_.atom("UTF8_STRING")};
            if (const ClipFormat* f = find_content("UTF8_STRING")) return std::pair{&f->bytes, server_.atom("UTF8_STRING")};
        }
        return std::nullopt;
    }

    std::vector<Atom> target_list() {
        // What is listed here must match what data_for() can answer. With only the UTF-8 text
        // held, the list is TARGETS, TIMESTAMP, MULTIPLE, text/plain;charset=utf-8, UTF8_STRING,
        // TEXT; a format that already goes by one of these names is not listed twice.
        std::vector<Atom> out{server_.atom("TARGETS"), server_.atom("TIMESTAMP"), server_.atom("MULTIPLE")};
        auto add = [&](Atom a) {
            if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
        };
        for (const auto& f : content_) add(server_.atom(f.name));
        if (find_content(kTextFormat)) add(server_.atom("UTF8_STRING"));
        if (find_content(kTextFormat) || find_content("UTF8_STRING")) add(server_.atom("TEXT"));
        return out;
    }

    // Puts `target` into the requestor's property; false when it cannot be given.
    bool convert_for(Window requestor, Atom target, Atom property) {
        Display* d = server_.dpy;
        if (target == server_.atom("TARGETS")) {
            std::vector<long> atoms;
            for (Atom a : target_list()) atoms.push_back(static_cast<long>(a));
            XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
            return true;
        }
        if (target == server_.atom("TIMESTAMP")) {
            // The time of our taking, by which a requestor can tell one ownership from the next.
            const long t = static_cast<long>(own_time_);
            XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&t), 1);
            return true;
        }
        auto data = data_for(target);
        if (!data) return false;
        const std::string& bytes = *data->first;
        if (bytes.size() > options_.piece_size) {
            // The deletions have to be selected before the property is written, or a quick
            // requestor's first one could be missed and the transfer would stand still.
            XSelectInput(d, requestor, PropertyChangeMask);
            const long size = static_cast<long>(bytes.size());
            // INCR announces a transfer in pieces; its value is the size in bytes. No content goes
            // out yet: the first piece follows when the requestor deletes this property.
            XChangeProperty(d, requestor, property, server_.atom("INCR"), 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            // The transfer holds its own copy of the bytes, so a put or a loss of the selection in
            // the meantime does not change what this requestor receives.
            transfers_.push_back(Transfer{requestor, property, data->second, bytes, 0, Steady::now() + deadline_span()});
            return true;
        }
        XChangeProperty(d, requestor, property, data->second, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        return true;
    }

    // Each request gets a reply, also a refused one, whose property stays None; without it the
    // requestor would wait for its own time limit.
    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // Older clients may leave the property out; the ICCCM then has the target's atom serve as
        // the property.
        const Atom property = request.property == None ? request.target : request.property;
        // A request dated before our taking was meant for the former owner and is refused; one
        // with CurrentTime carries no date and is accepted.
        const bool ours = owned_ && request.selection == clipboard_ &&
                          (request.time == CurrentTime || request.time >= own_time_);
        bool content = false;  // bytes of a format went out, not only the list of formats or the time
        bool formats = false;  // the list of formats went out
        if (ours && request.target == server_.atom("MULTIPLE")) {
            if (serve_multiple(request.requestor, property, content)) reply.property = property;
        } else if (ours && convert_for(request.requestor, request.target, property)) {
            reply.property = property;
            content = holds_content(request.target);
            formats = request.target == server_.atom("TARGETS");
        }
        // Sent after the property is written, because the requestor reads the property as soon as
        // this arrives.
        XSendEvent(server_.dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(server_.dpy);
        // Told last, when the answer is already on its way. Refused requests are not told, nor are
        // those for the time alone; a request that gave bytes is reported as content.
        if (asked_ && (content || formats))
            asked_(ClipRequest{request.requestor, content ? ClipAsk::content : ClipAsk::formats, server_.name(property)});
    }

    bool holds_content(Atom target) {
        return target != server_.atom("TARGETS") && target != server_.atom("TIMESTAMP") && target != server_.atom("MULTIPLE");
    }

    // MULTIPLE: the property holds (target, property) pairs; a pair that cannot be given gets None.
    // `content` tells whether the bytes of a format were among what was given.
    bool serve_multiple(Window requestor, Atom property, bool& content) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // A missing property gives no data, and anything but 32-bit items cannot be a list of
        // atoms; both refuse the whole request.
        if (XGetWindowProperty(server_.dpy, requestor, property, 0, 1024, False, AnyPropertyType, &type, &format, &items,
                               &after, &data) != Success ||
            !data || format != 32) {
            if (data) XFree(data);
            return false;
        }
        std::vector<long> pairs(reinterpret_cast<const long*>(data), reinterpret_cast<const long*>(data) + items);
        XFree(data);
        // For the pairs (UTF8_STRING, A) and (image/png, B) with only text held, A is filled and B
        // is overwritten with None. A nested MULTIPLE is refused, which rules out recursion. A
        // last item without a partner is left as it is.
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            const Atom target = static_cast<Atom>(pairs[i]);
            const Atom into = static_cast<Atom>(pairs[i + 1]);
            if (into == None || target == server_.atom("MULTIPLE") || !convert_for(requestor, target, into))
                pairs[i + 1] = static_cast<long>(None);
            else if (holds_content(target))
                content = true;
        }
        // The list goes back under the type it was read with, so that the requestor sees which
        // pairs were refused.
        XChangeProperty(server_.dpy, requestor, property, type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
        return true;
    }

    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::string bytes;
        // How many bytes have gone out so far; the next piece starts here.
        std::size_t sent;
        // Pushed back with each piece, so it bounds the requestor's silence and not the whole
        // transfer.
        Steady::time_point deadline;
    };

    Steady::duration deadline_span() const { return options_.answer_limit * 5; }

    void next_piece(Window window, Atom property) {
        auto it = std::find_if(transfers_.begin(), transfers_.end(),
                               [&](const Transfer& t) { return t.requestor == window && t.property == property; });
        if (it == transfers_.end()) return;
        // With a piece size of 100 and 250 bytes, the deletions bring 100, 100, 50 and then 0
        // bytes; the empty write tells the requestor that the content is complete.
        const std::size_t n = std::min(options_.piece_size, it->bytes.size() - it->sent);
        XChangeProperty(server_.dpy, window, property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->bytes.data() + it->sent), static_cast<int>(n));
        it->sent += n;
        it->deadline = Steady::now() + deadline_span();
        if (n == 0) end_transfer(it);  // the empty piece was the last
        XFlush(server_.dpy);
    }

    void end_transfer(std::vector<Transfer>::iterator it) {
        const Window requestor = it->requestor;
        transfers_.erase(it);
        // One requestor can have several transfers at once, through MULTIPLE. The event selection
        // covers its whole window, so it is dropped only with the last of them.
        const bool still = std::any_of(transfers_.begin(), transfers_.end(),
                                       [&](const Transfer& t) { return t.requestor == requestor; });
        if (!still) XSelectInput(server_.dpy, requestor, NoEventMask);
    }

    void expire_transfers() {
        const auto now = Steady::now();
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            if (it->deadline <= now) {
                end_transfer(it);
                // The erase invalidated the iterator, so the search starts over; each restart
                // follows a removal, so it ends.
                it = transfers_.begin();
            } else {
                ++it;
            }
        }
    }

    X11SelectionReader reader_;

    // The serving thread's.
    X11Connection server_;
    // The server assigns extension event numbers at run time; the XFixes notice is recognised by
    // its offset from this base.
    int fixes_base_ = 0;
    X11ClipboardOptions options_;
    Atom clipboard_ = None;
    // In the order offered, with each name once; meaningful only while owned_ is true.
    std::vector<ClipFormat> content_;
    bool owned_ = false;
    Time own_time_ = 0;
    // Moves once for each taking of ours and once for each other change that XFixes reports.
    std::uint32_t sequence_ = 1;
    bool handing_ = false;  // a SAVE_TARGETS request is out
    std::function<void(const ClipRequest&)> asked_;  // told of each request of the content

    // The clipboard manager's answer, for the caller of hand_to_manager().
    std::mutex hand_lock_;
    std::condition_variable hand_cv_;
    // None while no answer has come; true when the manager saved the content, false when it
    // refused. Guarded by hand_lock_.
    std::optional<bool> hand_answer_;
    std::vector<Transfer> transfers_;

    // Set once the selection was taken from us, for wait_until_taken().
    std::mutex lost_lock_;
    std::condition_variable lost_cv_;
    bool lost_ = false;

    std::mutex task_lock_;
    std::deque<std::function<void()>> tasks_;
    // Guarded by task_lock_, like the queue.
    bool stopping_ = false;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

// The body of the keeper process. Reads the hand-over until the other side ends its sending, takes
// the selection, and answers with one byte on the same descriptor, which must therefore work both
// ways. Gives 2 when the message cannot be read or no clipboard can be made, and 0 otherwise, also
// when another program was faster.
int run_x11_clipboard_keeper(int fd) {
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    auto hand_over = read_keeper_message(bytes);
    // This process may live for a long time, so the raw message is freed at once, and the parsed
    // copy as soon as the clipboard has its own.
    bytes.clear();
    bytes.shrink_to_fit();
    if (!hand_over) return 2;
    X11ClipboardOptions options;
    options.selection = hand_over->selection;
    auto made = make_x11_clipboard(hand_over->display.c_str(), options);
    if (!made) return 2;
    // The cast holds because make_x11_clipboard() creates no other kind of clipboard.
    auto* clipboard = static_cast<X11Clipboard*>(made->get());
    const bool ours = clipboard->take_over(static_cast<Window>(hand_over->owner), hand_over->formats);
    hand_over.reset();
    // Written only after the taking is settled, so 'k' tells the waiting program that the
    // selection is already held here.
    const char word = ours ? 'k' : 'n';
    (void)!::write(fd, &word, 1);
    ::close(fd);
    if (!ours) return 0;
    // The serving thread answers requests while this one sleeps; the process ends when another
    // program copies.
    clipboard->wait_until_taken();
    return 0;
}

// Opens two connections to the same display: one to serve from, one to read other owners' content,
// so that a wait on one does not hold up the other.
Result<std::shared_ptr<Clipboard>> make_x11_clipboard(const char* display_name, X11ClipboardOptions options) {
    auto server = connect_x11(display_name);
    if (!server) return fail(server.error());
    int fixes_base = 0, fixes_error = 0;
    if (!XFixesQueryExtension(server->dpy, &fixes_base, &fixes_error)) {
        server->close();
        return fail("the X display offers no XFixes");
    }
    int major = 5, minor = 0;
    // The XFixes protocol wants the version agreed on before its other requests, and the
    // constructor makes one of those.
    XFixesQueryVersion(server->dpy, &major, &minor);
    auto reader = connect_x11(display_name);
    if (!reader) {
        server->close();
        return fail(reader.error());
    }
    return std::shared_ptr<Clipboard>(
        std::make_shared<X11Clipboard>(std::move(*reader), std::move(*server), fixes_base, options));
}

}  // namespace mivo::desktop
