// Memory new to the process costs one page fault per page when it is first written, and in a
// virtual machine a fault (and the host's own work for each new page) can cost tens of
// microseconds: a 15 MB answer written into fresh memory spends most of its time there. For large
// blocks that are written through at once, large pages take one fault per 2 MB instead of one per
// 4 KB. Where the system offers none, nothing changes.
#pragma once
#include <cstddef>
#include <iterator>
#include <vector>

namespace mivo {

// Asks for large pages for the whole large pages within [begin, begin + bytes); best effort. Only
// for memory that is written through soon: a large page is resident whole once any byte of it is.
void prefer_large_pages(void* begin, std::size_t bytes);

// Room for `n` elements, in large pages where the block is large enough.
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
    if (n <= v.capacity()) return;
    std::vector<T> bigger;
    bigger.reserve(n);
    prefer_large_pages(bigger.data(), n * sizeof(T));
    bigger.insert(bigger.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.swap(bigger);
}

}  // namespace mivo
