/*
 * Pins the JSON answers about microphone checks, permissions and picked files. A microphone check
 * arrives packed in a 32-bit word and a flag byte, which mic_check_from unpacks into the struct
 * that write turns into text. Absent values in these answers are written as null, so the set of
 * keys stays the same whatever the outcome.
 */
#include "core/records/permission_answers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace mivo::records;
using mivo::json::write;

TEST(MicCheck, WhileRecordingOnlyTheSwitchIsReported) {
    // The other members stay false because nothing was tried, and listened being false tells the
    // reader not to take them as findings.
    EXPECT_EQ(write(mic_check_while_recording(std::nullopt)),
              R"({"switch":null,"listened":false,"device":false,"muted":false,"opened":false,"sound":false})");
    EXPECT_EQ(write(mic_check_while_recording(MicSwitch::DesktopApps)),
              R"({"switch":"desktopApps","listened":false,"device":false,"muted":false,"opened":false,"sound":false})");
}

TEST(MicCheck, ResultWordMapping) {
    struct Case {
        std::uint32_t word;
        std::uint8_t flags;
        const char* json;
    } cases[] = {
        {0xFF010101u, 0, R"({"switch":null,"listened":true,"device":false,"muted":true,"opened":true,"sound":true})"},
        {0xFF000000u, 1, R"({"switch":null,"listened":true,"device":true,"muted":false,"opened":false,"sound":false})"},
        {0x00000000u, 0, R"({"switch":"device","listened":false,"device":false,"muted":false,"opened":false,"sound":false})"},
        {0x01000100u, 0, R"({"switch":"user","listened":false,"device":false,"muted":false,"opened":true,"sound":false})"},
        {0x02010000u, 0xFE,
         R"({"switch":"desktopApps","listened":false,"device":false,"muted":false,"opened":false,"sound":true})"},
        {0x03FEFEFEu, 0xFF,
         R"({"switch":"thisApp","listened":false,"device":true,"muted":false,"opened":false,"sound":false})"},
    };
    // The top byte picks the switch: 0 device, 1 user, 2 desktopApps, 3 thisApp, and 0xFF none,
    // which is also when listened is true. Below it come sound, opened and muted, one byte each; 1
    // means true, but 0xFE does not, so a test for nonzero would be wrong. Bit 0 of the flags is
    // device. For example 0x02010000 with 0xFE gives desktopApps and sound, with device false.
    for (const auto& c : cases) EXPECT_EQ(write(mic_check_from(c.word, c.flags)), c.json) << std::hex << c.word;
}

TEST(MicCheck, AFailedCheckAnswersNull) {
    EXPECT_EQ(write(std::optional<MicCheck>{}), "null");
    EXPECT_EQ(write(std::optional<PermissionsState>{}), "null");
    EXPECT_EQ(write(std::optional<PickedFile>{}), "null");
    EXPECT_EQ(write(std::optional<PickedAudio>{}), "null");
}

TEST(PermissionsState, WriterKeysInOrder) {
    PermissionsState s;
    s.mic = "granted";
    s.input = "unknown";
    s.names.microphone = "Microphone";
    s.copy = "c";
    // Names that were not set still appear as null inside names, and the untouched flags are
    // written as false.
    EXPECT_EQ(write(s), R"({"mic":"granted","accessibility":false,"input":"unknown","names":{"settings":null,)"
                        R"("privacy":null,"microphone":"Microphone","screenAndAudio":null,"audioOnly":null,)"
                        R"("accessibility":null,"inputMonitoring":null,"notifications":null},"otherCopy":false,)"
                        R"("copy":"c","canReset":false})");
}

TEST(PickedFiles, Answers) {
    EXPECT_EQ(write(PickedFile{"/home/a/notes.pdf", "notes.pdf", 1234}),
              R"({"path":"/home/a/notes.pdf","name":"notes.pdf","bytes":1234})");
    EXPECT_EQ(write(PickedAudio{"/d/imports/call.m4a", "call.mp4", 99, "audio/mp4", 61.5}),
              R"({"path":"/d/imports/call.m4a","name":"call.mp4","bytes":99,"mime":"audio/mp4","durationSec":61.5})");
    EXPECT_EQ(write(PickedAudio{"/a.ogg", "a.ogg", 5, std::nullopt, std::nullopt}),
              R"({"path":"/a.ogg","name":"a.ogg","bytes":5,"mime":null,"durationSec":null})");
    // A whole number of seconds keeps its ".0", so the duration stays recognisable as a
    // floating-point value.
    EXPECT_EQ(write(PickedAudio{"/a.ogg", "a.ogg", 5, std::nullopt, 2.0}),
              R"({"path":"/a.ogg","name":"a.ogg","bytes":5,"mime":null,"durationSec":2.0})");
    // JSON has no notation for NaN or infinity, so such a duration is written as null, just like
    // an absent one.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(write(PickedAudio{"/a.ogg", "a.ogg", 5, std::nullopt, bad}),
                  R"({"path":"/a.ogg","name":"a.ogg","bytes":5,"mime":null,"durationSec":null})");
}
