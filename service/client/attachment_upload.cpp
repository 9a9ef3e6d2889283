/*
 * Sends one attachment to the service. The file is read whole into memory after its path passes
 * the path rule, then goes out as the body of a single PUT whose headers carry its name, type and
 * origin. Local troubles and a failed exchange come back as errors, while an HTTP status, even
 * 500, comes back as a result.
 */
#include "service/client/live_commands.hpp"
#include "service/client/local_paths.hpp"
#include "service/client/net_errors.hpp"
#include "service/client/upload_file_reads.hpp"
#include "service/client/service_requests.hpp"
#include "service/client/upload_texts.hpp"

namespace mivo::service {
namespace {

// The file's bytes, from its stored place or else from where it lies now under this home
// folder. Whichever place is read must pass the path rule.
Result<std::string> read_attachment(const ServiceEnv& env, const std::filesystem::path& data, const std::string& path) {
    // env.picked must not be null here, because it is dereferenced for the path rule.
    if (auto ok = check_attachment_path(data, *env.picked, path); !ok) return fail(ok.error());
    if (auto bytes = read_whole_file(path)) return std::move(*bytes);
    auto other = relocated_path(path);
    if (!other) return fail("cannot read " + path);
    // The relocated path is a different file from the one checked above, so it has to pass the
    // rule itself before it is read.
    if (auto ok = check_attachment_path(data, *env.picked, *other); !ok) return fail(ok.error());
    auto bytes = read_whole_file(*other);
    if (!bytes) return fail("cannot read " + path + ": " + bytes.error().message());
    return std::move(*bytes);
}

}  // namespace

Result<records::Attached> upload_attachment(const ServiceEnv& env, const records::AttachRequest& request) {
    const std::string base = trim_base(request.api_base);
    auto data = data_folder(env);
    if (!data) return fail(data.error());
    auto bytes = read_attachment(env, *data, request.path);
    if (!bytes) return fail(bytes.error());

    auto client = http::Client::make(env.client);
    if (!client) return fail("cannot build an http client: " + told_net_error("upload", client.error()));
    // Both ids become parts of the address below, so they are checked before it is built.
    if (!is_minted_id(request.recording_id) || !is_minted_id(request.attachment_id))
        return fail("that is not an id мив minted");
    if (auto ok = check_base(base, "attachment upload failed: "); !ok) return fail(ok.error());

    http::Headers headers{{"authorization", "Bearer " + request.token.value},
                          {"content-type", request.mime},
                          {"x-mivo-name", encode_name_header(request.name)},
                          {"x-mivo-origin", request.origin}};
    // The header is left out when there is no time, so the service can tell that from second 0.
    if (request.at_sec) headers.emplace_back("x-mivo-at-sec", std::to_string(*request.at_sec));
    const http::Request put{"PUT",
                            recording_url(base, request.recording_id) + "/attachments/" + id_segment(request.attachment_id),
                            std::move(headers), std::move(*bytes)};
    // Only the status is the answer: the body is not read.
    http::SendOptions options;
    options.keep_body = false;
    auto response = client->send(put, options);
    if (!response) return fail("attachment upload failed: " + told_net_error("upload", response.error()));
    // The body was not kept, so the log gets an empty one. The status is still returned below, and
    // the caller must look at it to learn whether the service took the file.
    if (response->status < 200 || response->status > 299) log_failed_answer("upload", put, response->status, "");
    return records::Attached{response->status};
}

}  // namespace mivo::service
