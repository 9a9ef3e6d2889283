/*
 * Sends the new part of a growing recording. Under the live upload lock it lists the recording's
 * files with their sizes, asks the service how far it holds each stream, and sends the rest chunk
 * by chunk. Nothing about progress is stored here between calls: the service's answer gives both
 * the next offset and the next chunk number. The live list is marked along the way, so the final
 * upload knows it can build on these chunks.
 */
#include "service/client/live_push.hpp"

#include <chrono>
#include <mutex>

#include "service/client/live_list.hpp"
#include "service/client/local_paths.hpp"
#include "service/client/net_errors.hpp"
#include "service/client/upload_file_reads.hpp"
#include "service/client/retry_rule.hpp"
#include "service/client/service_requests.hpp"
#include "service/client/upload_lock.hpp"
#include "service/client/upload_texts.hpp"
#include "core/records/stretches.hpp"

namespace mivo::service {
namespace {

// In bytes. The size is looked at afresh on each call, so a file skipped now is taken once it has
// grown enough.
constexpr std::uint64_t kSmallestPiece = 4096;
// One attempt is enough, as the next call asks again and resumes from what the service holds.
constexpr std::uint32_t kAttempts = 1;
// Measured from after the service's first answer and shared by all the files of one call.
constexpr auto kSendingTime = std::chrono::seconds(60);

struct LivePiece {
    std::string path;
    std::uint32_t stream = 0;
    std::uint64_t size = 0;
};

// The recording's files that are worth sending: each with a stretch number (the merged file has
// none) and at least 4096 bytes; a file whose size cannot be read is left out.
Result<std::vector<LivePiece>> live_pieces(const std::string& recording) {
    auto files = list_recording_files(recording);
    if (!files) return fail(files.error());
    std::vector<LivePiece> pieces;
    for (const auto& f : *files) {
        auto stream = stretch_number(f);
        if (!stream) continue;
        auto size = file_size_of(f.string());
        // An unreadable size skips only this file; the others are still sent.
        if (!size || *size < kSmallestPiece) continue;
        pieces.push_back({f.string(), *stream, *size});
    }
    return pieces;
}

}  // namespace

// Trouble up to and including the service's first answer is returned as an error. Later trouble
// goes into pushed.failed inside a normal result, so the caller keeps the counts of what was sent
// before it.
Result<records::Pushed> push_live(const ServiceEnv& env, const records::LiveRequest& request) {
    auto data = data_folder(env);
    if (!data) return fail(data.error());
    if (auto ok = check_recording_path(*data, request.path); !ok) return fail(ok.error());

    std::lock_guard lock(live_upload_lock());
    const std::string base = trim_base(request.api_base);
    if (auto ok = check_base(base, "upload failed: "); !ok) return fail(ok.error());
    const std::string authorization = "Bearer " + request.token.value;
    const std::string chunks = chunks_url(base, request.recording_id);
    auto client = http::Client::make(env.client);
    if (!client) return fail("upload failed: " + told_net_error("upload", client.error()));

    auto pieces = live_pieces(request.path);
    if (!pieces) return fail(pieces.error());

    records::Pushed pushed;
    // Uses the sizes measured in live_pieces, as the loop below does; bytes written to the files
    // after that are left for a later call.
    for (const auto& p : *pieces) pushed.held += p.size;

    const std::string lang = lang_value(request.lang);
    auto asked = send_with_retries(
        *client, *env.clock,
        [&] { return http::Request{"POST", chunks, {{"authorization", authorization}, {"x-mivo-lang", lang}}, {}}; },
        kAttempts);
    if (!asked) return fail(asked.error());
    if (!asked->ok()) return fail(upload_http_error(asked->status, asked->body).text);
    auto held = records::read_held(asked->body);
    if (!held) return fail(held.error());

    const std::uint64_t chunk_size = records::live_chunk_limit(held->max);
    // Chunks held from earlier calls count too: this puts the id on the list even if there is
    // nothing new to send.
    if (!held->held.empty()) mark_live_recording(request.recording_id);
    pushed.answer = held->answer;
    for (const auto& p : *pieces)
        if (const auto* s = records::held_stream(*held, p.stream))
            if (__builtin_add_overflow(pushed.before, s->reach, &pushed.before)) pushed.before = UINT64_MAX;
    pushed.reach = pushed.before;
    const Nanos started = env.clock->awake();

    for (const auto& piece : *pieces) {
        const records::HeldStream* stream = records::held_stream(*held, piece.stream);
        std::uint64_t r = stream ? stream->reach : 0;
        std::uint64_t k = stream ? static_cast<std::uint64_t>(stream->chunks.size()) + 1 : 1;
        // Marked before the first chunk goes out, so the id is listed even if sending then stops
        // halfway.
        if (r < piece.size) mark_live_recording(request.recording_id);
        while (r < piece.size) {
            // Looked at only between chunks: one begun at 59 seconds is finished, and the call
            // returns before the next. Running out of time is not a failure, so pushed.failed
            // stays unset.
            if (env.clock->awake() - started >= kSendingTime) return pushed;
            if (k > UINT32_MAX) {
                pushed.failed = "upload failed: " + piece.path + " needs more chunks than a stream can hold";
                return pushed;
            }
            // For a file of 10000 bytes, a reach of 4000 and a limit of 4096, the chunks are 4096
            // bytes from 4000 and 1904 bytes from 8096.
            const std::uint64_t length = std::min(piece.size - r, chunk_size);
            auto bytes = read_piece_file(piece.path, r, length);
            if (!bytes) {
                pushed.failed = bytes.error();
                return pushed;
            }
            auto sent = upload_chunk_request(*client, *env.clock, chunks, authorization, request.lang, piece.stream,
                                             static_cast<std::uint32_t>(k), http::Body(std::move(*bytes)), kAttempts);
            if (!sent) {
                pushed.failed = sent.error();
                return pushed;
            }
            // Offset, total and chunk number move only after the chunk was accepted, so the result
            // never counts a failed one.
            r += length;
            pushed.reach += length;
            ++pushed.sent;
            ++k;
        }
    }
    return pushed;
}

}  // namespace mivo::service
