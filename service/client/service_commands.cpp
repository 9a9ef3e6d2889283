/*
 * Joins the page's calls to the client's work: each body reads its typed argument, hands it to the
 * function that does the work, and gives the result as JSON text. A failure in reading or in the
 * work ends the call with that step's own sentence, so no work starts for arguments that could not
 * be read.
 */
#include "service/client/service_commands.hpp"

#include "service/client/live_commands.hpp"
#include "service/client/live_push.hpp"
#include "service/client/upload_driver.hpp"
#include "src/records/service_answers.hpp"
#include "src/records/upload_requests.hpp"

namespace mivo::service {

Result<std::string> upload_recording_command(const ServiceEnv& env, const json::CallArgs& args) {
    auto req = records::read_command_arg_upload_request(args);
    if (!req) return fail(req.error());
    auto done = run_upload(env, *req);
    if (!done) return fail(done.error());
    return records::serialize_upload_answer(std::move(*done));
}

Result<std::string> push_live_command(const ServiceEnv& env, const json::CallArgs& args) {
    // The command's name goes along because push_live and abandon_live share one reader for their
    // requests.
    auto req = records::read_command_arg_live_request("push_live", args);
    if (!req) return fail(req.error());
    auto pushed = push_live(env, *req);
    if (!pushed) return fail(pushed.error());
    return records::write_push_live_answer(std::move(*pushed));
}

Result<std::string> abandon_live_command(const ServiceEnv& env, const json::CallArgs& args) {
    auto req = records::read_command_arg_live_request("abandon_live", args);
    if (!req) return fail(req.error());
    if (auto ok = abandon_live(env, *req); !ok) return fail(ok.error());
    // Success has nothing to report, so the answer is the JSON value null; an empty text would not
    // be valid JSON.
    return std::string("null");
}

Result<std::string> upload_attachment_command(const ServiceEnv& env, const json::CallArgs& args) {
    auto req = records::read_command_arg_attach_request(args);
    if (!req) return fail(req.error());
    auto attached = upload_attachment(env, *req);
    if (!attached) return fail(attached.error());
    return records::write_attach_answer(*attached);
}

Result<std::string> discard_local_command(const ServiceEnv& env, const json::CallArgs& args) {
    auto path = json::read_command_arg<std::string>("discard_local", "path", args);
    if (!path) return fail(path.error());
    if (auto ok = discard_local(env, *path); !ok) return fail(ok.error());
    return std::string("null");
}

}  // namespace mivo::service
