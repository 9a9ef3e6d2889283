// One file of a recording to the service: up to 48 MiB in one PUT; a larger file, the only
// file of a recording that live upload already pushed, or a file the service refuses as too
// large goes as a multipart upload, which is run once more when the service says it must start
// over.
#pragma once
#include <cstdint>
#include <string>

#include "service/client/upload_context.hpp"
#include "core/runtime/result.hpp"

namespace mivo::service {

inline constexpr std::uint64_t kWholeFileLimit = 50'331'648;  // 48 MiB still go in one request

struct FileSent {
    std::string answer;       // the body of the service's final answer
    std::uint64_t bytes = 0;  // the file's size when the call began
};

// `piece` 0: the recording's only file, sent with `query`; n ≥ 1: piece n, sent with
// "piece=n" in place of the query.
Result<FileSent> upload_whole_file(const UploadContext& ctx, const std::string& path, const std::string& query,
                                   std::uint32_t piece);

}  // namespace mivo::service
