// The service's answers to an upload, read from the body of a successful answer (status 200 to 299)
// as one whole JSON text:
//  - `Begun` answers the request that begins a multipart upload: the upload's id and the service's
//    plan (part size, number of parts, parts it already holds);
//  - `Answer` answers the request that completes an upload, whichever road it took. Its three texts
//    go unchanged into the answer of `upload_recording`.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "core/runtime/result.hpp"

namespace mivo::records {

struct Answer {
    std::optional<std::string> status;
    std::optional<std::string> error;
    std::optional<std::string> duplicate_of;

    friend bool operator==(const Answer&, const Answer&) = default;
};

struct Begun {
    std::string upload_id;
    std::uint64_t part_size = 0;
    std::optional<std::uint32_t> total_parts;
    std::vector<std::uint32_t> have;  // part numbers counted from 1
};

// Object form: every key may be missing. Array form: exactly three elements, each may be null.
inline const auto& record_info(const Answer*) {
    using namespace mivo::json;
    static const auto info = record<Answer>("Answer", field("status", &Answer::status),
                                            field("error", &Answer::error),
                                            field("duplicateOf", &Answer::duplicate_of));
    return info;
}

// `totalParts` may be missing or null in the object form; the array form needs all four elements.
inline const auto& record_info(const Begun*) {
    using namespace mivo::json;
    static const auto info =
        record<Begun>("Begun", field("uploadId", &Begun::upload_id), field("partSize", &Begun::part_size),
                      field("totalParts", &Begun::total_parts), field("have", &Begun::have));
    return info;
}

// A completing answer that cannot be read is no failure: the upload is complete and the three texts
// are absent (an empty body, text that is not JSON, a duplicate key, a wrong kind, a wrong length).
Answer read_answer(std::string_view body);

// Fails with "upload failed: the answer to begin was not readable: " and the reading failure.
Result<Begun> read_begun(std::string_view body);

// ---- what the multipart uploader takes from the plan ----

// The number of parts a file of `file_size` bytes needs: its size divided by the part size, plus one
// when the division leaves a remainder. 0 for a part size of 0.
std::uint64_t parts_needed(std::uint64_t file_size, std::uint64_t part_size);

// The plan fits the file when the part size is not 0 and `totalParts` (absent counting as 0) equals
// the number of parts the file needs.
bool plan_fits(const Begun& begun, std::uint64_t file_size);

// Part n (from 1) covers the bytes [offset, offset + length) of the file; length 0 for a part that
// starts at or beyond the end of the file (or cannot be placed within 64 bits).
struct PartSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
PartSpan part_span(std::uint64_t n, std::uint64_t part_size, std::uint64_t file_size);

// The bytes that count as already sent: the lengths of the parts listed in `have`, each part counted
// once; numbers of 0 or of parts beyond the file add nothing.
std::uint64_t held_part_bytes(const Begun& begun, std::uint64_t file_size);

}  // namespace mivo::records
