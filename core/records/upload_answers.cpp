/*
 * Reads the service's upload answers and does the part arithmetic of a multipart plan. A plan from
 * read_begun is checked by plan_fits against parts_needed, and held_part_bytes sums part_span over
 * the parts already held.
 */
#include "core/records/upload_answers.hpp"

#include <algorithm>

namespace mivo::records {

Answer read_answer(std::string_view body) {
    auto answer = json::read_text<Answer>(body);
    return answer ? *answer : Answer{};
}

Result<Begun> read_begun(std::string_view body) {
    auto begun = json::read_text<Begun>(body);
    if (!begun) return fail("upload failed: the answer to begin was not readable: " + begun.error());
    return begun;
}

std::uint64_t parts_needed(std::uint64_t file_size, std::uint64_t part_size) {
    if (part_size == 0) return 0;
    // Rounds up without adding to the size first, which could overflow: 10 bytes in parts of 4
    // give 2 + 1 = 3.
    return file_size / part_size + (file_size % part_size != 0 ? 1 : 0);
}

bool plan_fits(const Begun& begun, std::uint64_t file_size) {
    if (begun.part_size == 0) return false;
    return std::uint64_t{begun.total_parts.value_or(0)} == parts_needed(file_size, begun.part_size);
}

PartSpan part_span(std::uint64_t n, std::uint64_t part_size, std::uint64_t file_size) {
    if (n == 0 || part_size == 0) return {};
    std::uint64_t offset = 0;
    // Once the offset is known to lie inside the file, the subtraction below cannot wrap; part 3
    // of that example starts at 8 and has length 2.
    if (__builtin_mul_overflow(n - 1, part_size, &offset) || offset >= file_size) return {};
    return PartSpan{offset, std::min(part_size, file_size - offset)};
}

std::uint64_t held_part_bytes(const Begun& begun, std::uint64_t file_size) {
    std::vector<std::uint32_t> parts = begun.have;
    // unique drops only neighbouring equals, hence the sort.
    std::sort(parts.begin(), parts.end());
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    std::uint64_t total = 0;
    for (std::uint32_t n : parts) total += part_span(n, begun.part_size, file_size).length;
    return total;
}

}  // namespace mivo::records
