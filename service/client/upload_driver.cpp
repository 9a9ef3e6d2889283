#include "service/client/upload_driver.hpp"

#include "service/client/finish_stretches.hpp"
#include "service/client/live_list.hpp"
#include "service/client/local_paths.hpp"
#include "service/client/net_errors.hpp"
#include "service/client/upload_file_reads.hpp"
#include "service/client/service_requests.hpp"
#include "service/client/taken_pieces.hpp"
#include "service/client/upload_texts.hpp"
#include "service/client/whole_file_upload.hpp"
#include "core/runtime/log.hpp"
#include "service/http/url_rules.hpp"


namespace mivo::service {
namespace {

// The sum of the files' sizes; 0 when one of them cannot be read (no progress is shown then).
std::uint64_t total_size(const std::vector<std::filesystem::path>& files) {
    std::uint64_t total = 0;
    for (const auto& f : files) {
        auto size = file_size_of(f.string());
        if (!size) return 0;
        if (__builtin_add_overflow(total, *size, &total)) return 0;
    }
    return total;
}

}  // namespace

Result<records::Uploaded> run_upload(const ServiceEnv& env, const records::UploadRequest& request) {
    const std::string base = trim_base(request.api_base);
    const std::string query = audio_upload_query(request);
    const std::string authorization = "Bearer " + request.token.value;
    const std::string mime = request.mime.value_or("audio/mp4");

    auto data = data_folder(env);
    if (!data) return fail(data.error());
    auto source = check_upload_path(*data, *env.picked, request.path);
    if (!source) return fail(source.error());
    // A picked sound file is sent from where it lies: only as it was when its sound was judged.
    if (*source == UploadSource::Picked)
        if (auto same = check_still_judged(*env.picked, request.path); !same) return fail(same.error());
    if (auto ok = check_base(base, "upload failed: "); !ok) return fail(ok.error());

    auto client = http::Client::make(env.client);
    if (!client) return fail("cannot build an http client: " + told_net_error("upload", client.error()));

    // Only the picked file itself was picked: nothing beside it is looked for, let alone sent.
    std::vector<std::filesystem::path> files{request.path};
    if (!request.single_file && *source == UploadSource::DataFolder) {
        auto listed = list_recording_files(request.path);
        if (!listed) return fail(listed.error());
        files = std::move(*listed);
    }
    const std::uint64_t total = total_size(files);
    UploadProgress progress(env.events, request.recording_id, total);
    UploadContext ctx{*client, *env.clock, request, base, authorization, query, mime, progress};
    if (*source == UploadSource::Picked)
        ctx.still_judged = [&env, &request] { return check_still_judged(*env.picked, request.path); };

    if (was_pushed_live(request.recording_id)) {
        auto joined = finish_from_stretches(ctx, files);
        if (joined) {
            std::string answer = std::move(joined->answer);
            if (joined->stretches != 1) {
                auto assembled = assemble_pieces(*client, *env.clock, request, base, authorization, query, joined->stretches);
                if (!assembled) return fail(assembled.error());
                answer = std::move(*assembled);
            }
            forget_live_recording(request.recording_id);
            return records::uploaded(total, records::read_answer(answer));
        }
        forget_live_recording(request.recording_id);
        // Not a failure of the call: the ordinary upload follows. The line names the recording
        // and the failure text (which never holds the token), URLs without their queries.
        log_warning("upload", "finishing " + request.recording_id + " from stretches failed: " + http::without_queries(joined.error()));
    }

    if (files.size() == 1) {
        auto sent = upload_whole_file(ctx, files.front().string(), query, 0);
        if (!sent) return fail(sent.error());
        forget_live_recording(request.recording_id);
        return records::uploaded(sent->bytes, records::read_answer(sent->answer));
    }

    // What the service took of these pieces before (an earlier try, or a run that ended in its
    // midst) is not sent again.
    TakenPieces taken = TakenPieces::read(*data, request.recording_id, base);
    std::uint64_t reported = 0;
    std::uint32_t number = 0;
    for (const auto& file : files) {
        ++number;
        if (taken.has(number, file)) {
            const auto stamp = stamp_of(file);
            reported += stamp->bytes;
            progress.piece_done(stamp->bytes);
            continue;
        }
        const auto before = stamp_of(file);
        auto sent = upload_whole_file(ctx, file.string(), "", number);
        if (!sent) return fail(sent.error());
        // Written down before anything else: from here on the piece is the service's.
        if (before) {
            if (auto kept = taken.add(number, file, *before); !kept)
                log_warning("upload", "piece " + std::to_string(number) + " of " + request.recording_id +
                                          " may be sent again by a later try: " + kept.error());
        }
        reported += sent->bytes;
        progress.piece_done(sent->bytes);
    }
    bool not_in_place = false;
    auto assembled = assemble_pieces(*client, *env.clock, request, base, authorization, query, number, &not_in_place);
    if (not_in_place) taken.forget();
    if (!assembled) return fail(assembled.error());
    taken.forget();
    forget_live_recording(request.recording_id);
    return records::uploaded(reported, records::read_answer(*assembled));
}

}  // namespace mivo::service
