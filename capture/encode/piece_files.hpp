// All-day pieces: numbered Ogg/Opus files ("17.ogg") in the pieces folder, each its own stream with the
// serial n ^ 0x6D69766F, rotated every 300 s of audio. A piece name that is already taken on disk is
// skipped (noted), never overwritten. A piece's times come from the audio written: the first piece
// starts at the wall time of the capture's clock when it opens, and each piece ends its samples
// ÷ 48 000 after its start, where the next one starts, so that whole pieces add up exactly. Only
// where the wall clock has moved more than 5 s away from that (the machine slept, the audio stalled,
// the clock was set) does a piece end at the clock's reading.
//
// A piece whose pages still wait for the disk when its time is up (a full disk) is closed all the same
// and drains beside the next one; it is handed on (in order) once all of it is in its file, so that
// whoever judges it reads it whole. Write trouble becomes notes: when the disk first refuses a piece,
// when audio starts to be given up, and how much a piece lacks when it is handed on.
//
// The next piece's file is made on a thread of its own (piece_opening.hpp): the rotation waits for
// it a moment at most, and on a disk slower than that the current piece grows until the file is
// there, so that the thread that mixes never waits on the disk and nothing is lost.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "capture/encode/recording_stream.hpp"
#include "capture/encode/piece_opening.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture {

inline constexpr std::uint64_t kPieceSamples = 14'400'000;  // 300 s at 48 kHz
inline constexpr std::uint64_t kPieceRetrySamples = 48'000;  // next try 1 s of audio after a failed rotation
inline constexpr std::size_t kMaxPieceNotes = 50;
inline constexpr int kPieceNameTries = 100;
inline constexpr double kPieceClockSlackSec = 5.0;  // how far a piece's end may be from the wall clock
inline constexpr std::chrono::milliseconds kPieceOpenWait{100};  // the rotation's wait for the next file

inline std::uint32_t piece_serial(std::uint32_t n) { return n ^ kMeetingSerial; }
std::filesystem::path piece_path(const std::filesystem::path& folder, std::uint32_t n);

struct ClosedPiece {
    std::filesystem::path path;
    double duration_sec = 0;  // the samples in the piece's file ÷ 48 000
    double ended_at = 0;      // Unix seconds at its end: its start plus its samples ÷ 48 000
    std::uint32_t number = 0;
};

// A closed piece whose pages still wait for the disk.
struct DrainingPiece {
    codec::OggOpusEncoder writer;
    ClosedPiece piece;
    std::uint64_t samples = 0;  // the audio encoded for it
};

// What the notes have told of the current run of write trouble.
struct WriteTroubleNoted {
    std::uint64_t failures = 0;  // the failure count when the notes last looked
    bool refused = false;        // "could not be written for now" was noted
    bool giving_up = false;      // "audio is being lost" was noted
    std::uint64_t given_up = 0;  // the current writer's audio given up when the notes last looked
};

struct Pieces {
    std::filesystem::path folder;
    std::vector<ClosedPiece> closed;   // taken out by the all-day worker
    std::vector<DrainingPiece> draining;  // closed, still waiting for the disk, oldest first
    std::vector<std::string> notes;    // what went wrong, at most 50 kept
    std::uint64_t start_granule = 0;   // the mixer's granule total when the current piece began
    double started_at = 0;             // Unix seconds at the current piece's start
    std::uint64_t rotate_at = kPieceSamples;
    std::uint64_t length = kPieceSamples;  // samples in a piece (shorter only in tests)
    // Whose wall time stamps the closed pieces, and on which the rotation waits for the next file;
    // outlives the pieces.
    Clock* clock = nullptr;
    // When set, each new piece's writes run on a writer thread of its own, timed by this clock (a
    // recording's pieces; see codec::OggOpusEncoder::start_disk_writer).
    Clock* disk_clock = nullptr;
    std::uint32_t current = 0;
    WriteTroubleNoted trouble;
    std::uint64_t since_drain = 0;         // audio since the draining pieces were last tried
    // How each later piece's file is made (create_piece_file, its headers allowed to wait, when
    // empty), and the next piece's file while it is being made.
    PieceCreate create;
    std::unique_ptr<PieceOpening> opening;
};

// Creates piece n as a new file (failing when anything is at its path) and starts its stream.
// Failure: "piece <n>: <I/O error>".
Result<codec::OggOpusEncoder> create_piece_file(const std::filesystem::path& folder, std::uint32_t n,
                                               codec::HeadersMayWait may_wait = codec::HeadersMayWait::kNo);

struct OpenedPiece {
    codec::OggOpusEncoder writer;
    std::filesystem::path path;
    Pieces pieces;
};

// Creates the folder (with its parents) and the first free piece from n on, trying up to 100 numbers.
// The pieces are `length` samples long and timed from `clock`'s wall time now. Failures: the folder's I/O error text, a real creation failure "piece <n>: …", or
// "no free piece name in a hundred tries".
Result<OpenedPiece> open_piece(const std::filesystem::path& folder, std::uint32_t n, Clock& clock,
                               std::uint64_t length = kPieceSamples);

// Called after every packet in piece mode with the mixer's granule total. Once the current piece is
// `length` samples long, starts making the next free piece's file (waiting for it kPieceOpenWait at
// most; until it is there the piece grows and each call looks again without waiting), then closes
// the old stream at (total − start granule) and swaps the writers; the new writer carries the old
// one's record of write failures. Never fails: problems become notes, and a piece whose successor
// cannot be created grows and tries again after one more second of audio. Also notes write trouble
// and, once a second of audio, tries the draining pieces again.
void rotate_piece(Pieces& pieces, codec::OggOpusEncoder& writer, std::uint64_t granule_total);

// Closes the current piece's stream at the stop and tries the draining pieces once more; every piece is
// then handed on with what its file holds. The current piece's failure is the answer: its pages could not
// all be written (the piece is handed on all the same, with the note of what it lacks).
Status close_last_piece(Pieces& pieces, codec::OggOpusEncoder& writer, std::uint64_t granule_total);

// The audio that waits in memory for the draining pieces.
std::uint64_t draining_samples(const Pieces& pieces);

}  // namespace mivo::capture
