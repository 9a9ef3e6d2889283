// Lines of the recent device-event report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/session/device_event_report.hpp"

namespace mivo::capture {
namespace {

struct TextCase {
    std::uint32_t code;
    const char* tag;
    const char* text;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.tag; }

class SessionDeviceEventText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SessionDeviceEventText, CodeGivesTagAndText) {
    EXPECT_EQ(four_char_code(GetParam().code), GetParam().tag);
    EXPECT_EQ(device_event_text(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Session, SessionDeviceEventText,
    ::testing::Values(TextCase{four_cc("goin"), "goin", "started or stopped running"},
                      TextCase{four_cc("gone"), "gone", "started or stopped being used elsewhere"},
                      TextCase{four_cc("stpd"), "stpd", "stopped abnormally"},
                      TextCase{four_cc("stm#"), "stm#", "changed its streams"},
                      TextCase{four_cc("slay"), "slay", "changed its channels"},
                      TextCase{four_cc("ssrc"), "ssrc", "changed its data source"},
                      TextCase{four_cc("livn"), "livn", "went away or came back"},
                      TextCase{four_cc("ltnc"), "ltnc", "changed its latency"},
                      TextCase{four_cc("nsrt"), "nsrt", "changed its sample rate"},
                      TextCase{four_cc("diff"), "diff", "was reconfigured"},
                      TextCase{four_cc("dOut"), "dOut", "changed its default output"},
                      TextCase{four_cc("dIn "), "dIn ", "changed its default input"},
                      TextCase{four_cc("over"), "over", "overloaded"},
                      TextCase{four_cc("fsiz"), "fsiz", "changed its buffer size"},
                      TextCase{four_cc("volm"), "volm", "moved its volume"},
                      TextCase{four_cc("mute"), "mute", "moved its mute"},
                      TextCase{four_cc("tfmt"), "tfmt", "changed its format"},
                      TextCase{four_cc("prs#"), "prs#", "changed its list of audio apps"},
                      TextCase{four_cc("xxxx"), "xxxx", "said something"},
                      TextCase{four_cc("dIn_"), "dIn_", "said something"},
                      TextCase{0x61006280u, "a.b.", "said something"},  // bytes 0 and 0x80
                      TextCase{0x1F7E7F20u, ".~. ", "said something"}));

TEST(SessionDeviceEventLines, RepeatMarkAgeAndRoles) {
    std::vector<std::string> out{"kept"};
    device_event_lines({{1250, four_cc("nsrt"), 2, 2},
                        {400, four_cc("livn"), 3, 1},
                        {0, four_cc("dOut"), 5, 3},
                        {12'345, four_cc("zzzz"), 0, 1},
                        {5, four_cc("goin"), 1, 1},
                        {30'000, four_cc("over"), 4, 1}},
                       out);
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
    device_event_lines({}, out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace mivo::capture
