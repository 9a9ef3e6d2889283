/*
 * Fills a buffer from getrandom, asking again for the rest when a call delivers only part, then
 * writes each byte high half first: 0xA7 becomes "a7".
 */
#include "core/runtime/random_name.hpp"

#include <sys/random.h>

#include <vector>

namespace mivo {

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    while (got < raw.size()) {
        const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    name.reserve(2 * bytes);
    for (unsigned char b : raw) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    return name;
}

}  // namespace mivo
