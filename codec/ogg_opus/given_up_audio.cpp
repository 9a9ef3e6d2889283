/*
 * Keeps count of samples dropped from a stream and shifts on-disk positions by them.
 */
#include "codec/ogg_opus/given_up_audio.hpp"

namespace mivo::codec {

void GivenUpAudio::add(std::uint64_t stream_at, std::uint64_t at, std::uint64_t samples) {
    samples_ += samples;
    if (!ahead_.empty() && ahead_.back().stream_at == stream_at)
        ahead_.back().samples += samples;
    else
        ahead_.push_back({stream_at, samples});
    if (!stretches_.empty() && stretches_.back().at + stretches_.back().samples == at) {
        stretches_.back().samples += samples;
    } else if (stretches_.size() < kMaxGivenUpKept) {
        stretches_.push_back({at, samples});
    }
}

std::uint64_t GivenUpAudio::file_end_at(std::uint64_t on_disk) const {
    // Entries passed are consumed, so on_disk must not go back between calls. With 480 samples
    // given up at 960, 960 gives 960 and 1000 gives 1480.
    while (!ahead_.empty() && ahead_.front().stream_at < on_disk) {
        behind_ += ahead_.front().samples;
        ahead_.pop_front();
    }
    return on_disk + behind_;
}

}  // namespace mivo::codec
