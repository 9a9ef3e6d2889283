// The service's answer about the stretches of a recording that live upload already sent: which
// streams it holds (each with its chunk sizes and how far it reaches), the largest chunk it takes,
// and possibly its own answer about the recording. Read from the body of a successful answer to the
// POST ".../audio/chunks"; `RemoteAnswer` is also written back, unchanged, in `push_live`'s answer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "core/runtime/result.hpp"

namespace mivo::records {

struct RemoteAnswer {
    std::string kind;
    std::string at;

    friend bool operator==(const RemoteAnswer&, const RemoteAnswer&) = default;
};

struct HeldStream {
    std::uint32_t stream = 0;
    std::vector<std::uint64_t> chunks;  // sizes in bytes, in chunk order
    std::uint64_t reach = 0;            // bytes held from the stream's start
};

struct Held {
    std::vector<HeldStream> held;
    std::uint64_t max = 0;  // largest chunk body the service takes; 0: no limit named
    std::optional<RemoteAnswer> answer;
};

inline const auto& record_info(const RemoteAnswer*) {
    using namespace mivo::json;
    static const auto info =
        record<RemoteAnswer>("RemoteAnswer", field("kind", &RemoteAnswer::kind), field("at", &RemoteAnswer::at));
    return info;
}

inline const auto& record_info(const HeldStream*) {
    using namespace mivo::json;
    static const auto info = record<HeldStream>("HeldStream", field("stream", &HeldStream::stream),
                                                field("chunks", &HeldStream::chunks).or_default({}),
                                                field("reach", &HeldStream::reach).or_default(0));
    return info;
}

// Every field has a value for a missing key, in the object and in the array form.
inline const auto& record_info(const Held*) {
    using namespace mivo::json;
    static const auto info = record<Held>("Held", field("held", &Held::held).or_default({}),
                                          field("max", &Held::max).or_default(0),
                                          field("answer", &Held::answer).or_default(std::nullopt));
    return info;
}

// Fails with "upload failed: the answer about stretches was not readable: " and the reading failure.
Result<Held> read_held(std::string_view body);

// The first entry for a stream number (the service may list one twice); nullptr when none.
const HeldStream* held_stream(const Held& held, std::uint32_t stream);

// Largest chunk `push_live` sends: `max`, never more than 1 MiB (also when `max` is 0).
std::uint64_t live_chunk_limit(std::uint64_t max);
// Largest chunk the join of `upload_recording` sends: `max`, or 8 MiB when it is 0.
std::uint64_t join_chunk_limit(std::uint64_t max);

// Whether a recording's media type is an MP4 sound ("audio/mp4" or "audio/x-m4a", without regard to
// case, to blanks around it and to parameters from the first ";" on); absent counts as "audio/mp4".
bool is_mp4_audio(const std::optional<std::string>& mime);

// How many leading held chunks the join of an MP4 sound sends again: as many as it takes for their
// sizes to add up to 262 144 bytes, all of them if they never do.
std::size_t leading_chunks_to_resend(const std::vector<std::uint64_t>& chunks);

}  // namespace mivo::records
