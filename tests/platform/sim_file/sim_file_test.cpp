// The simulated machine's file as a person can get it wrong: each mistake is one sentence that names
// it, and nothing throws.
#include "platform/sim_file/sim_file.hpp"
#include "tests/support/log_lines.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace mivo::sim_file {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder of its own to put machine files in. The process id in the name
// keeps test programs that run at the same time apart, and clearing the folder first removes what
// an earlier process with the same id left behind.
class SimFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mivo-sim-file-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Writes a file into the test's folder and returns its path. The stream is a temporary, so it
    // is closed and its text flushed before the path is handed out.
    std::string put(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p.string();
    }
    fs::path dir_;
};

TEST_F(SimFile, EachMistakeIsOneSentence) {
    const std::string folder = dir_.string();
    struct Case {
        std::string value;
        std::string sentence;
    };
    // The put calls run while this array is built, so the three files exist before the loop reads
    // the first value.
    const Case cases[] = {
        {folder, "MIVO_SIM names the folder " + folder + ", not a simulated machine's file"},
        {folder + "/absent.json", "MIVO_SIM names " + folder + "/absent.json, which cannot be opened (No such file or directory)"},
        {"/dev/null", "MIVO_SIM names /dev/null, which is not a file"},
        {put("array.json", "[{\"id\":\"mic\"}]"), "the simulated machine " + folder +
                                                     "/array.json holds a JSON array, not the JSON object it must be "
                                                     "({\"inputs\":[…],\"outputs\":[…],…})"},
        {put("number.json", "42"), "the simulated machine " + folder +
                                       "/number.json holds a JSON number, not the JSON object it must be "
                                       "({\"inputs\":[…],\"outputs\":[…],…})"},
        {put("broken.json", "{\"inputs\":["), "the simulated machine " + folder + "/broken.json is no JSON: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = read_sim_file(c.value.c_str());
        ASSERT_FALSE(r);
        // Only the start is compared: the broken.json sentence stops after "is no JSON: ", and
        // what follows it is left open.
        EXPECT_EQ(r.error().substr(0, c.sentence.size()), c.sentence);
    }
}

TEST_F(SimFile, AnObjectIsReadAndNoValueIsNoFile) {
    const std::string text = "{\"inputs\":[]}";
    auto r = read_sim_file(put("machine.json", text).c_str());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, text);
    // A null and an empty value are both a success that holds nothing, unlike the error a wrong
    // path gives. Hence two checks: the result first, then the optional inside it.
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        auto n = read_sim_file(none);
        ASSERT_TRUE(n);
        EXPECT_FALSE(n->has_value());
    }
}

TEST_F(SimFile, AProblemIsToldOnceHoweverManyLayersMeetIt) {
    ::testing::internal::CaptureStderr();
    tell_sim_file_problem("MIVO_SIM names the folder /tmp, not a simulated machine's file");
    tell_sim_file_problem("MIVO_SIM names the folder /tmp, not a simulated machine's file");
    // Two calls with the same sentence must leave exactly one line. The log times are taken out,
    // since they differ from run to run.
    EXPECT_EQ(mivo::test::without_log_times(::testing::internal::GetCapturedStderr()),
              "[mivo] warning sim: MIVO_SIM names the folder /tmp, not a simulated machine's file; the simulated machine is empty\n");
}

}  // namespace
}  // namespace mivo::sim_file
