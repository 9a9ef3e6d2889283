// Finishing a recording that live upload already streamed: ask the service which chunks of each
// stretch it holds, send what it lacks (and, for MP4 sound, the chunks holding the file's head
// once more), then ask it to join the stretches. Any failure here lets the driver fall back to an
// ordinary upload.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "service/client/upload_context.hpp"
#include "core/runtime/result.hpp"

namespace mivo::service {

struct Joined {
    std::string answer;          // the join's answer body
    std::uint32_t stretches = 0; // how many stretch files were joined
};

Result<Joined> finish_from_stretches(const UploadContext& ctx, const std::vector<std::filesystem::path>& files);

}  // namespace mivo::service
