/*
 * Runs the service client's blocking calls as application commands and answers with text or an
 * error. One function lists the command names with the shape of their arguments, the other adds a
 * handler under the same names. A handler reads its typed argument, calls the client and hands the
 * outcome to one shared step that answers. The handlers capture their own copy of the base
 * environment, so no call changes what another one sees.
 */
#include "service/commands/register_service_commands.hpp"


#include "service/client/live_commands.hpp"
#include "service/client/live_push.hpp"
#include "service/client/upload_driver.hpp"
#include "core/records/service_answers.hpp"
#include "core/records/upload_requests.hpp"

namespace mivo::service {
namespace {

// Takes an outcome already turned into text, so a failure in any of the five handlers reaches the
// caller the same way.
void answer_text(const shell::Responder& responder, const Result<std::string>& text) {
    if (!text) return responder.fail(text.error());
    responder.ok_text(*text);  // as written, in the record's key order
}

// The arguments these commands read, by their keys in the command table (each request is "req").
constexpr shell::Arg<records::UploadRequest> kUpload{"req"};
constexpr shell::Arg<records::LiveRequest> kLive{"req"};
constexpr shell::Arg<records::AttachRequest> kAttach{"req"};
constexpr shell::Arg<std::string> kPath{"path"};

}  // namespace

// The names and the keys "req" and "path" are written out again in the handlers and the Arg
// constants; a change here must be made there too.
shell::CommandList service_command_list() {
    namespace arg = shell::arg;
    using R = shell::Route;
    return {"service_client", {}, {
        {"upload_recording", {arg::record<records::UploadRequest>("req")}, R::task},
        {"upload_attachment", {arg::record<records::AttachRequest>("req")}, R::task},
        {"push_live", {arg::record<records::LiveRequest>("req")}, R::task},
        {"abandon_live", {arg::record<records::LiveRequest>("req")}, R::task},
        {"discard_local", {arg::text("path")}, R::task},
    }};
}

// Stops at the first command the registry refuses and returns that error; the commands added
// before it are not taken back here.
Status register_service_commands(shell::CommandRegistry& registry, ServiceEnv base, std::shared_ptr<EventSink> events) {
    auto ok = registry.add("upload_recording", [base, events](shell::App&, const shell::Args& args, const shell::Responder& r) {
        ServiceEnv env = base;
        // The environment holds a plain pointer; the captured shared_ptr keeps the sink alive as
        // long as the handler exists.
        env.events = events.get();
        auto done = run_upload(env, args[kUpload]);
        answer_text(r, done ? Result<std::string>(records::serialize_upload_answer(std::move(*done)))
                            : Result<std::string>(fail(done.error())));
    }, shell::Blocks::yes);
    if (!ok) return ok;
    ok = registry.add("push_live", [base](shell::App&, const shell::Args& args, const shell::Responder& r) {
        auto pushed = push_live(base, args[kLive]);
        answer_text(r, pushed ? Result<std::string>(records::write_push_live_answer(std::move(*pushed)))
                              : Result<std::string>(fail(pushed.error())));
    }, shell::Blocks::yes);
    if (!ok) return ok;
    ok = registry.add("abandon_live", [base](shell::App&, const shell::Args& args, const shell::Responder& r) {
        auto done = abandon_live(base, args[kLive]);
        // Only success or failure matters here, so success is answered with the JSON text null.
        answer_text(r, done ? Result<std::string>("null") : Result<std::string>(fail(done.error())));
    }, shell::Blocks::yes);
    if (!ok) return ok;
    ok = registry.add("upload_attachment", [base](shell::App&, const shell::Args& args, const shell::Responder& r) {
        auto done = upload_attachment(base, args[kAttach]);
        answer_text(r, done ? Result<std::string>(records::write_attach_answer(*done)) : Result<std::string>(fail(done.error())));
    }, shell::Blocks::yes);
    if (!ok) return ok;
    return registry.add("discard_local", [base](shell::App&, const shell::Args& args, const shell::Responder& r) {
        auto done = discard_local(base, args[kPath]);
        answer_text(r, done ? Result<std::string>("null") : Result<std::string>(fail(done.error())));
    }, shell::Blocks::yes);
}

}  // namespace mivo::service
