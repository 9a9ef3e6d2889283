// Decoding a sound file's first sound stream from its first byte to its end, the way a player reads it, to learn whether and how well it decodes. Nothing of the sound is kept: only counts, the ends
// of the packets the decoder could not decode, and the library's own words for what went wrong, for
// the caller to judge and to log.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mivo::decoder {

// A packet of the sound stream that the decoder refused, or complained of while decoding it.
struct FailedPacket {
    std::uint64_t index = 0;         // among the stream's packets, from 0
    std::int64_t pos = -1;           // where it lies in the file, where the container says
    std::uint64_t size = 0;          // its bytes
    // From its end to where the next packet of any stream begins in the file, where the container's
    // index tells (an MP4's does): 0 when they touch, less when they overlap, more across a gap.
    std::optional<std::int64_t> to_next;
    std::vector<std::uint8_t> head;  // its first bytes (at most kHeadBytes; all of a short packet)
    std::vector<std::uint8_t> tail;  // its last bytes (at most kTailBytes)
};
inline constexpr std::size_t kHeadBytes = 128;
inline constexpr std::size_t kTailBytes = 16;
// At most this many failed packets are kept in a report (`failed_packets` counts them all).
inline constexpr std::size_t kMostFailedKept = 64;
// At most this many of the library's lines are kept in a report.
inline constexpr std::size_t kMostSaid = 8;

struct DecodeReport {
    enum class Opened {
        sound,       // a sound stream was found and its decoder opened: the counts below hold
        not_media,   // no container the decoder reads (a text, random bytes, a damaged header)
        no_sound,    // a container without a sound stream, or with none its decoder can open
        unreadable,  // the file could not be read (missing, refused, a folder, a FIFO)
    };
    Opened opened = Opened::not_media;
    std::string container;              // the library's name of the container's reader ("mov,mp4,m4a,...", "mp3", ...)
    std::string codec;                  // the library's short name of the stream's codec ("aac", "mp3", ...)
    std::vector<std::uint8_t> setup;    // the decoder's setup the container gave (AAC: AudioSpecificConfig)
    int rate = 0;
    int channels = 0;

    std::uint64_t packets = 0;          // packets of the sound stream the container gave
    std::uint64_t failed_packets = 0;   // of them, the ones the decoder refused or complained of
    std::uint64_t cut_packets = 0;      // and the ones the container gave short of their size (the file ended)
    std::uint64_t longest_failed_run = 0;
    bool last_failed = false;           // the stream's last packet was one of them
    std::vector<FailedPacket> failed;   // the first of them
    std::uint64_t samples = 0;          // decoded samples of one channel
    // The container stopped giving packets with an error before its end (its text); none at its end.
    std::optional<std::string> stopped;
    // Error lines of the container's reader (not of the decoder): damage around the sound's packets
    // (tables that disagree, a packet placed past the file's end).
    std::uint64_t container_complaints = 0;
    // What the library said at its error level, in order (the first few; `said_count` counts them
    // all). Its own words, for the log only: they may name the file.
    std::vector<std::string> said;
    std::uint64_t said_count = 0;
    // Why the file could not be opened or read (Opened::unreadable, not_media, no_sound), for the log.
    std::string why;
};

// Decodes the file's first sound stream.
using DecodeSound = std::function<DecodeReport(const std::filesystem::path& file)>;

}  // namespace mivo::decoder
