/*
 * Checks how device events become readable text, from single codes up to a whole report, and how
 * clock stamps become seconds. Events go into a list as stamp, code and role; the report walks
 * that list from the newest back, merges repeats of the same code and role, and joins the
 * resulting lines with semicolons. Stamps and ages are in milliseconds, while the text shows
 * seconds with two decimals. Most tests pass the current time explicitly, so their expected ages
 * are exact.
 */
#include <gtest/gtest.h>

#include "capture/encode/capture_clock.hpp"
#include "capture/encode/device_events.hpp"

namespace mivo::capture {
namespace {

// One row of the vocabulary table; tag is the printable form of code and also labels a failed
// check.
struct TextCase {
    std::uint32_t code;
    const char* text;
    const char* tag;
};

// Codes outside the vocabulary get the catch-all text. All four bytes must match: "dIn " with its
// trailing space is known, "dInx" is not.
TEST(DeviceEvents, VocabularyAndTags) {
    const TextCase cases[] = {
        {fourcc('g', 'o', 'i', 'n'), "started or stopped running", "goin"},
        {fourcc('g', 'o', 'n', 'e'), "started or stopped being used elsewhere", "gone"},
        {fourcc('s', 't', 'p', 'd'), "stopped abnormally", "stpd"},
        {fourcc('s', 't', 'm', '#'), "changed its streams", "stm#"},
        {fourcc('s', 'l', 'a', 'y'), "changed its channels", "slay"},
        {fourcc('s', 's', 'r', 'c'), "changed its data source", "ssrc"},
        {fourcc('l', 'i', 'v', 'n'), "went away or came back", "livn"},
        {fourcc('l', 't', 'n', 'c'), "changed its latency", "ltnc"},
        {fourcc('n', 's', 'r', 't'), "changed its sample rate", "nsrt"},
        {fourcc('d', 'i', 'f', 'f'), "was reconfigured", "diff"},
        {fourcc('d', 'O', 'u', 't'), "changed its default output", "dOut"},
        {fourcc('d', 'I', 'n', ' '), "changed its default input", "dIn "},
        {fourcc('o', 'v', 'e', 'r'), "overloaded", "over"},
        {fourcc('f', 's', 'i', 'z'), "changed its buffer size", "fsiz"},
        {fourcc('v', 'o', 'l', 'm'), "moved its volume", "volm"},
        {fourcc('m', 'u', 't', 'e'), "moved its mute", "mute"},
        {fourcc('t', 'f', 'm', 't'), "changed its format", "tfmt"},
        {fourcc('p', 'r', 's', '#'), "changed its list of audio apps", "prs#"},
        {fourcc('x', 'x', 'x', 'x'), "said something", "xxxx"},
        {fourcc('d', 'I', 'n', 'x'), "said something", "dInx"},
        {0x61008062u, "said something", "a..b"},  // bytes 0 and 0x80 show as "."
        {0x1F7F7E20u, "said something", "..~ "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_event_text(c.code), c.text) << c.tag;
        // The high byte is printed first. Bytes 0x20 to 0x7E appear as themselves and others as a
        // dot, so 0x1F7F7E20 gives two dots, a tilde and a space.
        EXPECT_EQ(four_char_code(c.code), c.tag);
    }
}

TEST(DeviceEvents, Lines) {
    std::vector<std::string> lines;
    // Each item holds age in ms, code, role and repeat count. A count of 1 prints no multiplier,
    // and ages are rounded: 29999 ms reads 30.00s.
    const DeviceEventItem items[] = {
        {1250, fourcc('n', 's', 'r', 't'), 2, 2},
        {400, fourcc('l', 'i', 'v', 'n'), 3, 1},
        {0, fourcc('x', 'x', 'x', 'x'), 5, 3},
        {29999, fourcc('d', 'O', 'u', 't'), 1, 1},
    };
    // Lines come out in the order of the items, not sorted by age.
    device_event_lines(items, lines);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "the microphone changed its sample rate (nsrt) \u00D72 1.25s before",
                         "the microphone, which is also the output device, went away or came back (livn) 0.40s before",
                         "the machine said something (xxxx) \u00D73 0.00s before",
                         "the output device changed its default output (dOut) 30.00s before",
                     }));
    // Roles 0 and 4 do not occur in the items above, so their names are checked directly.
    EXPECT_EQ(device_role_name(0), "the recording's device");
    EXPECT_EQ(device_role_name(4), "the tap");
}

// With nothing recorded the newest stamp is 0 and the report is an empty string, whether or not a
// current time is passed.
TEST(DeviceEvents, EmptyListReportsNothing) {
    auto list = new_device_event_list();
    EXPECT_EQ(list->last_event_ms(), 0u);
    EXPECT_EQ(device_events_report(*list), "");
    EXPECT_EQ(device_events_report(*list, 100000), "");
}

TEST(DeviceEvents, ReportKeepsSixNewestKindsAndCountsRepeats) {
    DeviceEventList list;
    const std::uint32_t kinds[] = {fourcc('g', 'o', 'i', 'n'), fourcc('g', 'o', 'n', 'e'), fourcc('s', 't', 'p', 'd'),
                                   fourcc('s', 't', 'm', '#'), fourcc('s', 'l', 'a', 'y'), fourcc('s', 's', 'r', 'c'),
                                   fourcc('l', 'i', 'v', 'n')};
    // Seven kinds, one per second, the first (oldest) one three times in a row.
    std::uint64_t t = 100000;
    list.record({t, kinds[0], 2});
    list.record({t += 100, kinds[0], 2});
    // The first pass of this loop records goin a third time, at 101100; livn comes last, at
    // 107100.
    for (const auto kind : kinds) list.record({t += 1000, kind, 2});
    EXPECT_EQ(list.last_event_ms(), t);
    // At 107600 goin is only 6.5 s old, well inside the 30 s window, so it is the limit of six
    // items that drops it.
    const std::string report = device_events_report(list, t + 500);
    // Newest first: livn, ssrc, slay, stm#, stpd, gone; goin (the seventh kind) is left out.
    EXPECT_EQ(report,
              "the microphone went away or came back (livn) 0.50s before; "
              "the microphone changed its data source (ssrc) 1.50s before; "
              "the microphone changed its channels (slay) 2.50s before; "
              "the microphone changed its streams (stm#) 3.50s before; "
              "the microphone stopped abnormally (stpd) 4.50s before; "
              "the microphone started or stopped being used elsewhere (gone) 5.50s before");

    // The same kind three times within 30 s is one item with ×3.
    DeviceEventList repeats;
    repeats.record({1000, kinds[1], 0});
    repeats.record({2000, kinds[1], 0});
    repeats.record({3000, kinds[1], 0});
    repeats.record({3500, kinds[1], 1});  // another role is another item
    // A merged item shows the age of its newest event: the three role 0 events end at 3000, hence
    // 1.00s at time 4000. The role 1 event at 3500 is newer and comes first.
    EXPECT_EQ(device_events_report(repeats, 4000),
              "the output device started or stopped being used elsewhere (gone) 0.50s before; "
              "the recording's device started or stopped being used elsewhere (gone) \u00D73 1.00s before");
}

// The age limit is inclusive: an event is reported at 30000 ms and dropped at 30001 ms.
TEST(DeviceEvents, AnEventOlderThan30SecondsEndsTheWalk) {
    DeviceEventList list;
    list.record({1000, fourcc('o', 'v', 'e', 'r'), 5});   // older still, a new kind: never reached
    list.record({5000, fourcc('n', 's', 'r', 't'), 2});   // 30.001 s old
    list.record({20000, fourcc('m', 'u', 't', 'e'), 2});  // 15.001 s old
    EXPECT_EQ(device_events_report(list, 35001), "the microphone moved its mute (mute) 15.00s before");
    // Exactly 30 s still counts; an event stamped ahead of now has age 0.
    EXPECT_EQ(device_events_report(list, 35000),
              "the microphone moved its mute (mute) 15.00s before; "
              "the microphone changed its sample rate (nsrt) 30.00s before");
    DeviceEventList ahead;
    ahead.record({9000, fourcc('v', 'o', 'l', 'm'), 4});
    EXPECT_EQ(device_events_report(ahead, 8000), "the tap moved its volume (volm) 0.00s before");
}

// Stamps are at most 63 ms apart among the kept events and there are just six roles, so neither
// the age limit nor the six-item limit hides anything here; only the list's capacity shapes the
// counts.
TEST(DeviceEvents, ListKeepsThe64Newest) {
    DeviceEventList list;
    for (std::uint64_t i = 1; i <= 70; ++i) list.record({i, fourcc('d', 'i', 'f', 'f'), static_cast<std::uint8_t>(i % 6)});
    // 64 newest are stamps 7..70; six roles, each repeated.
    const std::string report = device_events_report(list, 70);
    // Stamps 7 to 66 give each role ten events, and 67 to 70 add one more to roles 1 to 4.
    EXPECT_NE(report.find("\u00D711"), std::string::npos) << report;  // 64 = 4×11 + 2×10
    EXPECT_NE(report.find("\u00D710"), std::string::npos) << report;
    // If all 70 events were kept, roles 1 to 4 would have twelve each.
    EXPECT_EQ(report.find("\u00D712"), std::string::npos) << report;
}

TEST(CaptureClock, SecondsSinceAStamp) {
    // A stamp of 0 means there is no start, so the result is empty instead of a huge number of
    // seconds.
    EXPECT_EQ(secs_since_start(0, 5000), std::nullopt);
    EXPECT_EQ(secs_since_start(0), std::nullopt);
    EXPECT_EQ(secs_since_start(3500, 5000), 1.5);
    // A start later than now gives zero; subtracting the unsigned stamps directly would wrap
    // around.
    EXPECT_EQ(secs_since_start(6000, 5000), 0.0);
    EXPECT_EQ(start_instant(), start_instant());
    const std::uint64_t a = capture_clock_ms();
    // Two readings may fall in the same millisecond, so equality has to pass.
    EXPECT_LE(a, capture_clock_ms());
}

}  // namespace
}  // namespace mivo::capture
