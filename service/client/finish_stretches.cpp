/*
 * Completes a live-streamed recording in three steps under the live upload lock: ask what the
 * service holds, send the missing chunks of each stretch, and request the join. File sizes are
 * measured once at the start, and the same numbers bound the sending and are declared in the join.
 * The first error ends the work and is returned; chunks already sent are not taken back.
 */
#include "service/client/finish_stretches.hpp"

#include <algorithm>
#include <mutex>

#include "service/client/local_paths.hpp"
#include "service/client/upload_file_reads.hpp"
#include "service/client/retry_rule.hpp"
#include "service/client/service_requests.hpp"
#include "service/client/upload_lock.hpp"
#include "service/client/upload_texts.hpp"
#include "core/json/writer.hpp"
#include "core/records/stretches.hpp"

namespace mivo::service {
namespace {

// Passed as the attempt count for the question, each chunk and the join.
constexpr std::uint32_t kAttempts = 3;

// One stretch file with its stream number and the size measured before the first request.
struct StretchFile {
    std::string path;
    std::uint32_t stream = 0;
    std::uint64_t bytes = 0;
};

// Sends [offset, offset + length) of the stretch as chunk `number`, straight from the file once
// the range is known to lie inside it.
Status send_chunk(const UploadContext& ctx, const std::string& chunks, const StretchFile& file, std::uint32_t number,
                  std::uint64_t offset, std::uint64_t length) {
    if (auto ok = check_piece_range(file.path, offset, length); !ok) return ok;
    return upload_chunk_request(ctx.client, ctx.clock, chunks, ctx.authorization, ctx.request.lang, file.stream, number,
                                http::FileRange{file.path, offset, length}, kAttempts);
}

// Brings one stream up to the file's measured size. A stream the service does not know starts at
// byte 0 with chunk 1; chunk numbers count from 1.
Status send_stretch(const UploadContext& ctx, const std::string& chunks, const StretchFile& file,
                    const records::Held& held, std::uint64_t max_chunk, bool mp4) {
    const records::HeldStream* stream = records::held_stream(held, file.stream);
    std::uint64_t start = 0;
    std::uint64_t next = 1;
    if (stream) {
        // The head again: the service rewrites an MP4's head when it joins, so the chunks that
        // hold it go once more. Their sizes come from the service and are checked against the
        // file before anything is read.
        if (mp4 && !stream->chunks.empty()) {
            const std::size_t k = records::leading_chunks_to_resend(stream->chunks);
            std::uint64_t offset = 0;
            // Walks the held chunks from the file's start, adding up their sizes to find each
            // offset. With held sizes 500 and 700 and k = 2, chunk 1 is resent from offset 0 and
            // chunk 2 from offset 500, under their old numbers.
            for (std::size_t i = 0; i < k; ++i) {
                const std::uint64_t size = stream->chunks[i];
                if (auto ok = send_chunk(ctx, chunks, file, static_cast<std::uint32_t>(i + 1), offset, size); !ok)
                    return ok;
                // The sizes come from the service, so their sum could wrap around and point back
                // into the file; a wrap is reported as the file ending early.
                if (__builtin_add_overflow(offset, size, &offset)) return fail(early_eof(file.path));
            }
        }
        start = stream->reach;
        // Three held chunks make the next number 4. It is kept in 64 bits so that going past the
        // 32-bit limit can be seen below instead of wrapping to 0.
        next = static_cast<std::uint64_t>(stream->chunks.size()) + 1;
    }
    // Runs zero times when the service already reaches the file's end. With 1000 bytes, a reach of
    // 400 and a limit of 400, it sends 400 bytes from 400 and then 200 from 800.
    while (start < file.bytes) {
        if (next > UINT32_MAX) return fail("upload failed: " + file.path + " needs more chunks than a stream can hold");
        const std::uint64_t length = std::min(file.bytes - start, max_chunk);
        if (auto ok = send_chunk(ctx, chunks, file, static_cast<std::uint32_t>(next), start, length); !ok) return ok;
        start += length;
        ++next;
    }
    return {};
}

}  // namespace

Result<Joined> finish_from_stretches(const UploadContext& ctx, const std::vector<std::filesystem::path>& files) {
    // Held to the end, so push_live, which takes the same lock, cannot send chunks between the
    // question and the join.
    std::lock_guard lock(live_upload_lock());
    const std::string chunks = chunks_url(trim_base(ctx.base), ctx.request.recording_id);
    const std::string lang = lang_value(ctx.request.lang);

    std::vector<StretchFile> stretches;
    for (const auto& p : files) {
        const std::string path = p.string();
        auto stream = stretch_number(p);
        // A merged file has no stream number, so a list holding one fails here, before the service
        // is asked anything.
        if (!stream) return fail("upload failed: " + path + " has no stretch stream");
        auto size = file_size_of(path);
        if (!size) return fail(size.error());
        stretches.push_back({path, *stream, *size});
    }

    auto asked = send_with_retries(
        ctx.client, ctx.clock,
        [&] { return http::Request{"POST", chunks, {{"authorization", ctx.authorization}, {"x-mivo-lang", lang}}, {}}; },
        kAttempts);
    if (!asked) return fail(asked.error());
    if (!asked->ok()) return fail(upload_http_error(asked->status, asked->body).text);
    auto held = records::read_held(asked->body);
    if (!held) return fail(held.error());

    const std::uint64_t max_chunk = records::join_chunk_limit(held->max);
    const bool mp4 = ctx.mime == "audio/mp4" || ctx.mime == "audio/x-m4a";
    for (const auto& file : stretches)
        if (auto ok = send_stretch(ctx, chunks, file, *held, max_chunk, mp4); !ok) return fail(ok.error());

    // Two stretches give, for example,
    // {"mime":"audio/mp4","streams":[{"bytes":900,"stream":0},{"bytes":500,"stream":1}]}. Only the
    // mime is text from outside, so it alone goes through the JSON string writer.
    std::string body = "{\"mime\":";
    json::append_string(body, ctx.mime);
    body += ",\"streams\":[";
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        if (i) body += ',';
        body += "{\"bytes\":" + std::to_string(stretches[i].bytes) + ",\"stream\":" + std::to_string(stretches[i].stream) + "}";
    }
    body += "]}";
    const std::string url = chunks + "/join?" + ctx.query;
    auto joined = send_with_retries(
        ctx.client, ctx.clock,
        [&] {
            return http::Request{"POST",
                                 url,
                                 {{"authorization", ctx.authorization},
                                  {"x-mivo-lang", lang},
                                  {"content-type", "application/json"}},
                                 body};
        },
        kAttempts);
    if (!joined) return fail(joined.error());
    if (!joined->ok()) return fail(upload_http_error(joined->status, joined->body).text);
    return Joined{std::move(joined->body), static_cast<std::uint32_t>(stretches.size())};
}

}  // namespace mivo::service
