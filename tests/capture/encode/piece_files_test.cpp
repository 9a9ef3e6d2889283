// Numbered piece files: free names only, rotation every 300 s of audio, notes for what went wrong.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "codec/ogg_opus/ogg_tail.hpp"
#include "capture/encode/piece_files.hpp"
#include "tests/capture/encode/ogg_oracle.hpp"

namespace mivo::capture {

using codec::ogg_duration_or_none;
using codec::ogg_tail_duration;

namespace {

using testing::Bytes;

// The wall clock the pieces are stamped by.
VirtualClock& test_clock() {
    static VirtualClock clock(1'750'000'000'250);
    return clock;
}
double fake_now() { return 1'750'000'000.25; }

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PieceFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("mivo-pieces-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        folder_ = root_ / "allday" / "pieces";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void put(std::uint32_t n, const std::string& text) {
        std::filesystem::create_directories(folder_);
        std::ofstream(piece_path(folder_, n)) << text;
    }

    // Feeds packets as the mixer does in piece mode: granule within the piece, rotation after each packet.
    void feed(OpenedPiece& opened, std::uint64_t& total, std::uint64_t packets) {
        const Bytes packet(3, 0xF8);
        for (std::uint64_t i = 0; i < packets; ++i) {
            total += 960;
            ASSERT_TRUE(opened.writer.write_packet(packet, total - opened.pieces.start_granule));
            rotate_piece(opened.pieces, opened.writer, total);
        }
    }

    std::filesystem::path root_;
    std::filesystem::path folder_;
};

TEST_F(PieceFiles, NamesAndSerials) {
    EXPECT_EQ(piece_path("/x/pieces", 17), std::filesystem::path("/x/pieces/17.ogg"));
    EXPECT_EQ(piece_path("/x/pieces", 0), std::filesystem::path("/x/pieces/0.ogg"));
    EXPECT_EQ(piece_serial(17), 17u ^ 0x6D69766Fu);
}

TEST_F(PieceFiles, FirstPieceCreatesTheFolderAndSkipsTakenNames) {
    put(1, "one");
    put(2, "two");
    put(3, "three");
    auto opened = open_piece(folder_, 1, test_clock());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->path, folder_ / "4.ogg");
    EXPECT_EQ(opened->pieces.current, 4u);
    EXPECT_EQ(opened->pieces.start_granule, 0u);
    EXPECT_EQ(opened->pieces.rotate_at, 14'400'000u);
    EXPECT_EQ(opened->writer.serial(), 4u ^ kMeetingSerial);
    EXPECT_EQ(opened->pieces.notes, (std::vector<std::string>{
                                        "piece 1 was already on the disk \u2014 skipped (piece 1: File exists)",
                                        "piece 2 was already on the disk \u2014 skipped (piece 2: File exists)",
                                        "piece 3 was already on the disk \u2014 skipped (piece 3: File exists)",
                                    }));
    // What was on the disk is untouched.
    EXPECT_EQ(read_file(folder_ / "1.ogg"), Bytes({'o', 'n', 'e'}));
    EXPECT_EQ(read_file(folder_ / "3.ogg"), Bytes({'t', 'h', 'r', 'e', 'e'}));
}

TEST_F(PieceFiles, NoFreeNameInAHundredTries) {
    for (std::uint32_t n = 10; n < 110; ++n) put(n, "x");
    auto opened = open_piece(folder_, 10, test_clock());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "no free piece name in a hundred tries");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "110.ogg"));
    // One more free number within reach is found.
    std::filesystem::remove(folder_ / "109.ogg");
    auto last = open_piece(folder_, 10, test_clock());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->pieces.current, 109u);
    EXPECT_EQ(last->pieces.notes.size(), 50u) << "notes stop at 50";
}

TEST_F(PieceFiles, FolderThatCannotBeMadeGivesItsError) {
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "allday") << "a file where the folder should be";
    auto opened = open_piece(folder_, 1, test_clock());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Not a directory");
}

TEST_F(PieceFiles, PiecesOfAnyLengthAreStampedByTheirClock) {
    // One-second pieces on a clock that moves 20 ms with each packet: each piece ends when its last
    // packet is written.
    VirtualClock clock(1'700'000'000'000);
    auto opened = open_piece(folder_, 0, clock, 48'000);
    ASSERT_TRUE(opened);
    const Bytes packet(3, 0xF8);
    std::uint64_t total = 0;
    for (int i = 0; i < 125; ++i) {
        clock.advance(std::chrono::milliseconds(20));
        total += 960;
        ASSERT_TRUE(opened->writer.write_packet(packet, total - opened->pieces.start_granule));
        rotate_piece(opened->pieces, opened->writer, total);
    }
    ASSERT_TRUE(close_last_piece(opened->pieces, opened->writer, total));
    const auto& closed = opened->pieces.closed;
    ASSERT_EQ(closed.size(), 3u);
    const double seconds[] = {1.0, 1.0, 0.5};
    const double ends[] = {1'700'000'001.0, 1'700'000'002.0, 1'700'000'002.5};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(closed[i].number, i);
        EXPECT_DOUBLE_EQ(closed[i].duration_sec, seconds[i]);
        EXPECT_DOUBLE_EQ(closed[i].ended_at, ends[i]);
    }
}

TEST_F(PieceFiles, PieceTimesComeFromTheAudioUnlessTheClockMovedAway) {
    // One-second pieces on a clock that runs 5 ms slow per piece: each piece ends exactly one second
    // after its start. Then the machine sleeps for an hour inside piece 3: it ends at the clock's
    // reading, and piece 4 runs on from there.
    VirtualClock clock(1'700'000'000'000);
    auto opened = open_piece(folder_, 0, clock, 48'000);
    ASSERT_TRUE(opened);
    const Bytes packet(3, 0xF8);
    std::uint64_t total = 0;
    for (int i = 0; i < 240; ++i) {
        clock.advance(std::chrono::milliseconds(i % 10 == 0 ? 19 : 20));
        if (i == 160) clock.sleep_machine(std::chrono::hours(1));
        total += 960;
        ASSERT_TRUE(opened->writer.write_packet(packet, total - opened->pieces.start_granule));
        rotate_piece(opened->pieces, opened->writer, total);
    }
    ASSERT_TRUE(close_last_piece(opened->pieces, opened->writer, total));
    const auto& closed = opened->pieces.closed;
    ASSERT_EQ(closed.size(), 5u);
    const double t0 = 1'700'000'000.0;
    const double seconds[] = {1.0, 1.0, 1.0, 1.0, 0.8};
    const double ends[] = {t0 + 1.0, t0 + 2.0, t0 + 3.0, t0 + 3603.98, t0 + 3603.98 + 0.8};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(closed[i].duration_sec, seconds[i]);
        EXPECT_DOUBLE_EQ(closed[i].ended_at, ends[i]);
    }
    EXPECT_EQ(closed[1].ended_at - closed[0].ended_at, 1.0);
    EXPECT_EQ(closed[2].ended_at - closed[1].ended_at, 1.0);
}

TEST_F(PieceFiles, RecordingOf650SecondsMakesThreePieces) {
    put(6, "in the way");  // the second rotation skips it
    auto opened = open_piece(folder_, 4, test_clock());
    ASSERT_TRUE(opened);
    std::uint64_t total = 0;
    feed(*opened, total, 650 * 50);
    ASSERT_TRUE(close_last_piece(opened->pieces, opened->writer, total));

    const auto& closed = opened->pieces.closed;
    ASSERT_EQ(closed.size(), 3u);
    const std::uint32_t numbers[] = {4, 5, 7};
    const double seconds[] = {300, 300, 50};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(closed[i].number, numbers[i]);
        EXPECT_EQ(closed[i].path, piece_path(folder_, numbers[i]));
        EXPECT_DOUBLE_EQ(closed[i].duration_sec, seconds[i]);
        EXPECT_DOUBLE_EQ(closed[i].ended_at, fake_now());  // the clock stood still: its reading
        // Each piece is its own stream: its serial, counting from 960 again, sealed at its length.
        const Bytes bytes = read_file(closed[i].path);
        const auto read = testing::read_with_libogg(bytes);
        EXPECT_EQ(read.skipped, 0);
        ASSERT_GE(read.pages.size(), 3u);
        for (const auto& page : read.pages) EXPECT_EQ(page.serial, numbers[i] ^ kMeetingSerial);
        EXPECT_EQ(read.pages[2].granule, 255 * 960) << "the piece's first audio page counts from its own start";
        EXPECT_EQ(read.packets.size(), static_cast<std::size_t>(seconds[i] * 50) + 2);
        auto tail = ogg_tail_duration(closed[i].path);
        ASSERT_TRUE(tail && *tail);
        EXPECT_DOUBLE_EQ((*tail)->duration_sec, seconds[i]);
        EXPECT_TRUE((*tail)->end_of_stream);
    }
    EXPECT_EQ(opened->pieces.notes,
              (std::vector<std::string>{"piece 6 was already on the disk \u2014 skipped (piece 6: File exists)"}));
    EXPECT_EQ(read_file(folder_ / "6.ogg"), Bytes({'i', 'n', ' ', 't', 'h', 'e', ' ', 'w', 'a', 'y'}));
}

// Files may not grow past a limit while it is set, the way a full disk refuses them.
struct FileSizeLimit {
    rlimit saved{};
    sighandler_t handler = SIG_DFL;
    FileSizeLimit() {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        handler = ::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, handler);
    }
    void set(rlim_t bytes) {
        rlimit r = saved;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    void lift() { ::setrlimit(RLIMIT_FSIZE, &saved); }
};

TEST_F(PieceFiles, APieceTheDiskRefusesDrainsBesideTheNextAndIsHandedOnWhole) {
    // Two-second pieces of 3-byte packets: while the limit is set, a piece file holds its headers and
    // not one audio page more.
    FileSizeLimit limit;
    auto opened = open_piece(folder_, 1, test_clock(), 96'000);
    ASSERT_TRUE(opened);
    std::uint64_t total = 0;
    const Bytes packet(3, 0xF8);
    auto feed_packets = [&](int count) {
        for (int i = 0; i < count; ++i) {
            total += 960;
            (void)opened->writer.write_packet(packet, total - opened->pieces.start_granule);
            rotate_piece(opened->pieces, opened->writer, total);
        }
    };
    limit.set(95 + 50);
    feed_packets(120);  // piece 1 ends at 100 packets; its pages are refused, piece 2's headers fit
    Pieces& pieces = opened->pieces;
    EXPECT_EQ(pieces.current, 2u);
    EXPECT_TRUE(pieces.closed.empty()) << "a piece is handed on only once its file holds all of it";
    ASSERT_EQ(pieces.draining.size(), 1u);
    EXPECT_EQ(pieces.notes, (std::vector<std::string>{
                                "piece 1 could not be written for now; its audio waits in memory (File too large)"}));
    EXPECT_EQ(std::filesystem::file_size(piece_path(folder_, 1)), 95u) << "no torn page in the file";

    limit.lift();
    feed_packets(60);  // within a second of audio the draining piece is tried again (piece 2 at 80)
    EXPECT_TRUE(pieces.draining.empty());
    ASSERT_EQ(pieces.closed.size(), 1u);
    EXPECT_EQ(pieces.closed[0].number, 1u);
    EXPECT_DOUBLE_EQ(pieces.closed[0].duration_sec, 2.0);
    const auto read = testing::read_with_libogg(read_file(piece_path(folder_, 1)));
    EXPECT_EQ(read.holes, 0);
    EXPECT_EQ(read.pages.back().granule, 96'000);
    EXPECT_TRUE(read.pages.back().header_type & 4);

    // Stopped while the disk refuses piece 3: it is handed on with what its file holds, and says so.
    feed_packets(40);
    ASSERT_EQ(pieces.current, 3u);
    limit.set(95 + 50);
    feed_packets(20);
    auto closed = close_last_piece(pieces, opened->writer, total);
    EXPECT_FALSE(closed);
    ASSERT_EQ(pieces.closed.size(), 3u);
    EXPECT_EQ(pieces.closed[2].number, 3u);
    EXPECT_DOUBLE_EQ(pieces.closed[2].duration_sec, 0.0);
    EXPECT_EQ(pieces.notes.back(), "piece 3 holds 0.0 s of its 0.8 s: 0.8 s could not be written (File too large)");
    // It stays as it was handed on, also when the disk has room again before its writer goes.
    limit.lift();
    { codec::OggOpusEncoder gone = std::move(opened->writer); }
    EXPECT_EQ(std::filesystem::file_size(piece_path(folder_, 3)), 95u);
}

TEST_F(PieceFiles, PieceThatCannotBeCreatedLetsTheCurrentOneGrow) {
    auto opened = open_piece(folder_, 1, test_clock());
    ASSERT_TRUE(opened);
    std::uint64_t total = 0;
    feed(*opened, total, 300 * 50 - 1);
    // The pieces folder goes away (moved aside; the open piece moves with it).
    const auto aside = root_ / "aside";
    std::filesystem::rename(folder_, aside);
    feed(*opened, total, 1);  // reaches 300 s: the rotation fails
    ASSERT_EQ(opened->pieces.notes.size(), 1u);
    EXPECT_EQ(opened->pieces.notes[0], "piece 2 could not be created, piece 1 grows: piece 2: No such file or directory");
    EXPECT_EQ(opened->pieces.rotate_at, total + 48'000);
    EXPECT_TRUE(opened->pieces.closed.empty());
    feed(*opened, total, 49);  // not yet a second later: no new try
    EXPECT_EQ(opened->pieces.notes.size(), 1u);
    feed(*opened, total, 1);  // one second later: one more try, one more note
    EXPECT_EQ(opened->pieces.notes.size(), 2u);
    // Many seconds later the notes stop at 50 while the piece keeps growing.
    feed(*opened, total, 100 * 50);
    EXPECT_EQ(opened->pieces.notes.size(), 50u);
    EXPECT_EQ(opened->pieces.current, 1u);

    // The folder comes back: the next try rotates, and piece 1 holds all the audio so far.
    std::filesystem::rename(aside, folder_);
    feed(*opened, total, 50);
    ASSERT_EQ(opened->pieces.closed.size(), 1u);
    EXPECT_EQ(opened->pieces.current, 2u);
    const double expected = static_cast<double>(opened->pieces.start_granule) / 48000.0;
    EXPECT_DOUBLE_EQ(opened->pieces.closed[0].duration_sec, expected);
    EXPECT_GT(expected, 400.0);
    auto tail = ogg_tail_duration(folder_ / "1.ogg");
    ASSERT_TRUE(tail && *tail);
    EXPECT_DOUBLE_EQ((*tail)->duration_sec, expected);
    EXPECT_TRUE((*tail)->end_of_stream);
}

// A piece's two header pages are on the disk as soon as it opens (the first piece and each next
// one), so a program killed before the piece's first audio page leaves a stream with no audio, not an
// empty file.
TEST_F(PieceFiles, HeadersReachTheDiskWhenAPieceOpens) {
    auto opened = open_piece(folder_, 3, test_clock(), 48'000);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::filesystem::file_size(folder_ / "3.ogg"), 95u);
    std::uint64_t total = 0;
    feed(*opened, total, 50);  // one second: piece 4 opens
    ASSERT_EQ(opened->pieces.current, 4u);
    feed(*opened, total, 3);   // its first packets stay in memory
    const Bytes head = read_file(folder_ / "4.ogg");
    ASSERT_EQ(head.size(), 95u);
    const auto read = testing::read_with_libogg(head);
    ASSERT_EQ(read.pages.size(), 2u);
    EXPECT_EQ(read.pages[0].serial, 4 ^ kMeetingSerial);
    EXPECT_EQ(ogg_duration_or_none(folder_ / "4.ogg"), 0.0);
}

TEST_F(PieceFiles, StopRightAfterTheStartLeavesTheHeaderPages) {
    auto opened = open_piece(folder_, 9, test_clock());
    ASSERT_TRUE(opened);
    ASSERT_TRUE(close_last_piece(opened->pieces, opened->writer, 0));
    ASSERT_EQ(opened->pieces.closed.size(), 1u);
    EXPECT_EQ(opened->pieces.closed[0].duration_sec, 0.0);
    EXPECT_EQ(std::filesystem::file_size(folder_ / "9.ogg"), 95u);
}

// The file layer's creation of a piece that stalls (a slow disk): it waits for the gate, 3 s at most.
struct StallingCreate {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        bool made = false;  // a creation finished
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    PieceCreate create() const {
        return [g = gate](const std::filesystem::path& folder, std::uint32_t n) {
            {
                std::unique_lock lk(g->m);
                g->cv.wait_for(lk, std::chrono::seconds(3), [&] { return g->open; });
            }
            auto made = create_piece_file(folder, n, codec::HeadersMayWait::kYes);
            std::lock_guard lk(g->m);
            g->made = true;
            return made;
        };
    }
    bool made() const {
        std::lock_guard lk(gate->m);
        return gate->made;
    }
    void open() const {
        {
            std::lock_guard lk(gate->m);
            gate->open = true;
        }
        gate->cv.notify_all();
    }
};

// The next piece's file is made off the thread that writes: while its creation stalls, the current
// piece takes every packet and grows; once it is there the pieces rotate, and together they hold all
// the audio. A creation still stalled at the stop leaves no file behind.
TEST_F(PieceFiles, ASuccessorSlowToBeMadeLetsTheCurrentPieceGrowAndLosesNothing) {
    // The machine's clock: the rotation waits on it for the next file a moment at most.
    auto opened = open_piece(folder_, 0, system_clock(), 48'000);
    ASSERT_TRUE(opened);
    StallingCreate slow;
    opened->pieces.create = slow.create();
    std::uint64_t total = 0;
    feed(*opened, total, 75);  // 1.5 s: the rotation came due at 1 s
    EXPECT_FALSE(slow.made()) << "the writes waited for the next piece's file";
    EXPECT_EQ(opened->pieces.current, 0u);
    EXPECT_TRUE(opened->pieces.closed.empty());
    slow.open();
    for (int i = 0; i < 500 && opened->pieces.current == 0; ++i) {
        feed(*opened, total, 1);
        if (opened->pieces.current == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(opened->pieces.current, 1u);
    const std::uint64_t first = total;
    feed(*opened, total, 10);
    ASSERT_TRUE(close_last_piece(opened->pieces, opened->writer, total));
    const auto& closed = opened->pieces.closed;
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_DOUBLE_EQ(closed[0].duration_sec, static_cast<double>(first) / 48000.0);
    EXPECT_GE(closed[0].duration_sec, 1.5);
    EXPECT_DOUBLE_EQ(closed[0].duration_sec + closed[1].duration_sec, static_cast<double>(total) / 48000.0);
    for (const ClosedPiece& piece : closed) EXPECT_EQ(ogg_duration_or_none(piece.path), piece.duration_sec);
    EXPECT_TRUE(opened->pieces.notes.empty());

    // The stop while the next file is still being made: the piece ends whole, and the file made
    // afterwards is taken away again.
    auto again = open_piece(folder_, 5, system_clock(), 48'000);
    ASSERT_TRUE(again);
    StallingCreate stuck;
    again->pieces.create = stuck.create();
    total = 0;
    feed(*again, total, 60);
    ASSERT_TRUE(close_last_piece(again->pieces, again->writer, total));
    ASSERT_EQ(again->pieces.closed.size(), 1u);
    EXPECT_DOUBLE_EQ(again->pieces.closed[0].duration_sec, 1.2);
    stuck.open();
    for (int i = 0; i < 500 && (!stuck.made() || std::filesystem::exists(piece_path(folder_, 6))); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(stuck.made());
    EXPECT_FALSE(std::filesystem::exists(piece_path(folder_, 6)));
}

}  // namespace
}  // namespace mivo::capture
