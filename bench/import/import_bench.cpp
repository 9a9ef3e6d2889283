// Pulls the sound track out of MP4 files with copy_sound_track, and with
// "ffmpeg -i in.mp4 -vn -c:a copy out.m4a" in the same run, on two shapes of file:
//   looped: a large MP4 made once with ffmpeg from generated sound, looped without re-encoding,
//           and a small video track (big chunks, a small index);
//   tiny:   an MP4 written here whose index is as large as the reader takes (256 MiB) and holds one
//           chunk per packet of 2 bytes, all next to each other. By default 33.5 million chunks
//           whose sizes are listed one by one; from 33.6 million on the sizes are given once and the
//           chunk table alone fills the index (67.1 million at most). Debian 12's ffmpeg (5.1) cannot
//           write more than about 33.5 million packets to one track; beyond that only our figures
//           are given.
// Beside the copy, the whole import as a pick makes it: the copy and its judgement by decoding it
// (copy_judged_sound_track), and, on a third shape, a sound file sent as it is, which is judged alone
// (judge_sound_file):
//   m4a:    the looped file's sound alone, as an M4A of the same size.
// Each side runs in a child process so its peak memory and its CPU time (user and system) are its
// own. Goals: copy time ratio at most 1.0 on looped and tiny; on the looped file the copy's peak
// memory bounded by the index (moov) size, not the file size; on the tiny one at most ffmpeg's peak
// memory. The import's figures are reported beside ffmpeg's copy, without a goal: decoding costs
// what decoding the sound costs.
//
// Usage: bench_import [--mib N] [--tiny-chunks N] [--dir D] [--runs R] [--judge 0|1] [--drop-inputs 0|1]
//   (defaults: 1024 MiB looped and m4a, 33500000 tiny chunks, /tmp/mivo-bench-import, 3, 1, 0; 0 leaves
//   a shape out; --judge 0 leaves the import's figures out; --drop-inputs 1 deletes each input once
//   it is measured, so that a disk holds two of the files at most)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bench_args.hpp"
#include "platform/decoder/linux/libav_decoder.hpp"
#include "service/import/sound_copy.hpp"
#include "service/import/sound_judge.hpp"

namespace fs = std::filesystem;
using namespace mivo::service;

namespace {

struct Run {
    double seconds = 0;
    double cpu_seconds = 0;  // user and system
    long peak_kib = 0;
    int status = -1;
};

// Runs `body` in a child process; its wall time, CPU time, peak memory and exit status.
template <class F>
Run in_child(F body) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu_seconds = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    r.peak_kib = u.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

int exec(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    return 127;
}

int sh(const std::vector<std::string>& argv) {
    return in_child([&] { return exec(argv); }).status;
}

// The index's payload size: the last "moov" box of the file.
std::uint64_t index_bytes(const fs::path& p) {
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return 0;
    std::uint64_t at = 0, found = 0, len = fs::file_size(p);
    while (at + 8 <= len) {
        unsigned char h[16];
        if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 || std::fread(h, 1, 8, f) != 8) break;
        std::uint64_t size = (std::uint64_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        if (size == 1) {
            if (std::fread(h + 8, 1, 8, f) != 8) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
        } else if (size == 0) {
            size = len - at;
        }
        if (size < 8) break;
        if (std::string(reinterpret_cast<char*>(h + 4), 4) == "moov") found = size;
        at += size;
    }
    std::fclose(f);
    return found;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Big-endian writes into a file through one buffer.
class BoxWriter {
public:
    explicit BoxWriter(const fs::path& p) : f_(std::fopen(p.c_str(), "wb")) { buf_.reserve(1 << 20); }
    ~BoxWriter() {
        if (f_) std::fclose(f_);
    }
    bool ok() const { return f_ != nullptr && good_; }
    void u8(std::uint8_t v) {
        buf_.push_back(v);
        if (buf_.size() >= (1 << 20)) flush();
    }
    void u16(std::uint16_t v) { u8(std::uint8_t(v >> 8)), u8(std::uint8_t(v)); }
    void u32(std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) u8(std::uint8_t(v >> s));
    }
    void u64(std::uint64_t v) { u32(std::uint32_t(v >> 32)), u32(std::uint32_t(v)); }
    void text(const char* t) {
        while (*t) u8(std::uint8_t(*t++));
    }
    void zeros(std::size_t n) {
        while (n--) u8(0);
    }
    void head(std::uint64_t size, const char* type) { u32(std::uint32_t(size)), text(type); }
    void full_head(std::uint64_t size, const char* type, std::uint32_t flags = 0) { head(size, type), u32(flags); }
    bool close() {
        flush();
        const bool closed = f_ && std::fclose(f_) == 0;
        f_ = nullptr;
        return closed && good_;
    }

private:
    void flush() {
        if (f_ && !buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) good_ = false;
        buf_.clear();
    }
    std::FILE* f_;
    std::vector<std::uint8_t> buf_;
    bool good_ = true;
};

// The index holds every other box in less than this.
constexpr std::uint64_t kIndexBesidesTables = 1024;
constexpr std::uint64_t kIndexLimit = 268'435'456;

// An MP4 of one AAC track of `chunks` packets of 2 bytes, one packet per chunk, the chunks back to
// back in "mdat" and the index after them. The packet sizes are listed one by one where the index
// has room for them, else given once.
bool write_tiny_chunk_file(const fs::path& p, std::uint32_t chunks) {
    constexpr std::uint32_t kPacket = 2, kRate = 48000, kPacketSamples = 1024;
    const bool listed = kIndexBesidesTables + 8ull * chunks <= kIndexLimit;
    BoxWriter w(p);
    if (!w.ok()) return false;
    w.head(20, "ftyp"), w.text("isom"), w.u32(512), w.text("mp41");
    const std::uint64_t data = std::uint64_t(chunks) * kPacket;
    w.head(8 + data, "mdat");
    // Each packet is a whole AAC frame that holds only its end element: a decoder takes it.
    for (std::uint64_t i = 0; i < chunks; ++i) w.u8(0xE0), w.u8(0x00);
    const std::uint64_t first_chunk = 20 + 8;

    // AAC LC, 48 kHz, two channels.
    const std::uint32_t esds = 12 + 2 + 3 + 2 + 13 + 2 + 2 + 2 + 1;
    const std::uint32_t mp4a = 8 + 28 + esds, stsd = 16 + mp4a;
    const std::uint32_t stts = 24, stsc = 28;
    const std::uint64_t stsz = 20 + (listed ? 4ull * chunks : 0);
    const std::uint64_t stco = 16 + 4ull * chunks;
    const std::uint64_t stbl = 8 + stsd + stts + stsc + stsz + stco;
    const std::uint32_t smhd = 16, dinf = 8 + 28;
    const std::uint64_t minf = 8 + smhd + dinf + stbl;
    const std::uint32_t mdhd = 44, hdlr = 32 + 13;
    const std::uint64_t mdia = 8 + mdhd + hdlr + minf;
    const std::uint32_t tkhd = 92;
    const std::uint64_t trak = 8 + tkhd + mdia;
    const std::uint32_t mvhd = 108;
    const std::uint64_t moov = 8 + mvhd + trak;
    const std::uint64_t media_duration = std::uint64_t(chunks) * kPacketSamples;
    const std::uint32_t movie_duration = std::uint32_t(std::uint64_t(chunks) * kPacketSamples / kRate * 1000);
    const std::uint8_t matrix[36] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};
    auto put_matrix = [&] {
        for (std::uint8_t b : matrix) w.u8(b);
    };
    w.head(moov, "moov");
    w.full_head(mvhd, "mvhd"), w.u32(0), w.u32(0), w.u32(1000), w.u32(movie_duration), w.u32(0x00010000),
        w.u16(0x0100), w.zeros(10), put_matrix(), w.zeros(24), w.u32(2);
    w.head(trak, "trak");
    w.full_head(tkhd, "tkhd", 3), w.u32(0), w.u32(0), w.u32(1), w.u32(0), w.u32(movie_duration), w.zeros(8),
        w.u16(0), w.u16(0), w.u16(0x0100), w.u16(0), put_matrix(), w.u32(0), w.u32(0);
    w.head(mdia, "mdia");
    // Version 1: the media duration needs 64 bits.
    w.full_head(mdhd, "mdhd", 0x01000000), w.zeros(16), w.u32(kRate), w.u64(media_duration), w.u16(0x55C4), w.u16(0);
    w.full_head(hdlr, "hdlr"), w.u32(0), w.text("soun"), w.zeros(12), w.text("SoundHandler"), w.u8(0);
    w.head(minf, "minf");
    w.full_head(smhd, "smhd"), w.u32(0);
    w.head(dinf, "dinf"), w.full_head(28, "dref"), w.u32(1), w.full_head(12, "url ", 1);
    w.head(stbl, "stbl");
    w.full_head(stsd, "stsd"), w.u32(1);
    w.head(mp4a, "mp4a"), w.zeros(6), w.u16(1), w.zeros(8), w.u16(2), w.u16(16), w.u32(0), w.u32(kRate << 16);
    w.full_head(esds, "esds");
    w.u8(0x03), w.u8(esds - 14), w.u16(0), w.u8(0);                      // ES descriptor
    w.u8(0x04), w.u8(13 + 2 + 2), w.u8(0x40), w.u8(0x15), w.u8(0), w.u16(0), w.u32(0), w.u32(0);  // decoder config
    w.u8(0x05), w.u8(2), w.u8(0x11), w.u8(0x90);                          // AAC LC, 48 kHz, stereo
    w.u8(0x06), w.u8(1), w.u8(0x02);                                      // sync layer
    w.full_head(stts, "stts"), w.u32(1), w.u32(chunks), w.u32(kPacketSamples);
    w.full_head(stsc, "stsc"), w.u32(1), w.u32(1), w.u32(1), w.u32(1);
    w.full_head(stsz, "stsz"), w.u32(listed ? 0 : kPacket), w.u32(chunks);
    for (std::uint64_t c = 0; listed && c < chunks; ++c) w.u32(kPacket);
    w.full_head(stco, "stco"), w.u32(chunks);
    for (std::uint64_t c = 0; c < chunks; ++c) w.u32(std::uint32_t(first_chunk + c * kPacket));
    return w.close();
}

struct Row {
    std::string shape;
    double ours = 0, theirs = 0;
    long our_peak = 0, their_peak = 0;
    std::uint64_t file_bytes = 0, moov = 0;
    int runs = 0;
    // The import as a pick makes it (none measured: wall 0).
    double import_wall = 0, import_cpu = 0, their_cpu = 0;
    long import_peak = 0;
    std::string verdict;
};

// The import of `input` as a pick makes it: a video's sound copied to `copy` and the copy judged,
// or a sound file judged as it is; 0 when it is taken.
int import_once(const fs::path& input, const fs::path& copy, bool video) {
    if (!video) return judge_sound_file(input, mivo::decoder::decode_with_libav) ? 0 : 1;
    return copy_judged_sound_track(input.string(), copy.string(), copy_sound_track, mivo::decoder::decode_with_libav) ? 0 : 1;
}

// Both copies of `input` (none of ours for a sound file, which is sent as it is) and, with `judge`,
// the import, `runs` times; the medians and the highest peaks.
std::optional<Row> measure(const std::string& shape, const fs::path& input, const fs::path& dir, int runs, bool judge,
                           bool video = true) {
    Row row;
    row.shape = shape;
    row.file_bytes = fs::file_size(input);
    row.moov = index_bytes(input);
    row.runs = runs;
    std::vector<double> ours, theirs, their_cpu, import_wall, import_cpu;
    for (int i = 0; i < runs; ++i) {
        const fs::path a = dir / "ours.m4a", b = dir / "ffmpeg.m4a";
        fs::remove(a);
        fs::remove(b);
        if (video) {
            Run r = in_child([&] { return copy_sound_track(input.string(), a.string()) ? 0 : 1; });
            if (r.status != 0) {
                auto err = copy_sound_track(input.string(), a.string());
                std::fprintf(stderr, "%s: copy failed: %s\n", shape.c_str(), err ? "?" : sound_track_error_text(err.error()).c_str());
                return std::nullopt;
            }
            ours.push_back(r.seconds);
            row.our_peak = std::max(row.our_peak, r.peak_kib);
        }
        if (judge) {
            fs::remove(a);
            Run j = in_child([&] { return import_once(input, a, video); });
            import_wall.push_back(j.seconds);
            import_cpu.push_back(j.cpu_seconds);
            row.import_peak = std::max(row.import_peak, j.peak_kib);
            row.verdict = j.status == 0 ? "taken" : "refused";
        }
        Run f = in_child([&] {
            return exec({"ffmpeg", "-v", "error", "-y", "-i", input.string(), "-vn", "-c:a", "copy", b.string()});
        });
        if (f.status != 0) {
            std::fprintf(stderr, "%s: ffmpeg could not copy it (exit %d): our figures alone\n", shape.c_str(), f.status);
        } else {
            theirs.push_back(f.seconds);
            their_cpu.push_back(f.cpu_seconds);
            row.their_peak = std::max(row.their_peak, f.peak_kib);
        }
        if (i == runs - 1 && video)
            std::printf("%s output: ours %llu bytes, ffmpeg %llu bytes\n", shape.c_str(),
                        static_cast<unsigned long long>(fs::exists(a) ? fs::file_size(a) : 0),
                        static_cast<unsigned long long>(f.status == 0 ? fs::file_size(b) : 0));
        fs::remove(a);
        fs::remove(b);
    }
    row.ours = ours.empty() ? 0.0 : median(ours);
    row.theirs = theirs.empty() ? 0.0 : median(theirs);
    row.their_cpu = their_cpu.empty() ? 0.0 : median(their_cpu);
    if (judge) {
        row.import_wall = median(import_wall);
        row.import_cpu = median(import_cpu);
    }
    return row;
}

bool make_looped_file(const fs::path& dir, const fs::path& input, std::uint64_t mib) {
    const fs::path seed = dir / "seed.m4a", video = dir / "seed-video.mp4";
    // 60 s of AAC, looped without re-encoding up to the size asked for.
    if (sh({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=color=pink:sample_rate=48000:duration=60",
            "-ac", "2", "-c:a", "aac", "-b:a", "320k", seed.string()}) != 0 ||
        sh({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=1:duration=60", "-c:v",
            "mpeg4", video.string()}) != 0)
        return false;
    const std::uint64_t loops = std::max<std::uint64_t>(1, mib * 1024 * 1024 / fs::file_size(seed));
    return sh({"ffmpeg", "-v", "error", "-y", "-stream_loop", std::to_string(loops - 1), "-i", seed.string(),
               "-stream_loop", std::to_string(loops - 1), "-i", video.string(), "-map", "0:a", "-map", "1:v", "-c",
               "copy", "-shortest", input.string()}) == 0;
}

// The looped file's sound alone: an M4A of the same sound.
bool make_sound_file(const fs::path& looped, const fs::path& input) {
    return sh({"ffmpeg", "-v", "error", "-y", "-i", looped.string(), "-map", "0:a", "-c", "copy", input.string()}) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 1024;
    std::uint32_t tiny_chunks = 33'500'000;
    std::string dir_text = "/tmp/mivo-bench-import";
    int runs = 3;
    int judge = 1;
    int drop_inputs = 0;
    mivo::bench::BenchArgs(
        "bench_import [--mib 0..65536] [--tiny-chunks 0..67100000] [--dir D] [--runs 1..50] [--judge 0|1] [--drop-inputs 0|1]")
        .option("--mib", mib, std::uint64_t{0}, std::uint64_t{65536})
        .option("--tiny-chunks", tiny_chunks, std::uint32_t{0}, std::uint32_t{67'100'000})
        .option("--dir", dir_text)
        .option("--runs", runs, 1, 50)
        .option("--judge", judge, 0, 1)
        .option("--drop-inputs", drop_inputs, 0, 1)
        .parse_or_exit(argc, argv);
    const fs::path dir = dir_text;
    fs::create_directories(dir);

    std::vector<Row> rows;
    if (mib > 0) {
        const fs::path input = dir / ("in-" + std::to_string(mib) + "MiB.mp4");
        if (!fs::exists(input) && !make_looped_file(dir, input, mib)) {
            std::fprintf(stderr, "could not make the looped input with ffmpeg\n");
            return 1;
        }
        auto row = measure("looped", input, dir, runs, judge != 0);
        if (!row) return 1;
        rows.push_back(*row);
        if (judge) {
            const fs::path sound = dir / ("sound-" + std::to_string(mib) + "MiB.m4a");
            if (!fs::exists(sound) && !make_sound_file(input, sound)) {
                std::fprintf(stderr, "could not make the sound file with ffmpeg\n");
                return 1;
            }
            if (drop_inputs) fs::remove(input);
            auto m4a = measure("m4a", sound, dir, runs, true, false);
            if (!m4a) return 1;
            rows.push_back(*m4a);
            if (drop_inputs) fs::remove(sound);
        } else if (drop_inputs) {
            fs::remove(input);
        }
    }
    if (tiny_chunks > 0) {
        const fs::path input = dir / ("tiny-" + std::to_string(tiny_chunks) + ".mp4");
        if (!fs::exists(input)) {
            const fs::path part = dir / "tiny.part";
            if (!write_tiny_chunk_file(part, tiny_chunks)) {
                std::fprintf(stderr, "could not write the tiny-chunk input\n");
                return 1;
            }
            fs::rename(part, input);
        }
        auto row = measure("tiny", input, dir, runs, judge != 0);
        if (!row) return 1;
        rows.push_back(*row);
        if (drop_inputs) fs::remove(input);
    }

    for (const Row& r : rows) {
        std::printf("%s: input %.1f MiB, index %.1f KiB\n", r.shape.c_str(), r.file_bytes / 1048576.0, r.moov / 1024.0);
        if (r.import_wall > 0) {
            std::printf("%s: the import (%s, %s): wall %.2f s, CPU %.2f s, peak memory %ld KiB (median of %d)\n",
                        r.shape.c_str(), r.shape == "m4a" ? "the file judged as it is" : "the copy and its judgement",
                        r.verdict.c_str(), r.import_wall, r.import_cpu, r.import_peak, r.runs);
            if (r.theirs > 0)
                std::printf("%s: beside ffmpeg's copy (wall %.2f s, CPU %.2f s, peak %ld KiB): wall x%.1f, CPU x%.1f, peak x%.1f\n",
                            r.shape.c_str(), r.theirs, r.their_cpu, r.their_peak, r.import_wall / r.theirs,
                            r.their_cpu > 0 ? r.import_cpu / r.their_cpu : 0.0, double(r.import_peak) / double(r.their_peak));
        }
        if (r.ours == 0.0) continue;  // a sound file: no copy of ours
        if (r.theirs == 0.0) {
            std::printf("%s: wall time (median of %d): ours %.3f s; peak memory: ours %ld KiB (ffmpeg could not copy it)\n",
                        r.shape.c_str(), r.runs, r.ours, r.our_peak);
            continue;
        }
        const double ratio = r.ours / r.theirs;
        std::printf("%s: wall time (median of %d): ours %.3f s, ffmpeg %.3f s, ratio %.2f (goal <= 1.0: %s)\n",
                    r.shape.c_str(), r.runs, r.ours, r.theirs, ratio, ratio <= 1.0 ? "met" : "missed");
        if (r.shape == "tiny") {
            std::printf("%s: peak memory: ours %ld KiB, ffmpeg %ld KiB, ratio %.2f (goal <= 1.0: %s)\n", r.shape.c_str(),
                        r.our_peak, r.their_peak, double(r.our_peak) / double(r.their_peak),
                        r.our_peak <= r.their_peak ? "met" : "missed");
        } else {
            // Bounded by the index: the index, its rebuilt copy, the chunk list and fixed buffers (1 MiB
            // copy piece, 8 KiB write buffer) on top of the process's own start-up memory.
            std::printf("%s: peak memory: ours %ld KiB, ffmpeg %ld KiB; ours minus index x3 = %ld KiB (file is %.0f KiB)\n",
                        r.shape.c_str(), r.our_peak, r.their_peak, r.our_peak - static_cast<long>(3 * r.moov / 1024),
                        r.file_bytes / 1024.0);
        }
    }
    return 0;
}
