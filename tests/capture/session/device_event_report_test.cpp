// Lines of the recent device-event report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/encode/device_events.hpp"

namespace mivo::capture {
namespace {

// The parameter is an array of five, four characters and the terminator, so a literal of any other
// length does not compile. Codes shorter than four need their blank written out, as in "dIn ".
constexpr std::uint32_t cc(const char (&c)[5]) { return fourcc(c[0], c[1], c[2], c[3]); }

struct TextCase {
    std::uint32_t code;
    const char* tag;
    const char* text;
};
// Found by googletest through the argument's type; a failing case is then shown by its tag instead
// of as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.tag; }

class SessionDeviceEventText : public ::testing::TestWithParam<TextCase> {};

// The tag and the sentence are checked separately because an unknown code still has a readable tag
// while its text falls back to "said something".
TEST_P(SessionDeviceEventText, CodeGivesTagAndText) {
    EXPECT_EQ(four_char_code(GetParam().code), GetParam().tag);
    EXPECT_EQ(device_event_text(GetParam().code), GetParam().text);
}

// Codes match on all four bytes: "dIn " with its blank is known, "dIn_" is not. In a tag, bytes
// outside 0x20 to 0x7E become dots, the high byte coming first: 0x1F7E7F20 gives a dot, "~", a dot
// and a blank.
INSTANTIATE_TEST_SUITE_P(
    Session, SessionDeviceEventText,
    ::testing::Values(TextCase{cc("goin"), "goin", "started or stopped running"},
                      TextCase{cc("gone"), "gone", "started or stopped being used elsewhere"},
                      TextCase{cc("stpd"), "stpd", "stopped abnormally"},
                      TextCase{cc("stm#"), "stm#", "changed its streams"},
                      TextCase{cc("slay"), "slay", "changed its channels"},
                      TextCase{cc("ssrc"), "ssrc", "changed its data source"},
                      TextCase{cc("livn"), "livn", "went away or came back"},
                      TextCase{cc("ltnc"), "ltnc", "changed its latency"},
                      TextCase{cc("nsrt"), "nsrt", "changed its sample rate"},
                      TextCase{cc("diff"), "diff", "was reconfigured"},
                      TextCase{cc("dOut"), "dOut", "changed its default output"},
                      TextCase{cc("dIn "), "dIn ", "changed its default input"},
                      TextCase{cc("over"), "over", "overloaded"},
                      TextCase{cc("fsiz"), "fsiz", "changed its buffer size"},
                      TextCase{cc("volm"), "volm", "moved its volume"},
                      TextCase{cc("mute"), "mute", "moved its mute"},
                      TextCase{cc("tfmt"), "tfmt", "changed its format"},
                      TextCase{cc("prs#"), "prs#", "changed its list of audio apps"},
                      TextCase{cc("xxxx"), "xxxx", "said something"},
                      TextCase{cc("dIn_"), "dIn_", "said something"},
                      TextCase{0x61006280u, "a.b.", "said something"},  // bytes 0 and 0x80
                      TextCase{0x1F7E7F20u, ".~. ", "said something"}));

TEST(SessionDeviceEventLines, RepeatMarkAgeAndRoles) {
    // The lines are appended, so what the caller already had must still stand first.
    std::vector<std::string> out{"kept"};
    // Each item holds the age in milliseconds, the code, the device's role and the number of
    // repeats. Roles 0 to 5 are the recording's device, the output device, the microphone, the
    // microphone that is also the output, the tap and the machine. A count of 1 gets no mark, 2
    // and more get one. Ages are shown to two decimals, so 12 345 ms reads 12.35s and 5 ms reads
    // 0.01s.
    const std::vector<DeviceEventItem> items{{1250, cc("nsrt"), 2, 2},
                        {400, cc("livn"), 3, 1},
                        {0, cc("dOut"), 5, 3},
                        {12'345, cc("zzzz"), 0, 1},
                        {5, cc("goin"), 1, 1},
                        {30'000, cc("over"), 4, 1}};
    device_event_lines(items, out);
    const std::vector<std::string> want{
        "kept",
        "the microphone changed its sample rate (nsrt) \u00d72 1.25s before",
        "the microphone, which is also the output device, went away or came back (livn) 0.40s before",
        "the machine changed its default output (dOut) \u00d73 0.00s before",
        "the recording's device said something (zzzz) 12.35s before",
        "the output device started or stopped running (goin) 0.01s before",
        "the tap overloaded (over) 30.00s before",
    };
    EXPECT_EQ(out, want);
}

TEST(SessionDeviceEventLines, NoItemsAddNothing) {
    std::vector<std::string> out;
    device_event_lines(std::vector<DeviceEventItem>{}, out);
    // No items means no line at all, not an empty one.
    EXPECT_TRUE(out.empty());
}

// The report a stall line quotes: newest first, repeats merged, six kinds at most, 30 s back.
TEST(SessionDeviceEventReport, RecentKindsNewestFirst) {
    DeviceEventList list;
    const std::uint32_t kinds[] = {cc("goin"), cc("gone"), cc("stpd"), cc("slay"), cc("ssrc"), cc("livn"), cc("nsrt")};
    std::uint64_t stamp = 100'000;
    // An event is recorded as stamp, code and role. The stamps run from 101 000 for "goin" to 107
    // 000 for the first "nsrt", a second apart.
    for (std::uint32_t k : kinds) list.record({stamp += 1000, k, 2});
    // Two more of the newest kind bring the last stamp to 109 000. They must merge with the first
    // into one entry with the count 3.
    list.record({stamp += 1000, cc("nsrt"), 2});
    list.record({stamp += 1000, cc("nsrt"), 2});
    EXPECT_EQ(list.last_event_ms(), stamp);
    const std::string report = list.report(stamp + 250);
    // A merged entry takes the age of its newest event: 109 250 - 109 000 is 0.25s. "livn" at 106
    // 000 follows with 3.25s.
    EXPECT_EQ(report.rfind("the microphone changed its sample rate (nsrt) \u00d73 0.25s before; "
                           "the microphone went away or came back (livn) 3.25s before; ",
                           0),
              0u)
        << report;
    // Seven kinds are within 30 s and six fit. Walking back from the newest, "gone" at 102 000 is
    // the sixth and "goin" the one dropped.
    EXPECT_EQ(report.find("(goin)"), std::string::npos) << report;  // the oldest, seventh kind is left out
    EXPECT_NE(report.find("(gone) 7.25s before"), std::string::npos) << report;
}

TEST(SessionDeviceEventReport, OldEventEndsTheWalk) {
    DeviceEventList list;
    list.record({1'000, cc("over"), 1});
    list.record({40'000, cc("goin"), 1});
    // Seen from 71 000, this event is 1 s old, while the same code at 40 000 is 31 s old and past
    // the limit. It adds neither a repeat mark nor a line of its own, and the still older "over"
    // is not reached.
    list.record({70'000, cc("goin"), 0});
    EXPECT_EQ(list.report(71'000), "the recording's device started or stopped running (goin) 1.00s before");
    EXPECT_EQ(DeviceEventList().report(5'000), "");
}

}  // namespace
}  // namespace mivo::capture
