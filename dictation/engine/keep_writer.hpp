// Kept dictation audio: while a press is held, the thread "dictate-keep" encodes its 16 kHz mono
// chunks into "<data>/dictations/.<keep name>.ogg.part" as Ogg/Opus (16 kHz, mono, VoIP, 24 kbit/s,
// serial 0x6D69766F, a page after every fifth 20 ms packet). A dictation that reaches the history
// gets the file renamed to "<history id>.ogg"; a dropped one has it removed.
//
// The writer never stops a dictation: every failure is kept and given when the writer is finished.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "dictation/engine/channel.hpp"
#include "core/runtime/result.hpp"

namespace mivo::dictation {

inline constexpr std::uint32_t kKeepSerial = 0x6D69766F;
inline constexpr int kKeepRate = 16000;
inline constexpr int kKeepBitrate = 24000;
inline constexpr std::size_t kKeepFrame = 320;  // 20 ms at 16 kHz

// One chunk of 16-bit little-endian mono PCM at 16 kHz, or the end mark.
struct KeepMessage {
    std::vector<std::uint8_t> audio;
    bool finish = false;
};

using KeepSender = Sender<KeepMessage>;

// The data folder, or the sentence saying why there is none.
using FolderOrReason = std::variant<std::filesystem::path, std::string>;

struct KeptFile {
    std::filesystem::path path;
    std::uint64_t bytes = 0;
    std::uint64_t duration_ms = 0;
};

class KeepWriter {
public:
    KeepWriter() = default;
    KeepWriter(KeepWriter&&) noexcept = default;
    KeepWriter& operator=(KeepWriter&& o) noexcept;
    KeepWriter(const KeepWriter&) = delete;
    KeepWriter& operator=(const KeepWriter&) = delete;
    // Abandons the writer when it still has its thread: finishes it and removes the unfinished file.
    ~KeepWriter();

    // Never fails: a thread that cannot start, like every other failure, shows when finished.
    static KeepWriter start(FolderOrReason data, std::string keep_name);

    // A sender for the microphone's chunks.
    KeepSender sender() const { return sender_; }
    const std::filesystem::path& part_path() const { return part_path_; }

    // Once the dictation's history id is known (at its release): the unfinished file takes the name
    // ".<history id>.ogg.part", so that every name of its kept audio is the journal's id. Waits for
    // the writer to have made its file; a file that is not there keeps its name.
    void name_for(std::string_view history_id);
    // Sends the end mark, waits for the thread and gives the kept length in milliseconds.
    Result<std::uint64_t> finish();
    // Finishes, then moves the file to "<history id>.ogg" in the same folder, replacing a file there.
    // A writer that failed, or a file that cannot be moved, leaves no unfinished file behind.
    Result<KeptFile> rename(std::string_view history_id);
    // Finishes, drops the result and removes the unfinished file.
    void abandon();

private:
    struct Shared;
    KeepSender sender_;
    std::filesystem::path part_path_;
    FolderOrReason folder_ = std::string();
    std::thread thread_;
    std::shared_ptr<Shared> shared_;
};

// The body of "dictate-keep": set-up, then every chunk as it comes, then the end. Gives the kept length
// in milliseconds or the first failure. The channel is drained to its end in every case.
// `set_up` runs once the file was made (or its making failed), before the first chunk is taken.
Result<std::uint64_t> write_kept_audio(const std::variant<std::filesystem::path, std::string>& target,
                                       Receiver<KeepMessage>& in, const std::function<void()>& set_up = {});

// The Ogg/Opus stream of kept audio without a file: for tests and the benchmark, with the bytes going
// to memory. `lookahead` (out) receives the encoder's lookahead.
struct KeepEncoding {
    std::vector<std::uint8_t> bytes;
    int lookahead = 0;
    std::uint64_t duration_ms = 0;
};
Result<KeepEncoding> encode_kept_audio(std::span<const std::vector<std::uint8_t>> chunks);

std::string keep_create_error_text(int error_number);
std::string keep_write_error_text(std::string_view io_text);

// The 19-byte identification header of kept audio: mono at the keep rate, the encoder's `lookahead`
// (at the keep rate, none when negative) as its pre-skip. Its comment header is codec's
// opus_tags_packet().
std::vector<std::uint8_t> keep_opus_head(int lookahead);

}  // namespace mivo::dictation
