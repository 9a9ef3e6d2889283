// Page scripts, the audio layer's choice, the log switch, the URL opener's scope check and the scan switch.
#include <gtest/gtest.h>

#include <regex>

#include "app/audio_choice.hpp"
#include "app/input_choice.hpp"
#include "platform/input/sim/sim_input.hpp"
#include "app/log_switch.hpp"
#include "app/page_scripts.hpp"
#include "app/platform_switch.hpp"
#include "app/scan_child.hpp"
#include "app/url_opener.hpp"
#include "platform/audio/sim/sim_backend.hpp"
#include "tests/app/app_fixture.hpp"

namespace mivo::app {
namespace {

// Covers small separate pieces of the program's start: scripts put into the pages, the choice of
// platform, audio and input layers, the log filter, the scope check for opened addresses and the
// scan switch. Most choices return their result together with an optional one-line note, and the
// tests compare that note word for word. The audio and input choices receive their layers as
// functions, so a test can make one fail and count which were called. No test depends on another.
TEST(PageScripts, DeviceAndFlavour) {
    EXPECT_EQ(device_plugin().name, "mivodevice");
    // The object is defined even with no members, so a page can read one of them without first
    // checking that the object exists.
    EXPECT_EQ(device_plugin().init_script, "window.__MIVO_DEVICE__ = {};");
    EXPECT_EQ(flavour_plugin().name, "flavour");
    EXPECT_EQ(flavour_plugin().init_script,
              "Object.defineProperty(window, '__MIVO_DISTRIBUTION__', { value: 'direct' });");
    EXPECT_EQ(build_plugin().name, "mivobuild");
    EXPECT_EQ(build_script("0.2.253-b8d4a219"), "Object.defineProperty(window, '__MIVO_BUILD__', { value: \"0.2.253-b8d4a219\" });");
    // Whatever the label holds, it stays one JavaScript string.
    EXPECT_EQ(build_script("a'\"</script>"), "Object.defineProperty(window, '__MIVO_BUILD__', { value: \"a'\\\"</script>\" });");
    // Each run has a name of its own: the pages tell what an ended run left behind by it.
    EXPECT_EQ(run_plugin().name, "mivorun");
    EXPECT_EQ(run_script("0123abcd"), "Object.defineProperty(window, '__MIVO_RUN__', { value: \"0123abcd\" });");
    const std::string a = fresh_run_name(), b = fresh_run_name();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
    EXPECT_NE(a, b);
    // Each call makes a new name, so a program that wants one name for its whole run has to call
    // this once and keep the result.
    EXPECT_NE(run_plugin().init_script, run_plugin().init_script);
    nlohmann::json d = nlohmann::json::object();
    // Put in first but printed second: a nlohmann::json object keeps its keys sorted, so the
    // script does not depend on the order of these calls.
    put_device_member(d, "os_version", std::string("11"));
    put_device_member(d, "os", std::string("Linux"));
    // An empty value and an absent one are both left out, which is why the script below has no
    // "model".
    put_device_member(d, "model", std::string(""));
    put_device_member(d, "model", std::nullopt);
    EXPECT_EQ(device_script(d), R"(window.__MIVO_DEVICE__ = {"os":"Linux","os_version":"11"};)");
}

TEST(PlatformSwitch, AnUnknownValueIsSaidInOneLine) {
    // The cast gives the list one element type: a bare nullptr beside string literals would not
    // let the compiler deduce it.
    for (const char* known : {static_cast<const char*>(nullptr), "sim", "linux"})
        EXPECT_EQ(platform_switch_note(known), std::nullopt) << (known ? known : "(unset)");
    EXPECT_EQ(platform_switch_note(""), "MIVO_PLATFORM is set but empty; using the default layers");
    // The line names the value it refused, quoted, with what would break the line escaped.
    for (const char* unknown : {"Sim", "simulated", "windows", " linux", "x11"})
        EXPECT_EQ(platform_switch_note(unknown), "MIVO_PLATFORM is \"" + std::string(unknown) +
                                                     "\", which is neither sim nor linux; using the default layers")
            << unknown;
    EXPECT_EQ(platform_switch_note("si\nm"), "MIVO_PLATFORM is \"si\\nm\", which is neither sim nor linux; using the default layers");
}

// Which layer each switch and each answer gives, and the one line a fall-back comes with (none
// when the choice is what was asked).
TEST(AudioChoice, EachFallBackIsSaidInOneLine) {
    // Three backends with equal content, told apart by address alone: comparing shared pointers
    // below shows exactly which one was chosen.
    const auto pulse = audio::sim::SimBackend::create(audio::sim::Machine{}, system_clock());
    const auto scripted = audio::sim::SimBackend::create(audio::sim::Machine{}, system_clock());
    const auto empty = audio::sim::SimBackend::create(audio::sim::Machine{}, system_clock());
    struct Case {
        std::optional<std::string_view> platform;
        // These make the layer functions fail. The order tried is PulseAudio, then the script,
        // then the empty machine, and "sim" starts at the script. With "linux" and both false, two
        // failures lead to the empty machine and one note tells of both.
        bool pulse_answers, script_reads;
        std::shared_ptr<audio::Backend> want;
        std::optional<std::string> note;
    } cases[] = {
        {std::nullopt, true, true, pulse, std::nullopt},
        {"linux", true, false, pulse, std::nullopt},
        {"sim", true, true, scripted, std::nullopt},
        {std::nullopt, false, true, scripted, "PulseAudio did not answer (no server); using the simulated machine"},
        {"linux", false, false, empty,
         "PulseAudio did not answer (no server) and MIVO_SIM holds no machine; using an empty simulated machine"},
        {"sim", true, false, empty, "MIVO_SIM holds no machine; using an empty simulated machine"},
    };
    for (const auto& c : cases) {
        int pulse_asked = 0;
        AudioLayers layers;
        layers.pulse = [&]() -> Result<std::shared_ptr<audio::Backend>> {
            // Counted before the answer is decided, so a failed attempt counts as well.
            ++pulse_asked;
            // The reason given here reappears in brackets in the note: "PulseAudio did not answer
            // (no server)".
            if (!c.pulse_answers) return fail("no server");
            return pulse;
        };
        layers.simulated = [&]() -> Result<std::shared_ptr<audio::Backend>> {
            if (!c.script_reads) return fail("MIVO_SIM holds no machine");
            return scripted;
        };
        // The last resort returns a backend and not a Result, so it has no way to report a
        // failure.
        layers.empty = [&] { return std::shared_ptr<audio::Backend>(empty); };
        const auto got = choose_audio(c.platform, layers);
        const std::string label(c.platform.value_or("(unset)"));
        EXPECT_EQ(got.backend, c.want) << label;
        EXPECT_EQ(got.note, c.note) << label;
        // Asked for the simulated machine, the program does not ask a sound server.
        EXPECT_EQ(pulse_asked, c.platform == "sim" ? 0 : 1) << label;
    }
}

// The same for the input layer: X11 where it is asked for or answers, else the simulated keys, with
// one line when the simulated keys stand in for a display that does not answer.
TEST(InputChoice, EachFallBackIsSaidInOneLine) {
    // Both layers are simulated, so the test needs no X display. Only their addresses tell which
    // one was chosen.
    const std::shared_ptr<input::InputLayer> x11 = std::make_shared<input::SimInput>(system_clock());
    const std::shared_ptr<input::InputLayer> scripted = std::make_shared<input::SimInput>(system_clock());
    const std::string no_display = "no X display answers: the trigger keys come from the simulated machine";
    struct Case {
        // A value that is neither "linux" nor "sim", such as "other", goes the way of an unset
        // one: the display is asked once, and the simulated keys step in if it does not answer.
        std::optional<std::string_view> platform;
        bool display_answers;
        std::shared_ptr<input::InputLayer> want;
        std::optional<std::string> note;
        int display_asked;  // how often the choice asked whether the display answers
    } cases[] = {
        {std::nullopt, true, x11, std::nullopt, 1},
        {std::nullopt, false, scripted, no_display, 1},
        {"linux", true, x11, std::nullopt, 0},
        {"linux", false, x11, std::nullopt, 0},  // asked for: its hooks say why they cannot be had
        {"sim", true, scripted, std::nullopt, 0},
        {"sim", false, scripted, std::nullopt, 0},
        {"other", false, scripted, no_display, 1},
    };
    for (const auto& c : cases) {
        int asked = 0, x11_made = 0, sim_made = 0;
        InputLayers layers;
        // Counted because asking is part of the choice: a platform named outright settles the
        // layer, and the display must not be asked then.
        layers.x11_answers = [&] {
            ++asked;
            return c.display_answers;
        };
        layers.x11 = [&] {
            ++x11_made;
            return x11;
        };
        layers.simulated = [&] {
            ++sim_made;
            return scripted;
        };
        const auto got = choose_input(c.platform, layers);
        const std::string label = std::string(c.platform.value_or("(unset)")) + (c.display_answers ? ", display" : ", no display");
        EXPECT_EQ(got.layer, c.want) << label;
        EXPECT_EQ(got.note, c.note) << label;
        EXPECT_EQ(asked, c.display_asked) << label;
        // Only the chosen layer is made: the other one opens no display connection and plays no script.
        EXPECT_EQ(x11_made + sim_made, 1) << label;
    }
}

TEST(LogSwitch, AValueIsTakenOrSaidInOneLineAndTheDefaultHolds) {
    const auto unset = log_switch(nullptr);
    EXPECT_EQ(unset.note, std::nullopt);
    // The default lets info through and stops debug. The refused value below is measured against
    // the same default.
    EXPECT_TRUE(unset.filter.passes(LogLevel::info, "capture"));
    EXPECT_FALSE(unset.filter.passes(LogLevel::debug, "capture"));
    // Every topic of the program can be named.
    for (std::string_view topic : log_topics()) {
        // The topic is copied into a string because a string_view need not end in a null, which a
        // C string must. That string is gone after this statement, so the returned filter must not
        // point into it. The "*:error" part holds the other topics down, so debug can pass only
        // through the topic's own entry.
        const auto taken = log_switch((std::string(topic) + ":debug,*:error").c_str());
        EXPECT_EQ(taken.note, std::nullopt) << topic;
        EXPECT_TRUE(taken.filter.passes(LogLevel::debug, topic)) << topic;
    }
    EXPECT_EQ(log_switch("").note, "MIVO_LOG is set but empty; printing errors, warnings and info of every topic");
    // The second half is valid by itself. Had "*:error" been applied, info for "capture" would be
    // stopped, so the check below proves that one bad entry drops the whole value.
    const auto refused = log_switch("capture:loud,*:error");
    EXPECT_EQ(refused.note, "MIVO_LOG is \"capture:loud,*:error\", but the level \"loud\" is none of error, warning, info and "
                            "debug; printing errors, warnings and info of every topic instead");
    EXPECT_TRUE(refused.filter.passes(LogLevel::info, "capture")) << "nothing of a refused value is taken";
    const auto unknown = log_switch("captrue:debug");
    ASSERT_TRUE(unknown.note);
    // Only the beginning is compared, so a topic added further down the list does not break this
    // test.
    EXPECT_TRUE(unknown.note->starts_with("MIVO_LOG is \"captrue:debug\", but the topic \"captrue\" is none of app, shell, "))
        << *unknown.note;
}

TEST(UrlOpener, ScopesFromTheGate) {
    auto cat = context::make_permission_catalogue();
    auto policy = *context::resolve_builtin_policy(cat);
    // The scopes come from the built-in policy, for this window and this command, so a change to
    // that policy shows up in the table below.
    auto scopes = *context::check_call(policy, "main", "plugin:opener|open_url");
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {{"https://mivo.app/x?y", true}, {"http://a", true},  {"mailto:x@y", true},
                 {"tel:+1", true},               {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
                 {"claude://claude.ai/new?q=hello", true}, {"claude://claude.ai/other", false}};
    // No program is named here. The claude scheme is admitted by more than its name: the "/new"
    // address passes and "/other" does not.
    for (auto& c : cases) EXPECT_EQ(url_admitted(scopes, c.url, std::nullopt), c.ok) << c.url;
    // Naming a program to open the address with is refused, even for an https address.
    EXPECT_FALSE(url_admitted(scopes, "https://a", std::string("firefox")));
    EXPECT_EQ(url_refusal("file:///x", std::nullopt), "Not allowed to open url file:///x");
    EXPECT_EQ(url_refusal("https://a", std::string("firefox")), "Not allowed to open url https://a with firefox");
}

TEST(ScanSwitch, OnlyTheFirstArgument) {
    std::string printed;
    auto out = [&](std::string_view s) { printed += s; };
    // False means that the program should start as usual. The switch counts only directly after
    // the program name and in this exact spelling.
    EXPECT_FALSE(run_scan_child_if_asked({"mivo"}, out));
    EXPECT_FALSE(run_scan_child_if_asked({"mivo", "x", "--mivo-scan", "p"}, out));
    EXPECT_FALSE(run_scan_child_if_asked({"mivo", "--MIVO-SCAN", "p"}, out));
    EXPECT_TRUE(printed.empty());
    // A missing path still counts as a scan request: the answer is true, so the caller must not go
    // on to start the program, and nothing is printed.
    EXPECT_TRUE(run_scan_child_if_asked({"mivo", "--mivo-scan"}, out));
    EXPECT_TRUE(printed.empty());
    EXPECT_TRUE(run_scan_child_if_asked({"mivo", "--mivo-scan", "/p.ogg"}, out));
    // A file that cannot be opened still gives one complete JSON line, with nulls for the results
    // and the system's reason in "why". The test relies on /p.ogg not existing.
    EXPECT_EQ(printed, "{\"durationSec\":null,\"left\":null,\"right\":null,\"why\":\"No such file or directory\"}\n");
}

}  // namespace
}  // namespace mivo::app
