#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/windows/panels.hpp"
#include "dictation/delivery/unicode_text.hpp"
#include "tests/service/import/box_builder.hpp"
#include "windows_fixture.hpp"

namespace mivo::app::testing {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(OpenPanel, PickFileRows) {
    DeskApp t;
    auto file = t.dir / "notes.txt";
    { std::ofstream(file) << "twelve bytes"; }
    fs::create_directories(t.dir / "folder");
    t.panels->choose_next(std::nullopt);
    t.panels->choose_next(file.string());
    t.panels->choose_next((t.dir / "gone.txt").string());
    t.panels->choose_next((t.dir / "folder").string());
    t.panels->choose_next("relative/place");

    EXPECT_TRUE(t.pumped("main", "pick_file").value.is_null());  // closed without a choice
    auto a = t.pumped("main", "pick_file");
    EXPECT_EQ(a.text, R"({"path":")" + file.string() + R"(","name":"notes.txt","bytes":12})");
    auto gone = t.pumped("main", "pick_file");
    EXPECT_EQ(gone.failure, "the chosen file could not be read (entity not found)");
    auto folder = t.pumped("main", "pick_file");
    EXPECT_EQ(folder.failure, "the chosen item is a folder, not a file");
    auto odd = t.pumped("main", "pick_file");
    EXPECT_TRUE(odd.failure.starts_with("the open panel gave back somewhere unusable: ")) << odd.failure;
    auto shown = t.panels->shown();
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_FALSE(shown[0].save);
    EXPECT_FALSE(shown[0].filter.has_value());
}

TEST(SavePanel, SaveTextWritesExactlyThroughATemporaryFileBeside) {
    DeskApp t;
    auto target = t.dir / "out" / "note.md";
    fs::create_directories(target.parent_path());
    { std::ofstream(target) << "an older and much longer content"; }
    const std::string text = "line one\r\nline two\n\xEF\xBB\xBFnot a mark at the start";
    t.panels->choose_next(std::nullopt);
    t.panels->choose_next(target.string());

    EXPECT_EQ(t.pumped("main", "save_text", {{"name", "note.md"}, {"text", text}}).value, false);
    EXPECT_EQ(file_text(target), "an older and much longer content");
    EXPECT_EQ(t.pumped("main", "save_text", {{"name", "../x/evil.md"}, {"text", text}}).value, true);
    EXPECT_EQ(file_text(target), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    auto shown = t.panels->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[1].save);
    EXPECT_EQ(shown[1].proposed_name, "evil.md");  // a name only: the panel decides the place
}

// Each panel belongs to the window whose page asked for it, whichever of the four panels it is.
TEST(Panels, EachBelongsToTheWindowThatAskedForIt) {
    DeskApp t;
    for (const char* label : {"pill", "helper-1"}) {
        shell::WindowConfig other;
        other.label = label;
        ASSERT_TRUE(t.app->build_window(other).has_value());
    }
    t.kept["d1"] = std::vector<std::uint8_t>{'O', 'g', 'g', 'S'};
    EXPECT_TRUE(t.pumped("main", "pick_file").value.is_null());
    EXPECT_TRUE(t.pumped("pill", "save_text", {{"name", "a.txt"}, {"text", "x"}}).value.is_boolean());
    EXPECT_TRUE(t.pumped("main", "pick_audio", {{"extensions", {"m4a"}}, {"videos", {"mp4"}}}).value.is_null());
    EXPECT_TRUE(t.pumped("helper-1", "dictation_save_audio", {{"id", "d1"}, {"name", "d1.ogg"}}).value.is_boolean());
    std::vector<std::string> windows;
    for (const auto& s : t.panels->shown()) windows.push_back(s.window);
    EXPECT_EQ(windows, (std::vector<std::string>{"main", "pill", "main", "helper-1"}));
}

TEST(SavePanel, AReplacedFileKeepsItsMode) {
    DeskApp t;
    auto target = t.dir / "private.txt";
    auto fresh = t.dir / "fresh.txt";
    for (mode_t mode : {0600, 0640, 0755}) {
        { std::ofstream(target) << "old"; }
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        t.panels->choose_next(target.string());
        EXPECT_EQ(t.pumped("main", "save_text", {{"name", "private.txt"}, {"text", "new"}}).value, true);
        EXPECT_EQ(file_text(target), "new");
        struct stat st{};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    // A new file is made as before: read and write for its owner, read for the others (less the umask).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    t.panels->choose_next(fresh.string());
    EXPECT_EQ(t.pumped("main", "save_text", {{"name", "fresh.txt"}, {"text", "new"}}).value, true);
    struct stat st{};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
}

// The person picks link.txt, which points at notes.txt (beside it, in another folder, through a
// second link, or at a file not made yet): the file the link names is written, beside itself, with
// its mode kept, and every link stays a link.
TEST(SavePanel, SavingOverALinkWritesTheFileItNames) {
    DeskApp t;
    fs::create_directories(t.dir / "real");
    fs::create_directories(t.dir / "links");
    struct Row {
        const char* what;
        fs::path link;     // what the panel gives back
        fs::path points;   // what the link holds
        fs::path real;     // where the text must land
        bool second_link;  // link -> hop -> real
    } rows[] = {
        {"beside", t.dir / "link.txt", "notes.txt", t.dir / "notes.txt", false},
        {"elsewhere, relative", t.dir / "links" / "a.txt", "../real/a.txt", t.dir / "real" / "a.txt", false},
        {"absolute", t.dir / "links" / "b.txt", t.dir / "real" / "b.txt", t.dir / "real" / "b.txt", false},
        {"two links", t.dir / "links" / "c.txt", "hop.txt", t.dir / "real" / "c.txt", true},
        {"not made yet", t.dir / "links" / "d.txt", "../real/new.txt", t.dir / "real" / "new.txt", false},
    };
    for (const auto& r : rows) {
        const bool exists = std::string_view(r.what) != "not made yet";
        if (exists) {
            { std::ofstream(r.real) << "the old text"; }
            ASSERT_EQ(::chmod(r.real.c_str(), 0600), 0);
        }
        if (r.second_link) {
            fs::create_symlink(r.real, r.link.parent_path() / r.points);
            fs::create_symlink(r.points, r.link);
        } else {
            fs::create_symlink(r.points, r.link);
        }
        t.panels->choose_next(r.link.string());
        EXPECT_EQ(t.pumped("main", "save_text", {{"name", "x.txt"}, {"text", "the new text"}}).value, true) << r.what;
        EXPECT_TRUE(fs::is_symlink(r.link)) << r.what << ": the link was replaced by a file";
        EXPECT_EQ(fs::read_symlink(r.link), r.points) << r.what;
        EXPECT_EQ(file_text(r.real), "the new text") << r.what;
        struct stat st{};
        ASSERT_EQ(::stat(r.real.c_str(), &st), 0) << r.what;
        if (exists) {
            EXPECT_EQ(st.st_mode & 07777, 0600u) << r.what;
        }
        // Nothing is left beside the link or the file but what was there.
        for (const auto& dir : {r.link.parent_path(), r.real.parent_path()})
            for (const auto& e : fs::directory_iterator(dir))
                EXPECT_FALSE(e.path().extension() == ".tmp") << r.what << ": " << e.path();
    }
    // A loop of links is refused, and nothing is written.
    fs::create_symlink("loop-b", t.dir / "loop-a");
    fs::create_symlink("loop-a", t.dir / "loop-b");
    t.panels->choose_next((t.dir / "loop-a").string());
    auto a = t.pumped("main", "save_text", {{"name", "x.txt"}, {"text", "x"}});
    ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
    EXPECT_TRUE(a.failure.starts_with("the file could not be written: ")) << a.failure;
    EXPECT_TRUE(fs::is_symlink(t.dir / "loop-a"));
}

TEST(SavePanel, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
    DeskApp t;
    t.panels->choose_next((t.dir / "no-such-folder" / "note.md").string());
    auto a = t.pumped("main", "save_text", {{"name", "note.md"}, {"text", "x"}});
    ASSERT_EQ(a.kind, shell::Answer::Kind::failure);
    EXPECT_TRUE(a.failure.starts_with("the file could not be written: ")) << a.failure;
    EXPECT_FALSE(fs::exists(t.dir / "no-such-folder"));
    auto missing = t.pumped("main", "save_text", {{"name", "note.md"}});
    EXPECT_EQ(missing.kind, shell::Answer::Kind::failure);
}

// The page tells a full disk from other refusals by the failure's first words.
TEST(SavePanel, AFullDiskIsSaidFirst) {
    EXPECT_EQ(windows::file_not_written(ENOSPC).error(), "the disk is full: the file could not be written (No space left on device)");
    EXPECT_EQ(windows::file_not_written(EDQUOT).error(), "the disk is full: the file could not be written (Disk quota exceeded)");
    EXPECT_EQ(windows::file_not_written(EACCES).error(), "the file could not be written: Permission denied");
}

TEST(SavePanel, TheProposalIsABaseName) {
    struct Row {
        const char *given, *proposed;
    } rows[] = {{"note.md", "note.md"}, {"../x/evil.md", "evil.md"}, {"a\\b\\c.txt", "c.txt"},
                {"/etc/passwd", "passwd"}, {"..", ""}, {"dir/", ""}, {"", ""}};
    for (const auto& r : rows) EXPECT_EQ(windows::proposed_base_name(r.given), r.proposed) << r.given;
}

void put(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Sets a file's last-write time in nanoseconds since 1970.
void written_at(const fs::path& p, std::int64_t ns) {
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = ns / 1'000'000'000;
    t[0].tv_nsec = t[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

nlohmann::json answer_json(const shell::Answer& a) {
    return a.text.empty() ? a.value : nlohmann::json::parse(a.text);
}

const nlohmann::json kLists = {{"extensions", {"m4a", "mp3", "wav"}}, {"videos", {"mp4", "mov"}}};

// A PCM WAV file of `sec` seconds at 8 kHz, mono, 16 bits.
std::vector<std::uint8_t> wav_of(double sec) {
    const std::uint32_t data = std::uint32_t(sec * 8000) * 2;
    auto le = [](std::vector<std::uint8_t>& out, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    std::vector<std::uint8_t> w = {'R', 'I', 'F', 'F'};
    le(w, 36 + data, 4);
    for (char c : std::string("WAVEfmt ")) w.push_back(std::uint8_t(c));
    le(w, 16, 4), le(w, 1, 2), le(w, 1, 2), le(w, 8000, 4), le(w, 16000, 4), le(w, 2, 2), le(w, 16, 2);
    for (char c : std::string("data")) w.push_back(std::uint8_t(c));
    le(w, data, 4);
    w.resize(w.size() + data, 0);
    return w;
}

// A FLAC stream whose encoder did not know how many samples it would hold, and that holds none.
const std::string kUntoldFlac = std::string("fLaC\x80\0\0\x22", 8) +
                                std::string("\x10\0\x10\0\0\0\0\0\0\0\x0A\xC4\x40\xF0\0\0\0\0", 18) + std::string(16, '\0');

TEST(OpenPanel, PickAudioTakesAudioWhereItLiesAndTellsTheFilter) {
    DeskApp t;
    // Sound is told by its bytes, never by its name: a WAV named as an MP3, or not named at all.
    auto song = t.dir / "Song.MP3";
    put(song, wav_of(0.5));
    auto bare = t.dir / "README";
    put(bare, wav_of(0.5));
    t.panels->choose_next(std::nullopt);
    t.panels->choose_next(song.string());
    t.panels->choose_next(song.string());
    t.panels->choose_next(bare.string());
    t.panels->choose_next((t.dir / "gone.mp4").string());

    EXPECT_TRUE(answer_json(t.pumped("main", "pick_audio", kLists)).is_null());  // cancelled
    auto a = t.pumped("main", "pick_audio", kLists);
    EXPECT_EQ(a.text, R"({"path":")" + song.string() + R"(","name":"Song.MP3","bytes":8044,"mime":null,"durationSec":0.5})");
    // An upper-case entry never matches: the extension is compared lower-cased.
    auto upper = t.pumped("main", "pick_audio", {{"extensions", nlohmann::json::array()}, {"videos", {"MP3"}}});
    EXPECT_EQ(answer_json(upper)["mime"], nullptr);
    // No extension is the empty one, a video only when "videos" holds an empty entry; both lists
    // empty still show the filter with no extension.
    auto empty_ext = t.pumped("main", "pick_audio",
                              {{"extensions", nlohmann::json::array()}, {"videos", nlohmann::json::array()}});
    EXPECT_EQ(answer_json(empty_ext)["path"], bare.string());
    auto gone = t.pumped("main", "pick_audio", kLists);
    EXPECT_EQ(gone.failure, "the chosen file could not be read (entity not found)");
    EXPECT_FALSE(fs::exists(t.data / "imports"));  // audio never reaches the imports folder

    auto shown = t.panels->shown();
    ASSERT_EQ(shown.size(), 5u);
    ASSERT_TRUE(shown[0].filter.has_value());
    EXPECT_EQ(shown[0].filter->name, "Audio, video");
    EXPECT_EQ(shown[0].filter->extensions, (std::vector<std::string>{"m4a", "mp3", "wav", "mp4", "mov"}));
    ASSERT_TRUE(shown[3].filter.has_value());
    EXPECT_EQ(shown[3].filter->name, "Audio, video");
    EXPECT_TRUE(shown[3].filter->extensions.empty());

    // Duplicates go to the panel as given.
    t.panels->choose_next(std::nullopt);
    (void)t.pumped("main", "pick_audio", {{"extensions", {"mp4", "mp4"}}, {"videos", {"mp4"}}});
    EXPECT_EQ(t.panels->shown().back().filter->extensions, (std::vector<std::string>{"mp4", "mp4", "mp4"}));
    // Mistyped lists are the dispatcher's refusal; no panel shows.
    auto bad = t.pumped("main", "pick_audio", {{"extensions", {"m4a", 3}}, {"videos", nlohmann::json::array()}});
    EXPECT_EQ(bad.kind, shell::Answer::Kind::failure);
    EXPECT_EQ(t.panels->shown().size(), 6u);
}

// A sound file is answered with its length, and it joins the run's picked files so that the
// upload may read it where it lies; so does a file picked to attach. A cancelled panel, a file that
// could not be read and a video (whose copy lies in the data folder) add nothing.
TEST(OpenPanel, PickedFilesJoinTheRunsPicksAndSoundFilesTellTheirLength) {
    DeskApp t;
    const auto talk = t.dir / "Music" / "talk.wav";
    put(talk, wav_of(2.5));
    const auto plan = t.dir / "plan.pdf";
    put(plan, {'%', 'P', 'D', 'F'});
    const auto video = t.dir / "clip.mp4";
    put(video, service::testing::build_mp4({}).bytes);
    t.decode = built_mp4_decodes;
    t.panels->choose_next(talk.string());
    t.panels->choose_next(std::nullopt);
    t.panels->choose_next((t.dir / "gone.wav").string());
    t.panels->choose_next(video.string());
    t.panels->choose_next(plan.string());

    auto a = t.pumped("main", "pick_audio", kLists);
    EXPECT_EQ(a.text, R"({"path":")" + talk.string() + R"(","name":"talk.wav","bytes":40044,"mime":null,"durationSec":2.5})");
    EXPECT_TRUE(t.picked.contains(talk));
    EXPECT_FALSE(t.picked.contains(t.dir / "Music" / "other.wav"));
    EXPECT_TRUE(answer_json(t.pumped("main", "pick_audio", kLists)).is_null());
    EXPECT_EQ(t.pumped("main", "pick_audio", kLists).kind, shell::Answer::Kind::failure);
    EXPECT_FALSE(t.picked.contains(t.dir / "gone.wav"));
    auto v = answer_json(t.pumped("main", "pick_audio", kLists));
    EXPECT_FALSE(t.picked.contains(video));
    EXPECT_FALSE(t.picked.contains(v["path"].get<std::string>()));
    EXPECT_FALSE(t.picked.contains(plan));
    (void)t.pumped("main", "pick_file");
    EXPECT_TRUE(t.picked.contains(plan));
}

// A "sound" file that holds no sound a decoder reads is refused as a video without sound is,
// whatever its name says, and the uploads may not read it; one whose headers do not tell its length
// is taken with the length that decodes.
TEST(OpenPanel, PickAudioRefusesASoundFileThatDoesNotDecode) {
    DeskApp t;
    std::vector<std::uint8_t> noise(50 * 1024);
    std::uint32_t x = 7;
    for (auto& b : noise) b = std::uint8_t((x = x * 1103515245u + 12345u) >> 16);
    noise[0] = 'x';
    service::testing::Mp4Parts bad;
    bad.sound.stsz = service::testing::full("stsz", 0, {service::testing::u32(0), service::testing::u32(3), service::testing::u32(10), service::testing::u32(10)});
    const auto badstsz = service::testing::build_mp4(bad).bytes;
    put(t.dir / "empty.wav", {'h', 'e', 'l', 'l', 'o', '\n'});
    put(t.dir / "garbage.m4a", noise);
    put(t.dir / "badstsz.m4a", badstsz);
    put(t.dir / "bad_stsz.mp4", badstsz);
    ASSERT_EQ(::mkfifo((t.dir / "pipe.ogg").c_str(), 0600), 0);
    put(t.dir / "empty.flac", std::vector<std::uint8_t>(kUntoldFlac.begin(), kUntoldFlac.end()));
    auto streamed = wav_of(1.25);
    for (int i = 40; i < 44; ++i) streamed[i] = 0xFF;  // a writer that streams leaves the length all ones
    put(t.dir / "streamed.wav", streamed);

    struct Row {
        const char* file;
        std::string answer;  // the failure (whole, or a prefix ending in ": "), or "" for a file that is taken
    } rows[] = {
        {"empty.wav", "nosound"},
        {"garbage.m4a", "nosound"},
        {"badstsz.m4a", "unreadable: "},  // packets of counting bytes, not sound
        {"bad_stsz.mp4", "unreadable: a sample table shorter than its count"},  // the same bytes as a video
        {"pipe.ogg", "the chosen file could not be read: it is not a regular file"},
        {"empty.flac", "nosound"},  // the stream's header, and no sound after it
        {"streamed.wav", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        t.panels->choose_next((t.dir / r.file).string());
        auto a = t.pumped("main", "pick_audio", kLists);
        if (r.answer.empty()) {
            ASSERT_EQ(a.kind, shell::Answer::Kind::json_text) << a.failure;
            EXPECT_EQ(answer_json(a)["durationSec"], 1.25);
            EXPECT_TRUE(t.picked.contains(t.dir / r.file));
            continue;
        }
        ASSERT_EQ(a.kind, shell::Answer::Kind::failure) << a.text;
        if (r.answer.ends_with(": "))
            EXPECT_TRUE(a.failure.starts_with(r.answer) && a.failure.size() > r.answer.size()) << a.failure;
        else
            EXPECT_EQ(a.failure, r.answer);
        EXPECT_FALSE(t.picked.contains(t.dir / r.file));
    }
}

TEST(OpenPanel, PickAudioCopiesAVideosSoundTrackIntoTheImportsFolder) {
    DeskApp t;
    service::testing::Mp4Parts m;
    m.before_sound_trak = service::testing::video_trak();
    auto video = service::testing::build_mp4(m);
    auto talk = t.dir / "Talk.MOV";
    put(talk, video.bytes);
    // A file with no extension is a video only when "videos" lists the empty extension.
    auto bare = t.dir / "talk";
    put(bare, video.bytes);
    t.decode = built_mp4_decodes;
    t.panels->choose_next(talk.string());
    t.panels->choose_next(bare.string());

    auto a = t.pumped("main", "pick_audio", kLists);
    ASSERT_EQ(a.kind, shell::Answer::Kind::json_text) << a.failure;
    auto j = answer_json(a);
    fs::path made = j["path"].get<std::string>();
    EXPECT_EQ(made.parent_path(), t.data / "imports");
    EXPECT_TRUE(std::regex_match(made.filename().string(), std::regex("[0-9a-f]{24}\\.m4a"))) << made;
    EXPECT_EQ(j["name"], "Talk.MOV");
    EXPECT_EQ(j["mime"], "audio/mp4");
    EXPECT_EQ(j["bytes"].get<std::uint64_t>(), fs::file_size(made));
    EXPECT_DOUBLE_EQ(j["durationSec"].get<double>(), 1.0);
    // Every key in its place.
    EXPECT_TRUE(a.text.starts_with(R"({"path":")")) << a.text;
    EXPECT_NE(a.text.find(R"(","name":"Talk.MOV","bytes":)"), std::string::npos) << a.text;

    auto b = t.pumped("main", "pick_audio", {{"extensions", nlohmann::json::array()}, {"videos", {"mov", ""}}});
    auto k = answer_json(b);
    EXPECT_EQ(k["mime"], "audio/mp4") << b.text << b.failure;
    EXPECT_NE(k["path"], j["path"]);  // every import gets a fresh name
    EXPECT_EQ(std::distance(fs::directory_iterator(t.data / "imports"), fs::directory_iterator()), 2);
}

TEST(OpenPanel, PickAudioFailureTexts) {
    DeskApp t;
    service::testing::Mp4Parts silent;
    silent.sound.handler = "vide";  // the only track is no sound track
    put(t.dir / "silent.mp4", service::testing::build_mp4(silent).bytes);
    put(t.dir / "junk.mp4", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'm', 'p', '4'});
    put(t.dir / "ok.mp4", service::testing::build_mp4({}).bytes);
    fs::create_directories(t.dir / "clip.mp4");

    struct Row {
        const char* file;
        std::function<void(DeskApp&)> arrange;
        std::string expected;  // whole text, or a prefix ending in ": "
    } rows[] = {
        {"silent.mp4", nullptr, "nosound"},
        {"junk.mp4", nullptr, "unreadable: "},
        {"clip.mp4", nullptr, "the chosen item is a folder, not a file"},
        {"ok.mp4", [](DeskApp& d) { d.data_fails = "no home"; }, "no data folder for мив: no home"},
        {"ok.mp4", [](DeskApp& d) { put(d.data, {'x'}); }, (t.data / "imports").string() + ": "},
        {"ok.mp4",
         [](DeskApp& d) {
             d.copy_track = [](const std::string&, const std::string&) -> service::SoundResult<service::SoundTrackCopy> {
                 throw std::runtime_error("the worker died");
             };
         },
         "the sound track could not be waited on: it stopped on a fault inside Mivo"},
        {"ok.mp4",
         [](DeskApp& d) {
             d.copy_track = [](const std::string&, const std::string&) -> service::SoundResult<service::SoundTrackCopy> {
                 return std::unexpected(service::SoundTrackFailure::failed("the disk is full"));
             };
         },
         "failed: the disk is full"},
        // A sound file whose judgement threw: the page gets the sentence, the log the exception's text.
        {"talk.wav",
         [](DeskApp& d) {
             d.decode = [](const fs::path&) -> decoder::DecodeReport { throw std::runtime_error("the decoder died"); };
         },
         "the sound could not be waited on: it stopped on a fault inside Mivo"},
    };
    put(t.dir / "talk.wav", wav_of(0.25));
    for (const auto& r : rows) {
        t.data_fails.reset();
        t.copy_track = nullptr;
        t.decode = nullptr;
        fs::remove_all(t.data);
        if (r.arrange) r.arrange(t);
        t.panels->choose_next((t.dir / r.file).string());
        auto a = t.pumped("main", "pick_audio", kLists);
        ASSERT_EQ(a.kind, shell::Answer::Kind::failure) << r.file << " " << a.text;
        if (r.expected.ends_with(": "))
            EXPECT_TRUE(a.failure.starts_with(r.expected) && a.failure.size() > r.expected.size()) << a.failure;
        else
            EXPECT_EQ(a.failure, r.expected) << r.file;
    }
    // The copy of a built video holds counting bytes where the sound should be: the decoder reads no
    // sound in it, so it is refused, and the copy is gone from the imports folder.
    t.data_fails.reset();
    t.copy_track = nullptr;
    t.decode = nullptr;
    fs::remove_all(t.data);
    t.panels->choose_next((t.dir / "ok.mp4").string());
    auto a = t.pumped("main", "pick_audio", kLists);
    EXPECT_EQ(a.failure, "unreadable: too much of its sound is damaged to decode");
    EXPECT_TRUE(fs::is_empty(t.data / "imports"));
}

TEST(OpenPanel, PruneKeepsExactlyFortyEightHours) {
    DeskApp t;
    auto imports = t.data / "imports";
    const std::int64_t now_ms = t.clock.wall_ms();
    const std::int64_t limit_ns = (now_ms - windows::kImportKeepMs) * 1'000'000;
    struct Row {
        const char* name;
        std::int64_t written_ns;
        bool stays;
    } rows[] = {
        {"exact.m4a", limit_ns, true},
        {"older.m4a", limit_ns - 1'000'000, false},
        {"nano-older.m4a", limit_ns - 1, false},
        {"fresh.m4a", now_ms * 1'000'000, true},
        {"future.m4a", (now_ms + 3'600'000) * 1'000'000, true},
    };
    for (const auto& r : rows) {
        put(imports / r.name, {1});
        written_at(imports / r.name, r.written_ns);
    }
    fs::create_directories(imports / "old-folder");
    written_at(imports / "old-folder", 0);
    fs::create_symlink(t.dir / "elsewhere", imports / "old-link");
    written_at(imports / "old-link", 0);
    put(imports / "old-folder" / "inner.m4a", {1});
    written_at(imports / "old-folder" / "inner.m4a", 0);

    // A video import prunes first, on the program's clock.
    put(t.dir / "v.mp4", service::testing::build_mp4({}).bytes);
    t.decode = built_mp4_decodes;
    t.panels->choose_next((t.dir / "v.mp4").string());
    auto a = t.pumped("main", "pick_audio", kLists);
    ASSERT_EQ(a.kind, shell::Answer::Kind::json_text) << a.failure;
    for (const auto& r : rows) EXPECT_EQ(fs::exists(imports / r.name), r.stays) << r.name;
    EXPECT_TRUE(fs::exists(imports / "old-folder" / "inner.m4a"));  // no descent into folders
    EXPECT_TRUE(fs::is_symlink(imports / "old-link"));

    windows::prune_old_imports(t.dir / "no-such-folder", now_ms);  // never fails
}

TEST(OpenPanel, LowerExtensionRows) {
    struct Row {
        const char *name, *ext;
    } rows[] = {{"Talk.MOV", "mov"},       {"a.tar.GZ", "gz"},   {"noext", ""},
                {".bashrc", ""},           {"..", ""},           {"x.", ""},
                {"clip.\xC3\x84\xC3\x96", "\xC3\xA4\xC3\xB6"},  // ÄÖ
                {"x.\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ: the final sigma
                {"a..MP4", "mp4"},         {"", ""}};
    for (const auto& r : rows) EXPECT_EQ(dictation::lower_extension(r.name), r.ext) << r.name;
    auto n = windows::fresh_import_name();
    EXPECT_TRUE(std::regex_match(n, std::regex("[0-9a-f]{24}\\.m4a"))) << n;
}

TEST(SavePanel, DictationSaveAudioReadsFirstThenAsks) {
    DeskApp t;
    const std::vector<std::uint8_t> ogg = {'O', 'g', 'g', 'S', 0, 2, 255, '\n', 13};
    t.kept["18bcfe56800-d7"] = ogg;
    t.kept["broken"] = Result<std::vector<std::uint8_t>>(fail("audio read: Permission denied (os error 13)"));
    auto target = t.dir / "out" / "mivo-dictation.ogg";
    put(target, std::vector<std::uint8_t>(100, 'z'));  // replaced whole
    auto args = [](const char* id, const char* name) { return nlohmann::json{{"id", id}, {"name", name}}; };

    // No kept audio, an unreadable one, or no data folder: the reader's text and never a panel.
    EXPECT_EQ(t.pumped("main", "dictation_save_audio", args("nope", "a.ogg")).failure, "this dictation has no kept audio");
    EXPECT_EQ(t.pumped("main", "dictation_save_audio", args("broken", "a.ogg")).failure,
              "audio read: Permission denied (os error 13)");
    t.data_fails = "no home";
    EXPECT_EQ(t.pumped("main", "dictation_save_audio", args("18bcfe56800-d7", "a.ogg")).failure,
              "no local data folder: no home");
    t.data_fails.reset();
    EXPECT_EQ(t.kept_reads.load(), 2);
    EXPECT_TRUE(t.panels->shown().empty());

    t.panels->choose_next(std::nullopt);
    t.panels->choose_next(target.string());
    t.panels->choose_next((t.dir / "no-such-folder" / "x.ogg").string());
    EXPECT_EQ(t.pumped("main", "dictation_save_audio", args("18bcfe56800-d7", "")).value, false);
    EXPECT_EQ(file_text(target), std::string(100, 'z'));
    EXPECT_EQ(t.pumped("main", "dictation_save_audio", args("18bcfe56800-d7", "../up/mivo-dictation.ogg")).value, true);
    EXPECT_EQ(file_text(target), std::string(ogg.begin(), ogg.end()));
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    auto failed = t.pumped("main", "dictation_save_audio", args("18bcfe56800-d7", "x.ogg"));
    EXPECT_TRUE(failed.failure.starts_with("the file could not be written: ")) << failed.failure;

    auto shown = t.panels->shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_TRUE(shown[0].save);
    EXPECT_EQ(shown[0].proposed_name, "");  // an empty name still opens the panel
    EXPECT_EQ(shown[1].proposed_name, "mivo-dictation.ogg");
}

// Each panel is titled for what it does: in the page's words where the request carries them, in
// English where it carries none, or words no title can be (empty, too long, a control character,
// bytes that are not UTF-8).
TEST(Panels, EachPanelIsTitledForWhatItDoes) {
    DeskApp t;
    t.kept["18bcfe56800-d7"] = std::vector<std::uint8_t>{'O', 'g', 'g', 'S'};
    const nlohmann::json lists{{"extensions", {"m4a"}}, {"videos", {"mp4"}}};
    auto with = [](nlohmann::json args, const nlohmann::json& title) {
        args["title"] = title;
        return args;
    };
    const nlohmann::json save_args{{"name", "n.md"}, {"text", "x"}}, sound_args{{"id", "18bcfe56800-d7"}, {"name", "a.ogg"}};
    struct Row {
        const char* command;
        nlohmann::json args;
        std::string title;
    } rows[] = {
        {"pick_audio", lists, "Import a sound file"},
        {"pick_file", nlohmann::json::object(), "Attach a file"},
        {"save_text", save_args, "Save the text"},
        {"dictation_save_audio", sound_args, "Save the dictation's sound"},
        {"pick_audio", with(lists, "Εισαγωγή ηχογράφησης"), "Εισαγωγή ηχογράφησης"},
        {"pick_file", with(nlohmann::json::object(), "Datei anhängen"), "Datei anhängen"},
        {"save_text", with(save_args, "Enregistrer le texte"), "Enregistrer le texte"},
        {"dictation_save_audio", with(sound_args, "Сохранить звук"), "Сохранить звук"},
        {"pick_audio", with(lists, ""), "Import a sound file"},
        {"pick_file", with(nlohmann::json::object(), "two\nlines"), "Attach a file"},
        {"save_text", with(save_args, std::string(201, 'x')), "Save the text"},
        {"pick_file", with(nlohmann::json::object(), nullptr), "Attach a file"},
    };
    for (const auto& r : rows) {
        auto answer = t.pumped("main", r.command, r.args);  // closed without a choice
        EXPECT_EQ(answer.failure, "") << r.command << " " << r.args;
        auto shown = t.panels->shown();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back().title, r.title) << r.command << " " << r.args;
    }
    EXPECT_EQ(windows::panel_title(std::string("bad \xff bytes"), windows::kAttachTitle), "Attach a file");
    EXPECT_EQ(windows::panel_title(std::string(200, 'x'), windows::kAttachTitle), std::string(200, 'x'));
}

TEST(SavePanel, DictationSaveAudioReaderThatDiesIsTheAudioThreadsFailure) {
    DeskApp t;
    windows::KeptAudioReader dies = [](const fs::path&, const std::string&) -> Result<std::vector<std::uint8_t>> {
        throw std::runtime_error("out of memory");
    };
    auto got = windows::save_kept_audio(*t.panels, t.data, dies, "a", "b.ogg");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "audio thread: it stopped on a fault inside Mivo");
    EXPECT_TRUE(t.panels->shown().empty());
}

TEST(Permissions, MicSwitchNamesTheSwitchOrNull) {
    DeskApp t;
    using S = records::MicSwitch;
    struct Row {
        std::optional<S> sw;
        const char* answer;
    } rows[] = {{S::Device, "\"device\""}, {S::User, "\"user\""}, {S::DesktopApps, "\"desktopApps\""},
                {S::ThisApp, "\"thisApp\""}, {std::nullopt, "null"}};
    for (const auto& r : rows) {
        t.mic_switch = r.sw;
        auto a = t.pumped("main", "permissions_mic_switch");
        ASSERT_EQ(a.kind, shell::Answer::Kind::json_text) << a.failure;
        EXPECT_EQ(a.text, r.answer);
    }
    EXPECT_TRUE(t.listened_uids.empty());  // the switches are read, the microphone is not opened
}

}  // namespace
}  // namespace mivo::app::testing
