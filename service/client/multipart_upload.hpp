// The multipart upload of one file of a recording: the service names the part size and the
// parts it already holds, the missing parts go one after another straight from the file, and a
// last request completes the upload. Progress goes out as "mivo://upload-reach".
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "service/client/upload_context.hpp"
#include "service/client/upload_texts.hpp"

namespace mivo::service {

// `piece` 0 sends the whole recording; n ≥ 1 sends its piece n ("?piece=n" on the begin
// address). `total_bytes` is the file's size measured by the caller; `query` (possibly empty)
// goes on the completing address. Gives the completing answer's body.
std::expected<std::string, UploadFailure> upload_multipart(const UploadContext& ctx, const std::string& path,
                                                           std::uint64_t total_bytes, std::uint32_t piece,
                                                           const std::string& query);

}  // namespace mivo::service
