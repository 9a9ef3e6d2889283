// Log settings: what each one lets through, and the settings that are refused whole with a sentence.
#include "core/runtime/log_filter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace mivo {
namespace {

constexpr std::array<std::string_view, 3> kKnown{"capture", "shell", "dictation"};

struct Judged {
    std::string_view topic;
    LogLevel level;
    bool printed;
};

struct SpecCase {
    const char* setting;
    std::vector<Judged> lines;
};

TEST(LogFilter, WhatASpecPrints) {
    using enum LogLevel;
    const SpecCase cases[] = {
        // The default: errors, warnings and info of every topic.
        {"info", {{"capture", info, true}, {"capture", debug, false}, {"shell", warning, true}}},
        // One topic more talkative, the others at their default.
        {"capture:debug", {{"capture", debug, true}, {"shell", debug, false}, {"shell", info, true}}},
        // The example of the documentation: a named topic beats "*" in either order.
        {"capture:debug,*:warning", {{"capture", debug, true}, {"shell", info, false}, {"shell", warning, true}}},
        {"*:warning,capture:debug", {{"capture", debug, true}, {"dictation", info, false}}},
        // A bare level is "*".
        {"warning", {{"capture", info, false}, {"capture", warning, true}}},
        // A topic named twice takes its last level; so does "*".
        {"capture:debug,capture:warning", {{"capture", info, false}, {"capture", warning, true}}},
        {"*:debug,*:error", {{"shell", warning, false}, {"shell", error, true}}},
        // Errors are printed whatever the setting says.
        {"*:error", {{"capture", error, true}, {"capture", warning, false}}},
        // Spaces around entries and parts are left aside.
        {" capture : debug , * : warning ", {{"capture", debug, true}, {"shell", info, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        auto f = parse_log_filter(c.setting, kKnown);
        ASSERT_TRUE(f) << f.error();
        for (const auto& l : c.lines)
            EXPECT_EQ(f->passes(l.level, l.topic), l.printed) << l.topic << " " << log_level_name(l.level);
    }
}

TEST(LogFilter, ABadSpecIsRefusedWholeWithASentence) {
    const struct {
        std::string_view setting;
        const char* sentence;
    } cases[] = {
        {"", "it holds an empty entry"},
        {"capture:debug,", "it holds an empty entry"},
        {",capture:debug", "it holds an empty entry"},
        {"capture:debug,,shell:info", "it holds an empty entry"},
        {"   ", "it holds an empty entry"},
        {"loud", "the level \"loud\" is none of error, warning, info and debug"},
        {"capture:", "the level \"\" is none of error, warning, info and debug"},
        {"capture:Debug", "the level \"Debug\" is none of error, warning, info and debug"},
        {"capture:5", "the level \"5\" is none of error, warning, info and debug"},
        {"capture:debug:x", "the level \"debug:x\" is none of error, warning, info and debug"},
        {"captrue:debug", "the topic \"captrue\" is none of capture, shell and dictation"},
        {":debug", "the topic \"\" is none of capture, shell and dictation"},
        {"shell:info,Capture:debug", "the topic \"Capture\" is none of capture, shell and dictation"},
        // A value a person typed is quoted safely, whatever it holds.
        {"ca\npture:debug", "the topic \"ca\\npture\" is none of capture, shell and dictation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting));
        auto f = parse_log_filter(c.setting, kKnown);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), c.sentence);
    }
}

TEST(LogFilter, TheDefaultPrintsInfoAndAbove) {
    const LogFilter f;
    EXPECT_TRUE(f.passes(LogLevel::info, "anything"));
    EXPECT_FALSE(f.passes(LogLevel::debug, "anything"));
}

}  // namespace
}  // namespace mivo
