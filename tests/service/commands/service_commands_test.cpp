// The upload commands called as a page calls them: through the dispatcher of a simulated
// application, against the stand-in, with progress events reaching the pages.
#include <gtest/gtest.h>

#include "service/commands/register_service_commands.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/service/standin_harness.hpp"

namespace mivo::service {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ServiceCommandsTest : public ::testing::Test {
protected:
    ServiceCommandsTest()
        : sim_([this](shell::CommandRegistry& registry) {
              ServiceEnv base;
              base.data = data_;
              EXPECT_TRUE(register_service_commands(registry, base, std::make_shared<app::UploadEvents>(events_)).has_value());
          }) {
        // Binding has to wait until sim_ is built, because the application it points to is made
        // there. The commands share this same events_ object, so their progress reaches the pages
        // through it.
        events_->bind(sim_.app.get());
    }
    // The destructor's body runs before any member is destroyed, so events_ lets go of the
    // application while it still exists.
    ~ServiceCommandsTest() override { events_->bind(nullptr); }

    fs::path write(const std::string& rel, std::size_t size) {
        const fs::path p = data_ / rel;
        fs::create_directories(p.parent_path());
        std::string bytes(size, '\0');
        // The pattern repeats every 256 bytes, and 4000 is no multiple of 256, so parts of 4000
        // bytes start differently: byte 0 is 7 and byte 4000 is 231. Parts joined in the wrong
        // order would fail the comparison of the files.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    test_support::Standin standin_;
    fs::path data_ = standin_.temp() / "data";
    std::shared_ptr<app::AppEvents> events_ = std::make_shared<app::AppEvents>();
    app::testing::SimApp sim_;
};

TEST_F(ServiceCommandsTest, UploadRecordingAnswersAndSendsProgressToThePages) {
    // At 10000 bytes the file is over the whole limit and goes up in parts of 4000, 4000 and 2000.
    standin_.set_config({{"wholeLimit", 1000}, {"partSize", 4000}});
    const auto file = write("recordings/m1.ogg", 10000);
    const json req = {{"apiBase", standin_.base()}, {"token", "tok"}, {"recordingId", "rec-9"}, {"path", file.string()},
                      {"durationSec", 12.5}, {"wallClockSec", nullptr}, {"interruptions", 0}, {"mime", "audio/ogg"},
                      {"client", "desk"}};
    const auto answer = sim_.call("main", "upload_recording", {{"req", req}});
    ASSERT_EQ(answer.kind, shell::Answer::Kind::json_text) << answer.failure;
    EXPECT_EQ(answer.value, json({{"bytes", 10000}, {"status", "received"}}));
    // The text is compared as well as the value, which fixes the exact form of the answer, without
    // blanks.
    EXPECT_EQ(answer.text, R"({"bytes":10000,"status":"received"})");
    EXPECT_EQ(test_support::read_file(standin_.recording_file("rec-9", "audio")), test_support::read_file(file));

    std::vector<std::uint64_t> sent;
    for (const auto& e : sim_.sim->events("main"))
        if (e.event == "mivo://upload-reach") {
            EXPECT_EQ(e.payload["recordingId"], "rec-9");
            EXPECT_EQ(e.payload["total"], 10000);
            sent.push_back(e.payload["sent"]);
        }
    // One event comes before anything is sent, then one after each part, with the running sum:
    // 8000 + 2000 ends on the total.
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{0, 4000, 8000, 10000}));
}

TEST_F(ServiceCommandsTest, FailuresAndArgumentsReachThePageAsTexts) {
    // A number where an object belongs fails while the arguments are read. Only the start is
    // compared, so the reason that follows is left open.
    const auto bad = sim_.call("main", "push_live", {{"req", 7}});
    ASSERT_EQ(bad.kind, shell::Answer::Kind::failure);
    EXPECT_TRUE(bad.failure.starts_with("invalid args `req` for command `push_live`")) << bad.failure;

    // Plain http to another machine is refused, and the page gets the reason with the address in
    // it.
    const json live = {{"apiBase", "http://10.0.0.1"}, {"token", "t"}, {"recordingId", "r"}, {"path", (data_ / "recordings" / "x.ogg").string()}, {"lang", nullptr}};
    const auto refused = sim_.call("main", "abandon_live", {{"req", live}});
    ASSERT_EQ(refused.kind, shell::Answer::Kind::failure);
    EXPECT_EQ(refused.failure, "upload failed: the service address must use https (plain http only to this computer): http://10.0.0.1");

    const auto file = write("recordings/gone.ogg", 10);
    const auto discarded = sim_.call("main", "discard_local", {{"path", file.string()}});
    ASSERT_EQ(discarded.kind, shell::Answer::Kind::json_text) << discarded.failure;
    // A command with nothing to report answers with JSON null, which is still a success. That the
    // file is gone is checked separately.
    EXPECT_TRUE(discarded.value.is_null());
    EXPECT_FALSE(fs::exists(file));

    const json attach = {{"apiBase", standin_.base()}, {"token", "t"}, {"recordingId", "123e4567-e89b-12d3-a456-426614174000"},
                         {"attachmentId", "123e4567-e89b-12d3-a456-426614174001"}, {"path", write("imports/a.pdf", 5).string()},
                         {"name", "a.pdf"}, {"mime", "application/pdf"}, {"origin", "drop"}};
    const auto attached = sim_.call("main", "upload_attachment", {{"req", attach}});
    ASSERT_EQ(attached.kind, shell::Answer::Kind::json_text) << attached.failure;
    EXPECT_EQ(attached.value, json({{"status", 201}}));
}

}  // namespace
}  // namespace mivo::service
