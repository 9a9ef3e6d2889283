#include "service/import/sound_judge.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/runtime/log.hpp"
#include "service/import/aac_packets.hpp"

namespace mivo::service {
namespace {

using decoder::DecodeReport;

constexpr std::string_view kMisplacedPackets = "sound packets that are not AAC frames where the tables place them";
constexpr std::string_view kMisplacedOther = "sound packets that do not decode where the tables place them";

SoundResult<std::optional<double>> no_sound() { return std::unexpected(SoundTrackFailure::no_sound()); }
SoundResult<std::optional<double>> unreadable(std::string why) {
    return std::unexpected(SoundTrackFailure::unreadable(std::move(why)));
}

bool is_mp4_family(const DecodeReport& r) { return r.container.starts_with("mov"); }

// Whether every failed packet that the report kept begins and ends as an AAC frame of the track's
// setup: damage inside frames, not a table that points packets at the wrong bytes. Only the raw
// frames of an MP4 or QuickTime track are looked at; elsewhere (ADTS, WAV, ...) every packet carries
// its own framing. In an MP4 or QuickTime track of another codec, no failed packet is.
bool failures_are_inside_frames(const DecodeReport& r) {
    if (r.failed_packets == 0) return true;
    // The last packet has no next one to show where the tables end it: one that fails to decode
    // cannot be told from a size table that cuts it (a frame one byte short may still end as a
    // frame ends), and what is uploaded would not decode to its end.
    if (!is_mp4_family(r)) return true;
    if (r.last_failed) return false;
    // Frames of another codec are not looked into: a failed one cannot be told from a table that
    // places it on the wrong bytes.
    if (r.codec != "aac") return false;
    const auto setup = read_aac_config(r.setup);
    if (!setup) return false;  // the decoder read frames by a setup this reader cannot: nothing to check them by
    if (!frame_is_checked(*setup)) return true;
    // A packet that leaves bytes out before the next one, or runs into it, is placed by a table that
    // is wrong, however its ends look.
    return std::all_of(r.failed.begin(), r.failed.end(), [&](const decoder::FailedPacket& p) {
        return (!p.to_next || *p.to_next == 0) && packet_starts_well(p.head, *setup, p.size <= p.head.size()) &&
               packet_ends_well(p.tail);
    });
}

}  // namespace

SoundResult<std::optional<double>> judge_decoding(const DecodeReport& r) {
    switch (r.opened) {
        case DecodeReport::Opened::unreadable:
            return std::unexpected(SoundTrackFailure::failed(r.why));
        case DecodeReport::Opened::not_media:
        case DecodeReport::Opened::no_sound: return no_sound();
        case DecodeReport::Opened::sound: break;
    }
    if (r.packets == 0) return no_sound();
    if (r.stopped) return unreadable("its sound cannot be read to its end");
    // An MP4's index says how long every packet is: one the file ends before is a table that is wrong
    // (or a file cut inside its sound). A stream of packets without an index (a WAV, an ADTS file)
    // ends where it ends: its last packet is as long as the file holds.
    if (r.container_complaints > 0 || (is_mp4_family(r) && r.cut_packets > 0))
        return unreadable("the file's index does not match its sound");
    const std::uint64_t damaged = r.failed_packets + (is_mp4_family(r) ? 0 : r.cut_packets);
    if (damaged > std::max<std::uint64_t>(1, r.packets / kMostFailedShare))
        return unreadable("too much of its sound is damaged to decode");
    if (!failures_are_inside_frames(r)) return unreadable(std::string(r.codec == "aac" ? kMisplacedPackets : kMisplacedOther));
    if (r.samples == 0) return no_sound();
    if (r.rate <= 0) return std::optional<double>{};
    return std::optional<double>(static_cast<double>(r.samples) / r.rate);
}

std::string decoding_details(const DecodeReport& r) {
    std::string out = r.container.empty() ? std::string("no container") : r.container;
    if (!r.codec.empty()) out += ", " + r.codec;
    out += ": " + std::to_string(r.packets) + " packets, " + std::to_string(r.failed_packets) + " not decoded, " +
           std::to_string(r.cut_packets) + " cut short, " + std::to_string(r.samples) + " samples";
    if (r.stopped) out += ", stopped: " + *r.stopped;
    if (!r.why.empty()) out += ", " + r.why;
    if (r.said_count > 0) {
        out += "; the decoder said " + std::to_string(r.said_count) + " times:";
        for (const std::string& s : r.said) out += " \"" + s + "\"";
    }
    return out;
}

SoundResult<std::optional<double>> judge_sound_file(const std::filesystem::path& file,
                                                    const decoder::DecodeSound& decode, FileStamp* judged_at) {
    // The judgement holds for the file as it was while it was decoded: one that changed meanwhile
    // (still being written) is decoded again.
    for (int round = 1;; ++round) {
        const auto before = stamp_of(file);
        const DecodeReport report = decode(file);
        const auto after = stamp_of(file);
        if (before && after && *before != *after) {
            if (round < kMostJudgements) continue;
            log_warning("upload", "an import was refused: it changed each of the " + std::to_string(kMostJudgements) +
                                      " times its sound was decoded");
            return std::unexpected(SoundTrackFailure::failed("it kept changing while Mivo read it"));
        }
        auto judged = judge_decoding(report);
        if (!judged) {
            log_warning("upload", "an import was refused (" + sound_track_error_text(judged.error()) + "): " + decoding_details(report));
        } else if (judged_at && before) {
            *judged_at = *before;
        }
        return judged;
    }
}

SoundResult<SoundTrackCopy> copy_judged_sound_track(const std::string& source, const std::string& dest,
                                                    const CopySoundTrack& copy, const decoder::DecodeSound& decode) {
    auto copied = copy(source, dest);
    if (!copied) return copied;
    DecodeReport report = decode(dest);
    // A failed packet that ends where a chunk of the video ended apart from the next: in the video,
    // bytes lay between them that no packet held.
    for (decoder::FailedPacket& p : report.failed) {
        const std::uint64_t end = p.pos >= 0 ? static_cast<std::uint64_t>(p.pos) + p.size : 0;
        if (copied->more_ends_apart || std::binary_search(copied->ends_apart.begin(), copied->ends_apart.end(), end))
            p.to_next = 1;
    }
    auto judged = judge_decoding(report);
    if (judged) return copied;
    log_warning("upload", "a video was refused (" + sound_track_error_text(judged.error()) + "): " + decoding_details(report));
    ::unlink(dest.c_str());
    return std::unexpected(judged.error());
}

}  // namespace mivo::service
