#include "core/runtime/resident_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace mivo {

namespace {

// The whole blocks of `size` bytes (a power of two) within [begin, begin + bytes), or an empty range.
std::pair<std::uintptr_t, std::uintptr_t> whole_blocks(void* begin, std::size_t bytes, std::uintptr_t size) {
    const auto b = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = (b + size - 1) & ~(size - 1);
    const std::uintptr_t last = (b + bytes) & ~(size - 1);
    return {first, last > first ? last : first};
}

}  // namespace

void prefer_large_pages(void* begin, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kLarge = 2u << 20;
    const auto [first, last] = whole_blocks(begin, bytes, kLarge);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)bytes;
#endif
}

}  // namespace mivo
