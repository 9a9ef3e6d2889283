// The two halves of a recording: the microphone (the left channel) and the computer's sound, the
// meeting's (the right). Their numbers are the halves' places in the arrays that hold one of
// each, and the channel order of the file.
#pragma once
#include <cstddef>

namespace mivo::capture {

enum class Half : int { mic = 0, system = 1 };

inline constexpr std::size_t half_index(Half h) { return static_cast<std::size_t>(h); }

}  // namespace mivo::capture
