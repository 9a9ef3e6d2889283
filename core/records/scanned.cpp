/*
 * Parses a scan answer from JSON text, returning a Result.
 */
#include "core/records/scanned.hpp"

namespace mivo::records {

Result<Scanned> parse_json_text_scanned(std::string_view text) { return json::read_text<Scanned>(text); }

}  // namespace mivo::records
