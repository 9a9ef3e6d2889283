#include "capture/encode/piece_files.hpp"

#include <sys/stat.h>

#include <cmath>
#include <system_error>
#include <utility>

#include "core/runtime/private_files.hpp"

namespace mivo::capture {
namespace {

// Something is in the way at the path (its metadata can be read).
bool something_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void add_note(Pieces& pieces, std::string note) {
    if (pieces.notes.size() < kMaxPieceNotes) pieces.notes.push_back(std::move(note));
}

double seconds_of(std::uint64_t samples) { return static_cast<double>(samples) / 48000.0; }

std::string skipped_note(std::uint32_t n, const std::string& failure) {
    return "piece " + std::to_string(n) + " was already on the disk \u2014 skipped (" + failure + ")";
}

// The wall time of the pieces' clock in Unix seconds (0 before 1970).
double now_secs(const Pieces& pieces) {
    const std::int64_t ms = (pieces.clock ? *pieces.clock : system_clock()).wall_ms();
    return ms > 0 ? static_cast<double>(ms) / 1000.0 : 0.0;
}

// Where the current piece ends once it holds `samples`: its start plus its audio; the wall clock's
// reading when that lies further than the slack from it.
double piece_end(const Pieces& pieces, std::uint64_t samples) {
    const double by_audio = pieces.started_at + seconds_of(samples);
    const double now = now_secs(pieces);
    return std::fabs(now - by_audio) <= kPieceClockSlackSec ? by_audio : now;
}

}  // namespace

std::filesystem::path piece_path(const std::filesystem::path& folder, std::uint32_t n) {
    return folder / (std::to_string(n) + ".ogg");
}

Result<OggOpusWriter> create_piece_file(const std::filesystem::path& folder, std::uint32_t n) {
    auto writer = create_ogg_opus_file(piece_path(folder, n), piece_serial(n));
    if (!writer) return fail("piece " + std::to_string(n) + ": " + writer.error());
    return writer;
}

Result<OpenedPiece> open_piece(const std::filesystem::path& folder, std::uint32_t n, const Clock& clock,
                               std::uint64_t length) {
    std::error_code ec;
    make_private_folders(folder, ec);
    if (ec) return fail(ec.message());
    std::vector<std::string> notes;
    std::uint32_t number = n;
    for (int attempt = 0; attempt < kPieceNameTries; ++attempt, ++number) {
        auto writer = create_piece_file(folder, number);
        if (writer) {
            Pieces pieces;
            pieces.folder = folder;
            pieces.notes = std::move(notes);
            pieces.start_granule = 0;
            pieces.rotate_at = length;
            pieces.length = length;
            pieces.clock = &clock;
            pieces.started_at = now_secs(pieces);
            pieces.current = number;
            return OpenedPiece{std::move(*writer), piece_path(folder, number), std::move(pieces)};
        }
        if (!something_at(piece_path(folder, number))) return fail(writer.error());
        if (notes.size() < kMaxPieceNotes)
            notes.push_back(skipped_note(number, writer.error()));
    }
    return fail("no free piece name in a hundred tries");
}

void rotate_piece(Pieces& pieces, OggOpusWriter& writer, std::uint64_t granule_total) {
    if (granule_total < pieces.rotate_at) return;
    std::uint32_t next = pieces.current + 1;
    for (int attempt = 0; attempt < kPieceNameTries; ++attempt, ++next) {
        auto created = create_piece_file(pieces.folder, next);
        if (created) {
            const std::uint64_t length = granule_total - pieces.start_granule;
            OggOpusWriter old = std::exchange(writer, std::move(*created));
            if (auto closed = old.close(length); !closed)
                add_note(pieces, "closing piece " + std::to_string(pieces.current) + ": " + closed.error());
            writer.carry_failures_from(old);
            const double ended_at = piece_end(pieces, length);
            pieces.closed.push_back(
                ClosedPiece{piece_path(pieces.folder, pieces.current), seconds_of(length), ended_at, pieces.current});
            // `old` goes out of scope here, which closes its file.
            pieces.current = next;
            pieces.start_granule = granule_total;
            pieces.started_at = ended_at;
            pieces.rotate_at = granule_total + pieces.length;
            return;
        }
        if (!something_at(piece_path(pieces.folder, next))) {
            add_note(pieces, "piece " + std::to_string(next) + " could not be created, piece " +
                                 std::to_string(pieces.current) + " grows: " + created.error());
            break;
        }
        add_note(pieces, skipped_note(next, created.error()));
    }
    pieces.rotate_at = granule_total + kPieceRetrySamples;
}

Status close_last_piece(Pieces& pieces, OggOpusWriter& writer, std::uint64_t granule_total) {
    const std::uint64_t length = granule_total - pieces.start_granule;
    if (auto closed = writer.close(length); !closed) return closed;
    pieces.closed.push_back(
        ClosedPiece{piece_path(pieces.folder, pieces.current), seconds_of(length), piece_end(pieces, length), pieces.current});
    return {};
}

}  // namespace mivo::capture
