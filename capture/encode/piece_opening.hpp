// The next all-day piece's file, made on a thread of its own ("mivo-piece-open") so that the
// thread that mixes never waits on the disk to create a file and write its headers. The opening
// tries the free numbers from the one asked on (a name already taken on disk is skipped and
// noted), as the rotation did itself; the rotation takes the file once it is there, and until
// then the current piece grows, so that nothing is lost. An opening given up (the stop, the
// pieces gone) removes the file it made, which never got audio.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/encode/recording_stream.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture {

// Makes piece n's file in the folder and starts its stream (its headers may wait for the disk).
// Failure: "piece <n>: <I/O error>". The file layer's seam: the pieces use create_piece_file.
using PieceCreate = std::function<Result<codec::OggOpusEncoder>(const std::filesystem::path& folder, std::uint32_t n)>;

// What an opening found: the file made (its number), or why none was; the notes of the names
// skipped on the way.
struct NextPiece {
    std::optional<codec::OggOpusEncoder> writer;
    std::uint32_t number = 0;
    std::string failure;  // when no file was made and a name was free; empty when every name was taken
    std::vector<std::string> notes;
};

// Tries up to `tries` numbers from `from` on: the first file made, else the first failure that is
// no name in the way (none when every name tried was taken). Runs on the caller's thread.
NextPiece make_next_piece(const PieceCreate& create, const std::filesystem::path& folder, std::uint32_t from,
                          int tries);

class PieceOpening {
public:
    // Starts making the next piece from number `from` on; its writes will run on a writer
    // thread of its own timed by `disk_clock` (when given). Should no thread start, the file is
    // made at once on the caller's thread.
    PieceOpening(PieceCreate create, std::filesystem::path folder, std::uint32_t from, int tries, Clock* disk_clock);
    // Gives the opening up when it was not taken.
    ~PieceOpening();
    PieceOpening(const PieceOpening&) = delete;
    PieceOpening& operator=(const PieceOpening&) = delete;

    // Waits at most `limit` on `clock` for the opening; what it found, once (later calls give
    // nothing).
    std::optional<NextPiece> take(Clock& clock, Nanos limit);

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::optional<NextPiece> found;
        bool abandoned = false;
        std::filesystem::path folder;
    };
    static void finish(const std::shared_ptr<State>& s, NextPiece next, Clock* disk_clock);
    std::shared_ptr<State> state_;
    bool taken_ = false;
};

}  // namespace mivo::capture
