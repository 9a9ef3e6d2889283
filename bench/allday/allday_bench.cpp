// A simulated 12-hour all-day capture on the virtual clock: 144 pieces of 300 s, in twelve stretches of
// six speech pieces and six silent ones, so twelve meetings close. Every second the capture's news is
// taken in (one journal write), every closed piece is judged by a fake scorer, grouped and placed.
// Prints the journal writes, the cost of one intake tick, the whole day's CPU time, and, as the
// independent yardstick, the cost of writing the same journal bytes with plain write, fsync and rename
// in the same run (ratio: ours / plain).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "capture/allday/day_judge.hpp"
#include "capture/allday/day_placement.hpp"
#include "capture/encode/recording_stream.hpp"

using namespace mivo;
using namespace mivo::allday;
namespace fs = std::filesystem;

namespace {

constexpr int kPieces = 144;
constexpr int kPieceSec = 300;

class FakeScorer final : public PieceScanner {
public:
    std::optional<mivo::records::Scanned> scan(const fs::path& piece) override {
        const int n = std::stoi(piece.stem().string());
        const bool speech = (n / 6) % 2 == 0;
        return mivo::records::Scanned{double(kPieceSec), std::vector<std::int32_t>(300, speech ? 60 : 3),
                          std::vector<std::int32_t>(300, 1), std::nullopt};
    }
};

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void write_piece(const fs::path& path) {
    auto w = capture::create_recording_file(path, 1);
    const std::uint8_t packet[3] = {0xF8, 0xFF, 0xFE};
    (void)w->write_packet(packet, kPieceSec * 48000ull);
    (void)w->close(kPieceSec * 48000ull);
}

// The yardstick: the same bytes through plain POSIX calls.
void plain_atomic_write(const fs::path& dir, const std::string& bytes) {
    const std::string tmp = (dir / "plain.tmp").string();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    (void)!::write(fd, bytes.data(), bytes.size());
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), (dir / "plain.json").c_str());
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
}

}  // namespace

// The day folder lies in memory (/dev/shm) unless a folder is given: on a disk each of the 43 200
// journal writes waits for its fsync, and the day then takes minutes.
int main(int argc, char** argv) {
    fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm");
    if (!fs::is_directory(base)) base = fs::temp_directory_path();
    const fs::path root = base / ("mivo-allday-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    VirtualClock clock(1'700'000'000'000);
    Days days;
    days.env.clock = &clock;
    int ids = 0;
    days.env.new_id = [&] { return "meeting-" + std::to_string(++ids); };
    days.scanner = std::make_shared<FakeScorer>();
    {
        auto g = days.lock();
        g->day_folder = root / "allday";
        fs::create_directories(day_pieces_dir(*g));
        g->day.running = true;
        g->day.started_at = 1'700'000'000.0;
        plan_push_entry(g->plan, 0, g->day.started_at, kPieceRate);
    }

    const double cpu0 = cpu_seconds();
    double tick_ns = 0;
    int ticks = 0;
    std::uint32_t current = 0;
    for (int second = 1; second <= kPieces * kPieceSec; ++second) {
        clock.advance(std::chrono::seconds(1));
        CaptureNews news;
        news.has_writer = true;
        if (second % kPieceSec == 0) {
            fs::path path;
            {
                auto g = days.lock();
                path = day_piece_path(*g, current);
            }
            write_piece(path);
            news.finished.push_back({path, double(kPieceSec), unix_now_secs(clock), current});
            ++current;
        }
        news.current = current;
        const auto t0 = std::chrono::steady_clock::now();
        take_capture_news(days, news);
        tick_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        ++ticks;
        judge_queued_pieces(days);
    }
    std::string journal;
    std::uint64_t writes = 0;
    std::size_t meetings = 0;
    {
        auto g = days.lock();
        plan_day(g->plan, "limit", unix_now_secs(clock), false, g->day.started_at, days.env.new_id);
        place_closed_meetings(*g);
        write_day_journal(*g);
        writes = g->journal_writes;
        meetings = g->plan.closed.size();
        journal = write_day_journal(Journal{g->day, g->plan});
    }
    const double day_cpu = cpu_seconds() - cpu0;

    constexpr int kRounds = 300;
    const auto p0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) plain_atomic_write(root, journal);
    const double plain_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - p0).count() / kRounds;
    const double ours_ns = tick_ns / ticks;

    std::printf("simulated day: %d pieces, %zu meetings, %d ticks, %llu journal writes (%.3f per tick)\n", kPieces,
                meetings, ticks, static_cast<unsigned long long>(writes), double(writes) / ticks);
    std::printf("day folder under %s; final journal: %zu bytes\n", base.c_str(), journal.size());
    std::printf("intake tick (journal write included): %.1f us; plain write+fsync+rename of the same bytes: %.1f us; ratio %.2f\n",
                ours_ns / 1000, plain_ns / 1000, ours_ns / plain_ns);
    std::printf("whole day CPU: %.2f s\n", day_cpu);
    fs::remove_all(root);
    return meetings == 12 ? 0 : 1;
}
