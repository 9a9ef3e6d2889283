// Room for minutes of samples: the speech scan holds a whole piece's channels at 16 kHz (about 38 MB
// for 300 s of stereo). Made at once to its final size, such a buffer is never moved while it fills,
// and it asks the system for huge pages, so that filling it takes some twenty page faults instead of some
// ten thousand (each of them costly on a busy or virtual machine).
#pragma once
#include <cstddef>
#include <vector>

namespace mivo::capture {

// An empty vector with room for `capacity` samples, backed by huge pages where the system offers them.
std::vector<float> sample_buffer(std::size_t capacity);

}  // namespace mivo::capture
