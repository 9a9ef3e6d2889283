// The X11 clipboard and the paste keys against a real X server: an Xvfb of the test's own (skipped
// when Xvfb is missing), other programs played by plain Xlib clients on connections of their own: an
// owner that copies, readers that paste, and a clipboard history that honours the password hint.
#include <gtest/gtest.h>

// Ours first: Xlib defines Status as a macro.
#include "platform/desktop/linux/input_keys.hpp"
#include "platform/desktop/linux/x11_clipboard.hpp"
#include "platform/desktop/linux/x11_wait.hpp"
#include "platform/input/linux/x11_input.hpp"
#include "tests/support/x_clipboard_clients.hpp"
#include "tests/support/x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mivo::desktop {
namespace {

using namespace std::chrono_literals;

using test_support::Client;
using test_support::History;
using test_support::Manager;
using test_support::Owner;
using test_support::ask_for_paste;
using test_support::paste;
using test_support::take_paste;
using test_support::Pasted;

const ClipFormat* find(const std::vector<ClipFormat>& formats, const std::string& name) {
    for (const auto& f : formats)
        if (f.name == name) return &f;
    return nullptr;
}

class X11Display : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<test_support::XServer>();
        if (server_->display.empty()) GTEST_SKIP() << "Xvfb is missing or did not start";
        display = server_->display;
    }
    std::unique_ptr<test_support::XServer> server_;
    std::string display;
};

TEST(X11ClipboardOpen, WithoutADisplayItSaysWhy) {
    const char* kept = std::getenv("DISPLAY");
    const std::string old = kept ? kept : "";
    ::unsetenv("DISPLAY");
    auto none = make_x11_clipboard(nullptr);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "there is no X display (DISPLAY is not set)");
    auto gone = make_x11_clipboard(":987");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "the X display :987 does not answer");
    if (kept) ::setenv("DISPLAY", old.c_str(), 1);
}

constexpr std::size_t kLimit = std::size_t{64} << 20;

// The round of a paste: copy what another program copied, put the dictated text marked secret, and
// give the copy back; the history never keeps the dictated text.
TEST_F(X11Display, ThePasteRoundCopiesMarksAndGivesBack) {
    History history(display);
    auto owner = std::make_unique<Owner>(
        display, std::map<std::string, Owner::Target>{{"UTF8_STRING", {"UTF8_STRING", "what I copied"}},
                                                      {"text/html", {"text/html", "<b>what I copied</b>"}},
                                                      {"PIXMAP", {"PIXMAP", ""}}});
    ASSERT_TRUE(owner->owns());
    ASSERT_TRUE(history.looked_at(1));

    auto made = make_x11_clipboard(display.c_str());
    ASSERT_TRUE(made.has_value()) << made.error();
    Clipboard& clip = **made;
    const std::uint32_t before = clip.sequence();
    EXPECT_EQ(clip.sequence(), before);  // nothing changed between two readings

    auto saved = clip.content(kLimit);
    ASSERT_TRUE(saved) << saved.error().text;
    ASSERT_NE(find(*saved, "UTF8_STRING"), nullptr);
    EXPECT_EQ(find(*saved, "UTF8_STRING")->bytes, "what I copied");
    ASSERT_NE(find(*saved, "text/html"), nullptr);
    EXPECT_EQ(find(*saved, "text/html")->bytes, "<b>what I copied</b>");
    EXPECT_EQ(find(*saved, "PIXMAP"), nullptr);  // a drawable is never copied
    EXPECT_EQ(find(*saved, "TARGETS"), nullptr);
    EXPECT_EQ(saved->size(), 2u);

    auto placed = clip.put({{kTextFormat, "dictated words"}}, true);
    ASSERT_TRUE(placed) << placed.error().text;
    EXPECT_NE(*placed, before);
    EXPECT_EQ(clip.sequence(), *placed);  // our own change is counted once

    Client reader(display);
    auto targets = paste(reader, "TARGETS");
    ASSERT_TRUE(targets.has_value());
    for (const char* t : {"x-kde-passwordManagerHint", "text/plain;charset=utf-8", "UTF8_STRING", "TEXT", "TIMESTAMP"})
        EXPECT_NE(std::find(targets->atoms.begin(), targets->atoms.end(), t), targets->atoms.end()) << t;
    auto hint = paste(reader, "x-kde-passwordManagerHint");
    ASSERT_TRUE(hint.has_value());
    EXPECT_EQ(hint->bytes, "secret");
    for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT"}) {
        auto got = paste(reader, t);
        ASSERT_TRUE(got.has_value()) << t;
        EXPECT_EQ(got->bytes, "dictated words") << t;
    }
    EXPECT_FALSE(paste(reader, "image/png").has_value());  // nothing for what was not put
    EXPECT_TRUE(owner->lost());
    ASSERT_TRUE(history.looked_at(2));

    auto own = clip.content(kLimit);  // while it is ours: what we put, the mark first
    ASSERT_TRUE(own);
    ASSERT_EQ(own->size(), 2u);
    EXPECT_EQ((*own)[0].name, "x-kde-passwordManagerHint");

    ASSERT_TRUE(clip.give_back(*placed, *saved));
    const std::uint32_t given = clip.sequence();
    EXPECT_NE(given, *placed);
    auto back = paste(reader, "UTF8_STRING");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->bytes, "what I copied");
    EXPECT_EQ(back->type, "UTF8_STRING");
    auto html = paste(reader, "text/html");
    ASSERT_TRUE(html.has_value());
    EXPECT_EQ(html->bytes, "<b>what I copied</b>");
    auto after = paste(reader, "TARGETS");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(std::find(after->atoms.begin(), after->atoms.end(), "x-kde-passwordManagerHint"), after->atoms.end());

    // A give-back whose counter has passed leaves the clipboard alone.
    auto stale = clip.give_back(*placed, {{kTextFormat, "stale"}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, ClipFailure::Kind::changed);
    EXPECT_EQ(clip.sequence(), given);
    EXPECT_EQ(paste(reader, "UTF8_STRING")->bytes, "what I copied");

    ASSERT_TRUE(history.looked_at(3));
    EXPECT_EQ(history.secrets(), 1);
    EXPECT_EQ(history.kept(), (std::vector<std::string>{"what I copied", "what I copied"}));
}

// An owner that never answers: the copy of its content says so once the answer limit has passed,
// and a put still takes the clipboard from it.
TEST_F(X11Display, AnOwnerThatDoesNotAnswerIsSaidAndStillGivesWay) {
    Client silent(display);
    XSetSelectionOwner(silent.d, silent.atom("CLIPBOARD"), silent.w, CurrentTime);
    XSync(silent.d, False);
    X11ClipboardOptions quick;
    quick.answer_limit = 200ms;
    auto made = make_x11_clipboard(display.c_str(), quick);
    ASSERT_TRUE(made.has_value()) << made.error();
    const auto asked = std::chrono::steady_clock::now();
    auto copied = (*made)->content(kLimit);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 190ms);  // the limit, within its rounding to ms
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, ClipFailure::Kind::unanswered);
    EXPECT_EQ(copied.error().text, "the program that holds the clipboard did not say what it holds");

    ASSERT_TRUE((*made)->put({{kTextFormat, "dictated words"}}, true));
    Client reader(display);
    auto got = paste(reader, "UTF8_STRING");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "dictated words");
}

// Who asks for the content: each request that took the bytes of a format is told with the window it
// came from (MULTIPLE too), and so is each asking for the list of formats; asking for the time, or
// for a format we do not hold, is not.
TEST_F(X11Display, EachRequestForTheContentIsToldWithItsWindow) {
    auto made = make_x11_clipboard(display.c_str());
    ASSERT_TRUE(made.has_value()) << made.error();
    Clipboard& clip = **made;
    std::mutex m;
    std::condition_variable cv;
    std::vector<WindowId> told;
    std::vector<ClipAsk> what;
    std::vector<std::string> into;
    ASSERT_TRUE(clip.watch_requests([&](const ClipRequest& r) {
        std::lock_guard g(m);
        told.push_back(r.requestor);
        what.push_back(r.what);
        into.push_back(r.into);
        cv.notify_all();
    }));
    ASSERT_TRUE(clip.put({{kTextFormat, "dictated words"}}, true));

    Client reader(display), other(display);
    for (const char* t : {"TARGETS", "TIMESTAMP", "image/png"}) (void)paste(reader, t);
    ASSERT_TRUE(paste(reader, "UTF8_STRING"));
    ASSERT_TRUE(paste(other, "text/plain;charset=utf-8"));
    // MULTIPLE: the pairs of targets and properties are in the requestor's property.
    const long pairs[] = {static_cast<long>(reader.atom("TARGETS")), static_cast<long>(reader.atom("MIVO_A")),
                          static_cast<long>(reader.atom("TEXT")), static_cast<long>(reader.atom("MIVO_B"))};
    XChangeProperty(reader.d, reader.w, reader.atom("TEST_PASTE"), reader.atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs), 4);
    ask_for_paste(reader, "MULTIPLE");
    ASSERT_TRUE(take_paste(reader));
    auto wait_for = [&](std::size_t n) {
        std::unique_lock g(m);
        return cv.wait_for(g, 5s, [&] { return told.size() >= n; });
    };
    ASSERT_TRUE(wait_for(4));
    {
        std::lock_guard g(m);
        EXPECT_EQ(told, (std::vector<WindowId>{reader.w, reader.w, other.w, reader.w}));
        EXPECT_EQ(what, (std::vector<ClipAsk>{ClipAsk::formats, ClipAsk::content, ClipAsk::content, ClipAsk::content}));
        EXPECT_EQ(into.at(1), "TEST_PASTE");  // the property the requestor named for the answer
    }

    // Nobody is told once the watch ends.
    ASSERT_TRUE(clip.watch_requests(nullptr));
    ASSERT_TRUE(paste(reader, "UTF8_STRING"));
    (void)clip.sequence();  // a turn of the serving thread, after the request's
    std::lock_guard g(m);
    EXPECT_EQ(told.size(), 4u);
}

// When the program ends, the clipboard it put back goes to the clipboard manager and outlives it;
// a secret content never goes there, and without a manager or without content there is nothing to do.
TEST_F(X11Display, AtTheEndTheClipboardManagerKeepsWhatWeOwn) {
    auto made = make_x11_clipboard(display.c_str());
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_FALSE((*made)->hand_to_manager());  // we own nothing
    const std::vector<ClipFormat> copied{{"UTF8_STRING", "what I copied"}, {"text/html", "<b>what I copied</b>"}};
    ASSERT_TRUE((*made)->put(copied, false));
    EXPECT_FALSE((*made)->hand_to_manager());  // no manager runs

    Manager manager(display);
    ASSERT_TRUE((*made)->put({{kTextFormat, "dictated words"}}, true));
    EXPECT_FALSE((*made)->hand_to_manager());  // a dictated text is never handed over
    EXPECT_EQ(manager.saves(), 0);

    ASSERT_TRUE((*made)->put(copied, false));
    EXPECT_TRUE((*made)->hand_to_manager());
    EXPECT_EQ(manager.saves(), 1);
    const auto saved = manager.saved();
    EXPECT_EQ(saved.count("x-kde-passwordManagerHint"), 0u);
    EXPECT_EQ(saved.count("TARGETS"), 0u);
    ASSERT_EQ(saved.count("UTF8_STRING"), 1u);
    EXPECT_EQ(saved.at("UTF8_STRING"), "what I copied");
    ASSERT_EQ(saved.count("text/html"), 1u);
    EXPECT_EQ(saved.at("text/html"), "<b>what I copied</b>");

    made->reset();  // the program ends
    Client reader(display);
    auto text = paste(reader, "UTF8_STRING");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->bytes, "what I copied");
    auto html = paste(reader, "text/html");
    ASSERT_TRUE(html.has_value());
    EXPECT_EQ(html->bytes, "<b>what I copied</b>");
}

// The clipboard's serving loop waits for its connection this way. Xlib keeps what it read from the
// socket in a queue of its own (a flush reads too), where a poll() of the socket cannot see it: an
// event already read ends the wait at once, or the manager's answer to the last hand-over, read
// with a flush, would wait until something else woke the loop. A wake byte and a time limit end it too.
TEST_F(X11Display, AWaitForTheDisplayEndsAtOnceForAnEventXlibAlreadyRead) {
    Client sender(display), waiter(display);
    ASSERT_NE(sender.d, nullptr);
    ASSERT_NE(waiter.d, nullptr);
    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    EXPECT_EQ(wait_for_display(waiter.d, wake[0], 20), XWake::timeout);

    XEvent note{};
    note.xclient.type = ClientMessage;
    note.xclient.window = waiter.w;
    note.xclient.message_type = sender.atom("MIVO_TEST_NOTE");
    note.xclient.format = 32;
    XSendEvent(sender.d, waiter.w, False, NoEventMask, &note);
    XSync(sender.d, False);
    // The server wrote the message before the answer to the waiter's round trip, which reads both:
    // the message is in Xlib's queue and the socket holds nothing more.
    XSync(waiter.d, False);
    ASSERT_EQ(XEventsQueued(waiter.d, QueuedAlready), 1);
    pollfd socket{ConnectionNumber(waiter.d), POLLIN, 0};
    ASSERT_EQ(::poll(&socket, 1, 0), 0);
    EXPECT_EQ(wait_for_display(waiter.d, wake[0], 5000), XWake::display);
    XEvent got;
    XNextEvent(waiter.d, &got);
    EXPECT_EQ(got.type, ClientMessage);

    ASSERT_EQ(::write(wake[1], "w", 1), 1);
    EXPECT_EQ(wait_for_display(waiter.d, wake[0], 5000), XWake::wake);
    ::close(wake[0]);
    ::close(wake[1]);
}

// Another program's copy moves the counter, whether it comes while ours is on the clipboard or not,
// and a give-back after it leaves that copy alone.
TEST_F(X11Display, AnotherProgramsCopyMovesTheCounter) {
    auto made = make_x11_clipboard(display.c_str());
    ASSERT_TRUE(made.has_value()) << made.error();
    Clipboard& clip = **made;
    auto placed = clip.put({{kTextFormat, "ours"}}, false);
    ASSERT_TRUE(placed);
    const std::uint32_t ours = *placed;
    {
        Owner other(display, {{"UTF8_STRING", {"UTF8_STRING", "theirs"}}});
        ASSERT_TRUE(other.owns());
        const std::uint32_t theirs = clip.sequence();
        EXPECT_NE(theirs, ours);
        auto formats = clip.content(kLimit);
        ASSERT_TRUE(formats);
        ASSERT_NE(find(*formats, "UTF8_STRING"), nullptr);
        EXPECT_EQ(find(*formats, "UTF8_STRING")->bytes, "theirs");
        EXPECT_EQ(clip.sequence(), theirs);

        auto late = clip.give_back(ours, {{kTextFormat, "what was there before"}});
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind, ClipFailure::Kind::changed);
        EXPECT_FALSE(other.lost());
        Client reader(display);
        EXPECT_EQ(paste(reader, "UTF8_STRING")->bytes, "theirs");
    }
    // The owner went away: the clipboard is empty now, which is a change too.
    EXPECT_NE(clip.sequence(), ours);
    auto none = clip.content(kLimit);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// A text above the piece size goes out in INCR pieces and is read back the same way; a reader with a
// smaller limit leaves that format out and keeps the rest.
TEST_F(X11Display, LargeDataGoesInPiecesAndTheReadLimitHolds) {
    X11ClipboardOptions small_pieces;
    small_pieces.piece_size = 64 << 10;
    auto writer = make_x11_clipboard(display.c_str(), small_pieces);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    std::string big(3u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE((*writer)->put({{kTextFormat, big}, {"text/html", "<p>small</p>"}}, false));

    Client reader(display);
    auto pasted = paste(reader, "UTF8_STRING");
    ASSERT_TRUE(pasted.has_value());
    EXPECT_EQ(pasted->bytes.size(), big.size());
    EXPECT_TRUE(pasted->bytes == big);
    EXPECT_EQ(pasted->type, "UTF8_STRING");

    auto other = make_x11_clipboard(display.c_str());
    ASSERT_TRUE(other.has_value());
    auto all = (*other)->content(kLimit);
    ASSERT_TRUE(all);
    ASSERT_NE(find(*all, kTextFormat), nullptr);
    EXPECT_TRUE(find(*all, kTextFormat)->bytes == big);
    ASSERT_NE(find(*all, "UTF8_STRING"), nullptr);
    EXPECT_TRUE(find(*all, "UTF8_STRING")->bytes == big);

    auto kept = (*other)->content(1u << 20);
    ASSERT_TRUE(kept);
    EXPECT_EQ(find(*kept, kTextFormat), nullptr);
    EXPECT_EQ(find(*kept, "UTF8_STRING"), nullptr);
    ASSERT_NE(find(*kept, "text/html"), nullptr);
    EXPECT_EQ(find(*kept, "text/html")->bytes, "<p>small</p>");
}

// The paste keys arrive at the focused window as Ctrl+V; the input layer's own hooks know them as
// injected, and a held Shift is seen.
TEST_F(X11Display, ThePasteKeysReachTheFocusedWindow) {
    ::setenv("DISPLAY", display.c_str(), 1);
    Client target(display);
    XSelectInput(target.d, target.w, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
    XResizeWindow(target.d, target.w, 100, 100);
    XMapWindow(target.d, target.w);
    ASSERT_TRUE(target.wait([](const XEvent& e) { return e.type == MapNotify; }).has_value());
    XSetInputFocus(target.d, target.w, RevertToParent, CurrentTime);
    XSync(target.d, False);

    auto layer = input::open_x11_input();
    std::mutex m;
    std::vector<input::InputEvent> heard;
    std::atomic<bool> hooked{false};
    std::thread hook_thread([&] {
        auto hooks = layer->install_hooks([&](const input::InputEvent& e) {
            std::lock_guard g(m);
            heard.push_back(e);
        });
        hooked = hooks.has_value();
        while (layer->wait_message() != input::ThreadMessage::quit) {
        }
        if (hooks) layer->remove_hooks(*hooks);
    });
    for (int i = 0; i < 200 && !hooked; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(hooked);
    std::atomic<int> moves{0};
    ASSERT_TRUE(layer->on_keys_moved([&moves] { ++moves; }));

    auto keys = make_input_key_sender(layer);
    EXPECT_FALSE(keys->modifier_held());
    Client other(display);  // another program holds Shift
    const KeyCode shift = XKeysymToKeycode(other.d, XK_Shift_L);
    XTestFakeKeyEvent(other.d, shift, True, CurrentTime);
    XSync(other.d, False);
    EXPECT_TRUE(keys->modifier_held());
    XTestFakeKeyEvent(other.d, shift, False, CurrentTime);
    XSync(other.d, False);
    EXPECT_FALSE(keys->modifier_held());

    const std::vector<KeyEvent> strokes{{Key::control, true}, {Key::v, true}, {Key::v, false}, {Key::control, false}};
    EXPECT_EQ(keys->send(strokes), 4u);
    std::vector<std::pair<int, KeySym>> arrived;
    unsigned v_state = 0;
    while (arrived.size() < 4) {
        auto ev = target.wait([](const XEvent& e) { return e.type == KeyPress || e.type == KeyRelease; });
        ASSERT_TRUE(ev.has_value()) << "only " << arrived.size() << " keys arrived";
        const KeySym sym = XLookupKeysym(&ev->xkey, 0);
        if (sym == XK_Shift_L) continue;  // the other program's
        if (sym == XK_v && ev->type == KeyPress) v_state = ev->xkey.state;
        arrived.emplace_back(ev->type, sym);
    }
    EXPECT_EQ(arrived, (std::vector<std::pair<int, KeySym>>{
                           {KeyPress, XK_Control_L}, {KeyPress, XK_v}, {KeyRelease, XK_v}, {KeyRelease, XK_Control_L}}));
    EXPECT_TRUE(v_state & ControlMask);

    // The hooks heard the Shift of the other program as a key, and our four strokes as injected.
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard g(m);
            if (heard.size() >= 6 && moves.load() >= 6) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Each of the six keys moved, heard by a hook or not: the watch of the held keys wakes for them.
    EXPECT_EQ(moves.load(), 6);
    layer->on_keys_moved(nullptr);
    layer->post_message(input::ThreadMessage::quit);
    hook_thread.join();
    std::lock_guard g(m);
    ASSERT_EQ(heard.size(), 6u);
    EXPECT_EQ(heard[0].key, 0xA0u);
    EXPECT_FALSE(heard[0].injected);
    EXPECT_FALSE(heard[1].injected);
    const std::uint32_t keys_heard[] = {0xA2, 0x56, 0x56, 0xA2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(heard[2 + i].key, keys_heard[i]) << i;
        EXPECT_TRUE(heard[2 + i].injected) << i;
    }
}

}  // namespace
}  // namespace mivo::desktop
