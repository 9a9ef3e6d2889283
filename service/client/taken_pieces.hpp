// What the service has taken of a recording that goes in numbered pieces, kept on disk as each piece
// is taken: a piece the service answered 200 for is never sent again, not by a later try of the
// upload and not after the program quit in its midst and started again. One record per recording,
// "<data>/uploads/<recording id, percent-encoded>.json":
//   {"base":"https://…","pieces":[{"number":1,"path":"/…/R.ogg","bytes":5000,"mtimeNs":…},…]}
// A piece counts as taken while its file is the one that was sent (same path, size and time) and the
// upload goes to the same service; the record is dropped once the pieces are put together, or when
// the service says they are not all in place.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/file_stamp.hpp"
#include "core/runtime/result.hpp"

namespace mivo::service {

class TakenPieces {
public:
    // The record of the recording for uploads to `base`: empty when there is none, when it is for
    // another service, or when it cannot be read (a line in the log says so; the pieces are sent).
    static TakenPieces read(const std::filesystem::path& data, const std::string& recording_id, std::string base);

    // Whether piece `number` was taken from this file as it is now.
    bool has(std::uint32_t number, const std::filesystem::path& file) const;
    // Writes down, at once and whole, that the service took piece `number` as the file was at
    // `stamp`. A record that cannot be written fails with a sentence; the upload goes on without it.
    Status add(std::uint32_t number, const std::filesystem::path& file, const FileStamp& stamp);
    // Removes the record.
    void forget();

private:
    struct Piece {
        std::uint32_t number = 0;
        std::string path;
        FileStamp stamp;
    };
    TakenPieces(std::filesystem::path record, std::string base) : record_(std::move(record)), base_(std::move(base)) {}

    std::filesystem::path record_;
    std::string base_;
    std::vector<Piece> pieces_;
};

}  // namespace mivo::service
