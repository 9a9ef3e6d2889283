#include "capture/encode/piece_files.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "core/runtime/private_files.hpp"

namespace mivo::capture {
namespace {

constexpr std::chrono::milliseconds kPieceCloseWait{100};

void add_note(Pieces& pieces, std::string note) {
    if (pieces.notes.size() < kMaxPieceNotes) pieces.notes.push_back(std::move(note));
}

double seconds_of(std::uint64_t samples) { return static_cast<double>(samples) / 48000.0; }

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

// Seconds with one decimal ("12.3"), whatever the locale says of decimal points.
std::string seconds_text(std::uint64_t samples) {
    const std::uint64_t tenths = (samples + 2400) / 4800;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The sentences of a run of write trouble, from the writer's record since the notes last looked.
void note_write_trouble(Pieces& pieces, const codec::OggOpusEncoder& writer) {
    WriteTroubleNoted& t = pieces.trouble;
    const codec::WriteFailures& f = writer.write_failures();
    const std::string n = std::to_string(pieces.current);
    if (f.count > t.failures && !t.refused) {
        add_note(pieces, (f.disk_full ? "the disk is full: piece " + n + " waits in memory until there is room (" + f.last + ")"
                                      : "piece " + n + " could not be written for now; its audio waits in memory (" + f.last + ")"));
        t.refused = true;
    }
    t.failures = f.count;
    if (writer.given_up_samples() > t.given_up && !t.giving_up) {
        add_note(pieces, "more than five minutes of audio waited for the disk: piece " + n +
                             " is losing audio until a write goes through (" + f.last + ")");
        t.giving_up = true;
    }
    t.given_up = writer.given_up_samples();
    // The run of trouble is over once nothing waits any more.
    if ((t.refused || t.giving_up) && !writer.waiting() && pieces.draining.empty()) {
        t.refused = false;
        t.giving_up = false;
    }
}

// Hands the piece on with what its file holds, saying what it lacks; from then on the file stays so.
void hand_on(Pieces& pieces, ClosedPiece piece, codec::OggOpusEncoder& writer, std::uint64_t samples) {
    writer.seal();
    const std::uint64_t held = std::min(writer.samples_on_disk(), samples);
    piece.duration_sec = seconds_of(held);
    if (held < samples) {
        const codec::WriteFailures& f = writer.write_failures();
        add_note(pieces, "piece " + std::to_string(piece.number) + " holds " + seconds_text(held) + " s of its " +
                             seconds_text(samples) + " s: " + seconds_text(samples - held) +
                             " s could not be written (" + (f.last.empty() ? std::string("the disk refused it") : f.last) + ")");
    }
    pieces.closed.push_back(std::move(piece));
}

// Tries the draining pieces again and hands on, in order, those whose files now hold all of them.
void drain(Pieces& pieces) {
    for (DrainingPiece& d : pieces.draining) (void)d.writer.retry();
    std::size_t done = 0;
    while (done < pieces.draining.size() && pieces.draining[done].writer.all_written()) {
        DrainingPiece& d = pieces.draining[done];
        hand_on(pieces, std::move(d.piece), d.writer, d.samples);
        ++done;
    }
    pieces.draining.erase(pieces.draining.begin(), pieces.draining.begin() + static_cast<std::ptrdiff_t>(done));
}

}  // namespace

std::uint64_t draining_samples(const Pieces& pieces) {
    std::uint64_t total = 0;
    for (const DrainingPiece& d : pieces.draining) total += d.writer.waiting_samples();
    return total;
}

std::filesystem::path piece_path(const std::filesystem::path& folder, std::uint32_t n) {
    return folder / (std::to_string(n) + ".ogg");
}

Result<codec::OggOpusEncoder> create_piece_file(const std::filesystem::path& folder, std::uint32_t n,
                                               codec::HeadersMayWait may_wait) {
    auto writer = create_recording_file(piece_path(folder, n), piece_serial(n), may_wait);
    if (!writer) return fail("piece " + std::to_string(n) + ": " + writer.error());
    return writer;
}

Result<OpenedPiece> open_piece(const std::filesystem::path& folder, std::uint32_t n, Clock& clock,
                               std::uint64_t length) {
    std::error_code ec;
    make_private_folders(folder, ec);
    if (ec) return fail(ec.message());
    NextPiece made = make_next_piece([](const std::filesystem::path& f, std::uint32_t number) { return create_piece_file(f, number); },
                                     folder, n, kPieceNameTries);
    if (!made.writer) return fail(made.failure.empty() ? std::string("no free piece name in a hundred tries") : made.failure);
    Pieces pieces;
    pieces.folder = folder;
    for (std::string& note : made.notes) add_note(pieces, std::move(note));
    pieces.start_granule = 0;
    pieces.rotate_at = length;
    pieces.length = length;
    pieces.clock = &clock;
    pieces.started_at = now_secs(pieces);
    pieces.current = made.number;
    return OpenedPiece{std::move(*made.writer), piece_path(folder, made.number), std::move(pieces)};
}

void rotate_piece(Pieces& pieces, codec::OggOpusEncoder& writer, std::uint64_t granule_total) {
    note_write_trouble(pieces, writer);
    if (!pieces.draining.empty() && granule_total >= pieces.since_drain + kPieceRetrySamples) {
        pieces.since_drain = granule_total;
        drain(pieces);
        writer.set_waiting_bound(codec::kMaxWaitingSamples - std::min(codec::kMaxWaitingSamples, draining_samples(pieces)));
    }
    if (granule_total < pieces.rotate_at) return;
    std::chrono::milliseconds wait{0};
    if (!pieces.opening) {
        // The next piece's headers may wait for the disk with the rest: a full disk never holds a
        // piece past its length.
        PieceCreate create = pieces.create ? pieces.create : [](const std::filesystem::path& folder, std::uint32_t n) {
            return create_piece_file(folder, n, codec::HeadersMayWait::kYes);
        };
        pieces.opening = std::make_unique<PieceOpening>(std::move(create), pieces.folder, pieces.current + 1,
                                                        kPieceNameTries, pieces.disk_clock);
        wait = kPieceOpenWait;
    }
    std::optional<NextPiece> made = pieces.opening->take(pieces.clock ? *pieces.clock : system_clock(), wait);
    if (!made) return;  // a slow disk: the piece grows until its successor's file is there
    pieces.opening.reset();
    for (std::string& note : made->notes) add_note(pieces, std::move(note));
    if (!made->writer) {
        if (!made->failure.empty())
            add_note(pieces, "piece " + std::to_string(made->number) + " could not be created, piece " +
                                 std::to_string(pieces.current) + " grows: " + made->failure);
        pieces.rotate_at = granule_total + kPieceRetrySamples;
        return;
    }
    const std::uint32_t next = made->number;
    const std::uint64_t length = granule_total - pieces.start_granule;
    codec::OggOpusEncoder old = std::exchange(writer, std::move(*made->writer));
    // The capture waits for the closed piece's last page a moment at most: on a slow disk the
    // piece drains beside the next, as one the disk refused does.
    if (auto closed = old.close(length, kPieceCloseWait); !closed && !old.waiting())
        add_note(pieces, "closing piece " + std::to_string(pieces.current) + ": " + closed.error());
    note_write_trouble(pieces, old);
    writer.carry_failures_from(old);
    const double ended_at = piece_end(pieces, length);
    ClosedPiece piece{piece_path(pieces.folder, pieces.current), seconds_of(length), ended_at, pieces.current};
    if (!old.all_written() || !pieces.draining.empty()) {
        pieces.draining.push_back(DrainingPiece{std::move(old), std::move(piece), length});
        pieces.since_drain = granule_total;
    } else {
        hand_on(pieces, std::move(piece), old, length);
    }
    // `old` (or its place in the draining list) closes its file once it is done with.
    pieces.current = next;
    pieces.start_granule = granule_total;
    pieces.started_at = ended_at;
    pieces.rotate_at = granule_total + pieces.length;
    pieces.trouble.failures = writer.write_failures().count;
    pieces.trouble.given_up = 0;
    writer.set_waiting_bound(codec::kMaxWaitingSamples - std::min(codec::kMaxWaitingSamples, draining_samples(pieces)));
}

Status close_last_piece(Pieces& pieces, codec::OggOpusEncoder& writer, std::uint64_t granule_total) {
    // A next piece still being made gets no audio: given up, its file is removed.
    pieces.opening.reset();
    const std::uint64_t length = granule_total - pieces.start_granule;
    Status closed = writer.close(length);
    // The stop waits for what the disk's writer threads still have of the pieces before (a slow disk).
    for (DrainingPiece& d : pieces.draining) (void)d.writer.flush();
    drain(pieces);
    // The stop is final: the pieces that still wait are handed on with what their files hold.
    for (DrainingPiece& d : pieces.draining) hand_on(pieces, std::move(d.piece), d.writer, d.samples);
    pieces.draining.clear();
    hand_on(pieces,
            ClosedPiece{piece_path(pieces.folder, pieces.current), seconds_of(length), piece_end(pieces, length),
                        pieces.current},
            writer, length);
    return closed;
}

}  // namespace mivo::capture
