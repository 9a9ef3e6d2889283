// Fuzzes the MP4 sound-track reader and the M4A writer: any bytes as a video file give an answer or
// a failure text, never a crash. A failure leaves neither the copy nor its ".part" behind; a copy
// has the length the writer reports (28 + index + 8 + sound bytes), reads back as a sound track of
// its own, and holds the source's sound bytes unchanged.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "service/import/sound_copy.hpp"
#include "service/import/sound_track.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace mivo::service;

// A private folder for the copies, in memory when the machine has /dev/shm, removed at exit.
class OutputFolder {
public:
    OutputFolder() {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                          : std::filesystem::temp_directory_path();
        std::string tmpl = (base / "mivo-fuzz-XXXXXX").string();
        fuzz::check(::mkdtemp(tmpl.data()) != nullptr);
        path_ = tmpl;
    }
    ~OutputFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

Bytes sound_bytes(const SoundTrack& t) {
    Bytes out;
    for (const SoundChunk& c : t.chunks) {
        Bytes piece(static_cast<std::size_t>(c.bytes));
        fuzz::check(t.source.read_exact(c.offset, piece).has_value());
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const OutputFolder folder;
    const fuzz::MemoryFile source({data, size});
    const std::filesystem::path dest = folder.path() / "copy.m4a";
    const std::filesystem::path part = folder.path() / "copy.part";

    auto copied = copy_sound_track(source.path(), dest.string());
    std::error_code ec;
    fuzz::check(!std::filesystem::exists(part, ec));
    if (!copied) {
        const std::string text = sound_track_error_text(copied.error());
        // The source lies in memory and the folder is writable: only the file's content can fail.
        fuzz::check(copied.error().kind != SoundTrackFailure::Kind::Failed);
        fuzz::check(copied.error().kind == SoundTrackFailure::Kind::NoSound ? text == "nosound"
                                                                            : text.size() > 12);
        fuzz::check(!std::filesystem::exists(dest, ec));
        return 0;
    }
    fuzz::check(std::filesystem::file_size(dest, ec) == copied->bytes);

    auto original = find_sound_track(source.path());
    auto again = find_sound_track(dest.string());
    fuzz::check(original.has_value() && again.has_value());
    fuzz::check(again->duration_sec == copied->duration_sec && original->duration_sec == copied->duration_sec);
    const Bytes sound = sound_bytes(*original);
    fuzz::check(sound_bytes(*again) == sound);
    const std::uint64_t mdat_header = copy_layout(sound.size()).mdat_header;
    fuzz::check(copied->bytes == 28 + (again->index.size() + 8) + mdat_header + sound.size());

    std::filesystem::remove(dest, ec);
    return 0;
}
