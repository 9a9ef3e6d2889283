/*
 * Reads the capture payload by its record description and derives a process number from a source
 * id, nullopt when absent.
 */
#include "core/records/start_request.hpp"

#include "core/runtime/decimal.hpp"

namespace mivo::records {

Result<StartRequest> read_start_request(const json::Value& v) { return json::read_value<StartRequest>(v); }

std::optional<std::uint32_t> source_process_id(const std::optional<std::string>& source_id) {
    if (!source_id) return std::nullopt;
    return parse_u32_decimal(*source_id);
}

}  // namespace mivo::records
