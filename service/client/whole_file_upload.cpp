/*
 * Sends one file as a single PUT or by multipart upload and returns the answer with the file's
 * size. upload_whole_file measures the file once, and that size decides the road, the length of
 * the read and the count returned. send_in_one has three outcomes: an answer, a failure, or an
 * empty optional that lets the caller go on to multipart.
 */
#include "service/client/whole_file_upload.hpp"

#include "service/client/live_list.hpp"
#include "service/client/multipart_upload.hpp"
#include "service/client/upload_file_reads.hpp"
#include "service/client/retry_rule.hpp"
#include "service/client/service_requests.hpp"
#include "service/client/upload_texts.hpp"

namespace mivo::service {
namespace {

// One request; nothing when the service answered 413 and the multipart road must take over.
// The bytes read are the `size` measured at the start, so at most 48 MiB are ever held.
Result<std::optional<std::string>> send_in_one(const UploadContext& ctx, const std::string& path,
                                               const std::string& query, std::uint32_t piece, std::uint64_t size) {
    // A numbered piece carries only its number; the audio query goes with an unnumbered file, for
    // which piece is 0.
    const std::string query_part = piece != 0 ? "piece=" + std::to_string(piece) : query;
    const std::string url = recording_url(ctx.base, ctx.request.recording_id) + "/audio?" + query_part;
    std::string bytes;
    {
        auto read = read_piece_file(path, 0, size);
        if (!read) return fail(read.error());
        bytes = std::move(*read);
    }
    if (ctx.still_judged)
        if (auto same = ctx.still_judged(); !same) return fail(same.error());
    const std::string lang = lang_value(ctx.request.lang);
    auto answered = send_with_retries(
        ctx.client, ctx.clock,
        [&] {
            // The lambda holds url, lang and bytes by reference and may run again for a retry, so
            // they must stay unchanged until send_with_retries returns.
            return http::Request{
                "PUT", url, {{"authorization", ctx.authorization}, {"x-mivo-lang", lang}, {"content-type", ctx.mime}}, bytes};
        },
        3);
    if (!answered) return fail(answered.error());
    if (answered->ok()) return std::optional<std::string>(std::move(answered->body));
    auto failure = upload_http_error(answered->status, answered->body);
    if (failure.kind == FailureKind::TooLarge) return std::optional<std::string>();
    return fail(failure.text);
}

}  // namespace

Result<FileSent> upload_whole_file(const UploadContext& ctx, const std::string& path, const std::string& query,
                                   std::uint32_t piece) {
    auto size = file_size_of(path);
    if (!size) return fail(size.error());
    const bool pushed = was_pushed_live(ctx.request.recording_id);

    // An unnumbered file of a recording that was pushed live skips the single PUT whatever its
    // size; numbered pieces are judged by size alone.
    if (*size <= kWholeFileLimit && !(piece == 0 && pushed)) {
        auto sent = send_in_one(ctx, path, query, piece, *size);
        if (!sent) return fail(sent.error());
        if (*sent) return FileSent{std::move(**sent), *size};
    }

    std::string reason;
    // A Conflict on the first run starts the upload once more, and a second one ends the loop with
    // its text in reason. A failure of another kind returns at once.
    for (int run = 1; run <= 2; ++run) {
        auto done = upload_multipart(ctx, path, *size, piece, query);
        if (done) return FileSent{std::move(*done), *size};
        if (done.error().kind != FailureKind::Conflict) return fail(done.error().text);
        reason = done.error().text;
    }
    return fail("upload failed: the upload had to start over and did not finish: " + reason);
}

}  // namespace mivo::service
