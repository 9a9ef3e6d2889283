// What the import does with each file named on the command line, one JSON line a file: a sound file
// (m4a) is decoded and judged as a picked sound file is, a video (mp4, m4v, mov) has its sound track
// copied and the copy judged as a picked video has. Used by make_corpus.py to judge a corpus of
// damaged files.
//   import_judge [--keep-copies DIR] FILE...   {"file":…,"accepted":true|false,"text":…,"ms":…[,"copy":…]}
// With --keep-copies, the copy of each accepted video is kept in DIR (named after the video) and
// its path given as "copy": what the upload would send.
//   import_judge --upload-after-line FILE      the same line for one sound file, then, once a line
// arrives on standard input, what its upload would do with the file as it is then, as a picked file's
// upload does: {"upload":"sent","bytes":…} or {"upload":"refused","text":…}.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/json/writer.hpp"
#include "platform/decoder/linux/libav_decoder.hpp"
#include "service/client/local_paths.hpp"
#include "service/import/sound_copy.hpp"
#include "service/import/sound_judge.hpp"

namespace fs = std::filesystem;
using namespace mivo::service;

namespace {

std::string json_text(const std::string& s) {
    std::string out;
    mivo::json::append_string(out, s);
    return out;
}

bool is_video(const fs::path& p) {
    const std::string ext = p.extension().string();
    return ext == ".mp4" || ext == ".m4v" || ext == ".mov";
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path scratch = fs::temp_directory_path() / ("import_judge." + std::to_string(::getpid()));
    fs::create_directories(scratch);
    int first = 1;
    fs::path keep;
    if (argc == 3 && std::string(argv[1]) == "--upload-after-line") {
        const fs::path file = argv[2];
        mivo::FileStamp judged_at;
        auto r = judge_sound_file(file, mivo::decoder::decode_with_libav, &judged_at);
        const std::string text = r ? (*r ? "length " + std::to_string(**r) : std::string("length untold")) : sound_track_error_text(r.error());
        std::printf("{\"file\":%s,\"accepted\":%s,\"text\":%s,\"bytes\":%llu}\n", json_text(file.string()).c_str(),
                    r ? "true" : "false", json_text(text).c_str(), static_cast<unsigned long long>(judged_at.bytes));
        std::fflush(stdout);
        char line[16];
        if (!r || !std::fgets(line, sizeof line, stdin)) return 0;
        PickedFiles picked;
        picked.add(file, judged_at);
        if (auto same = check_still_judged(picked, file); !same) {
            std::printf("{\"upload\":\"refused\",\"text\":%s}\n", json_text(same.error()).c_str());
        } else {
            const auto now = mivo::stamp_of(file);
            std::printf("{\"upload\":\"sent\",\"bytes\":%llu}\n", static_cast<unsigned long long>(now ? now->bytes : 0));
        }
        return 0;
    }
    if (argc > 2 && std::string(argv[1]) == "--keep-copies") {
        keep = argv[2];
        first = 3;
        fs::create_directories(keep);
    }
    for (int i = first; i < argc; ++i) {
        const fs::path file = argv[i];
        std::string kept;
        const auto started = std::chrono::steady_clock::now();
        bool accepted = false;
        std::string text;
        if (is_video(file)) {
            const fs::path dest = scratch / "copy.m4a";
            auto r = copy_judged_sound_track(file.string(), dest.string(), copy_sound_track, mivo::decoder::decode_with_libav);
            accepted = r.has_value();
            text = r ? "copied " + std::to_string(r->bytes) + " bytes" : sound_track_error_text(r.error());
            std::error_code ec;
            if (r && !keep.empty()) {
                const fs::path to = keep / (file.stem().string() + ".copy.m4a");
                fs::rename(dest, to, ec);
                if (ec) fs::copy_file(dest, to, fs::copy_options::overwrite_existing, ec);
                if (!ec) kept = to.string();
            }
            fs::remove(dest, ec);
        } else {
            auto r = judge_sound_file(file, mivo::decoder::decode_with_libav);
            accepted = r.has_value();
            text = r ? (*r ? "length " + std::to_string(**r) : std::string("length untold")) : sound_track_error_text(r.error());
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        const std::string copy = kept.empty() ? std::string() : ",\"copy\":" + json_text(kept);
        std::printf("{\"file\":%s,\"accepted\":%s,\"text\":%s,\"ms\":%.3f%s}\n", json_text(file.string()).c_str(),
                    accepted ? "true" : "false", json_text(text).c_str(), ms, copy.c_str());
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
