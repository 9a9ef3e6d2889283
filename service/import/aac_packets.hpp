// What an AAC decoder takes, checked without decoding: the decoder setup (ISO/IEC 14496-3
// AudioSpecificConfig, as an MP4's "esds" box carries it), and the frame of a packet: how an AAC
// raw_data_block must begin (its first channel element and that element's fixed fields) and how it
// must end (the END element, then zero bits up to the byte's end). A table that points a packet at
// the wrong bytes shows there, where the decoder alone cannot tell it from damage inside a frame.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

namespace mivo::service {

struct AacSetup {
    int object_type = 0;   // audioObjectType; 5 and 29 (SBR, PS) are given as the core's, with `sbr` set
    bool sbr = false;
    int rate_index = -1;   // samplingFrequencyIndex of the core, -1 when the rate is written out
    int channels = 0;      // channelConfiguration: 0 means a program config element says
};

// The setup in an AudioSpecificConfig; none when it is cut short.
std::optional<AacSetup> read_aac_config(std::span<const std::uint8_t> config);

// Whether the packet's frame is one the general-audio AAC syntax has (Main, LC, SSR, LTP and the
// cores of HE-AAC); other object types are not looked into and pass.
bool frame_is_checked(const AacSetup& setup);

// Whether a packet that starts with `head` (its first bytes, up to the whole packet) begins as a
// raw_data_block of this setup: fill and data elements passed over, then the channel element the
// channel configuration calls for, with its reserved bit clear, a band count the rate allows, and
// no prediction where the object type has none, and sections of its bands that add up (or the
// END element alone, nothing but zero bits after it: a frame of silence). `whole`: `head` is the whole packet, so a field it cuts
// short is a fault; else only what `head` holds is judged.
bool packet_starts_well(std::span<const std::uint8_t> head, const AacSetup& setup, bool whole);

// Whether a packet whose last bytes are `tail` ends with the END element and zero bits up to its
// last byte (zero bytes after that are passed over).
bool packet_ends_well(std::span<const std::uint8_t> tail);

}  // namespace mivo::service
