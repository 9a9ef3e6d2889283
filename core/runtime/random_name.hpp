#pragma once
// Names no one can guess: hexadecimal text of bytes from the kernel's random source.
#include <cstddef>
#include <string>

namespace mivo {

// `bytes` random bytes as 2 x `bytes` lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes);

}  // namespace mivo
