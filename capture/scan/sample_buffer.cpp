#include "capture/scan/sample_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace mivo::capture {

std::vector<float> sample_buffer(std::size_t capacity) {
    std::vector<float> v;
    v.reserve(capacity);
    // Only whole pages inside the allocation are advised; a refusal leaves ordinary pages.
    constexpr std::uintptr_t kPage = 4096;
    const auto from = (reinterpret_cast<std::uintptr_t>(v.data()) + kPage - 1) & ~(kPage - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(v.data() + v.capacity()) & ~(kPage - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    return v;
}

}  // namespace mivo::capture
