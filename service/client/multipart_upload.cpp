/*
 * Sends one file to the service in three kinds of request: a begin whose answer fixes the part
 * size, part count and upload id, a PUT for each part the service lacks, and a complete. Each goes
 * through send_with_retries with three attempts, and the first failure ends the upload. The begin
 * must come first, because the part offsets and the later addresses are computed from its answer.
 * Progress starts at the bytes already held and grows as parts are accepted.
 */
#include "service/client/multipart_upload.hpp"

#include <algorithm>
#include <unordered_set>

#include "service/client/upload_file_reads.hpp"
#include "service/client/retry_rule.hpp"
#include "service/client/service_requests.hpp"
#include "service/http/url_rules.hpp"
#include "core/json/writer.hpp"
#include "core/records/upload_answers.hpp"

namespace mivo::service {
namespace {

std::unexpected<UploadFailure> failed(FailureKind kind, std::string text) {
    return std::unexpected(UploadFailure{kind, std::move(text)});
}

// Gives "Some(3)" for a count of 3 and "None" when there is no count, so the failure text tells a
// missing count from 0.
std::string option_text(const std::optional<std::uint32_t>& n) {
    return n ? "Some(" + std::to_string(*n) + ")" : std::string("None");
}

}  // namespace

std::expected<std::string, UploadFailure> upload_multipart(const UploadContext& ctx, const std::string& path,
                                                           std::uint64_t total_bytes, std::uint32_t piece,
                                                           const std::string& query) {
    const std::string lang = lang_value(ctx.request.lang);
    const std::string multipart = recording_url(ctx.base, ctx.request.recording_id) + "/audio/multipart";
    // Only the begin address names the piece; the part and complete addresses are built from the
    // bare one and carry the upload id instead.
    const std::string begin_url = piece == 0 ? multipart : multipart + "?piece=" + std::to_string(piece);

    // 1. Begin.
    std::string begin_body = "{\"mime\":";
    json::append_string(begin_body, ctx.mime);
    begin_body += ",\"totalBytes\":" + std::to_string(total_bytes) + "}";
    auto begun_answer = send_with_retries(
        ctx.client, ctx.clock,
        [&] {
            return http::Request{"POST",
                                 begin_url,
                                 {{"authorization", ctx.authorization},
                                  {"x-mivo-lang", lang},
                                  {"content-type", "application/json"}},
                                 begin_body};
        },
        3);
    if (!begun_answer) return failed(FailureKind::Failed, begun_answer.error());
    // Answers 500 to 599 were already tried again and come back as the error above, so a status
    // that fails here is one that is not retried.
    if (!begun_answer->ok()) return std::unexpected(upload_http_error(begun_answer->status, begun_answer->body));
    auto begun = records::read_begun(begun_answer->body);
    if (!begun) return failed(FailureKind::Failed, begun.error());

    // 2. The plan must fit the file: a part size above 0 and exactly the parts the file needs
    // (one for an empty file). Only then are part offsets computed from it.
    const std::uint64_t expected = std::max<std::uint64_t>(1, records::parts_needed(total_bytes, begun->part_size));
    // For 25 bytes and a part size of 10 the count must be 3. It is widened to 64 bits before
    // comparing, so a need beyond 32 bits is a mismatch and is not cut down to fit.
    if (begun->part_size == 0 || !begun->total_parts || std::uint64_t{*begun->total_parts} != expected) {
        return failed(FailureKind::Failed, "upload failed: the server wants " + option_text(begun->total_parts) +
                                               " parts of " + std::to_string(begun->part_size) + " bytes for a " +
                                               std::to_string(total_bytes) + "-byte file");
    }
    const std::uint32_t total_parts = *begun->total_parts;
    // The id is text chosen by the service, so it is encoded before it goes into the query of the
    // part and complete addresses.
    const std::string upload_id = http::percent_encode_component(begun->upload_id);

    // 3. What the service already holds counts as sent.
    ctx.progress.reach(records::held_part_bytes(*begun, total_bytes));
    const std::unordered_set<std::uint32_t> have(begun->have.begin(), begun->have.end());

    // 4. The missing parts, one after another, streamed from the file.
    for (std::uint32_t n = 1; n <= total_parts && n != 0; ++n) {
        // A held part does not advance the progress, since its bytes were counted above. This jump
        // also skips the break at the end of the loop, so if part 4294967295 is held, the n != 0
        // test is what stops the loop after n wraps to 0.
        if (have.count(n)) continue;
        const auto span = records::part_span(n, begun->part_size, total_bytes);
        if (auto ok = check_piece_range(path, span.offset, span.length); !ok)
            return failed(FailureKind::Rejected, ok.error());
        const std::string url = multipart + "/" + std::to_string(n) + "?uploadId=" + upload_id;
        // The body names a range of the file and holds none of its bytes, so each attempt can send
        // the same part again from its start.
        const http::Body body = http::FileRange{path, span.offset, span.length};
        auto answered = send_with_retries(
            ctx.client, ctx.clock,
            [&] {
                return http::Request{"PUT",
                                     url,
                                     {{"authorization", ctx.authorization},
                                      {"x-mivo-lang", lang},
                                      {"content-type", "application/octet-stream"}},
                                     body};
            },
            3);
        if (!answered) return failed(FailureKind::Failed, answered.error());
        if (!answered->ok()) return std::unexpected(upload_http_error(answered->status, answered->body));
        // Counted once the part is accepted, not per attempt, so a part that needed two tries adds
        // its bytes once.
        ctx.progress.advance(span.length);
        // Adding one to 4294967295 gives 0, which is still within total_parts.
        if (n == UINT32_MAX) break;
    }

    // 5. Complete, once the parts were read from the file as it was judged.
    if (ctx.still_judged)
        if (auto same = ctx.still_judged(); !same) return failed(FailureKind::Rejected, same.error());
    // Reached only when the check passed or the context has none; a refusal there leaves the
    // upload without its completing request.
    std::string complete_url = multipart + "/complete?uploadId=" + upload_id;
    // The upload id has already opened the query, so `query` is joined with "&" and must come
    // without a leading "?".
    if (!query.empty()) complete_url += "&" + query;
    auto completed = send_with_retries(
        ctx.client, ctx.clock,
        [&] {
            return http::Request{"POST",
                                 complete_url,
                                 {{"authorization", ctx.authorization}, {"x-mivo-lang", lang}, {"content-length", "0"}},
                                 {}};
        },
        3);
    if (!completed) return failed(FailureKind::Failed, completed.error());
    if (!completed->ok()) return std::unexpected(upload_http_error(completed->status, completed->body));
    return std::move(completed->body);
}

}  // namespace mivo::service
