// Prints the recorder's Opus encoder settings as libopus reports them, one JSON object, so that
// recording_cpu.py runs its libopus reference at the very same settings.
#include <cstdio>

#include "codec/ogg_opus/opus_frame_encoder.hpp"

int main() {
    auto encoder = mivo::codec::OpusFrameEncoder::create();
    if (!encoder) {
        std::fprintf(stderr, "%s\n", encoder.error().c_str());
        return 1;
    }
    auto s = encoder->settings();
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().c_str());
        return 1;
    }
    std::printf("{\"application\":%d,\"bitrate\":%d,\"vbr\":%s,\"constrained\":%s,\"complexity\":%d,"
                "\"frameSamples\":%d,\"sampleRate\":%d,\"channels\":%d}\n",
                s->application, s->bitrate, s->vbr ? "true" : "false", s->constrained ? "true" : "false",
                s->complexity, s->frame_samples, s->sample_rate, s->channels);
    return 0;
}
