// The command bodies of the service client as the dispatcher calls them: each reads its
// arguments from the page's call and gives the answer's JSON text or one failure sentence.
// The bodies block (requests, retry pauses, file work); run them off the window thread.
#pragma once
#include <string>

#include "service/client/service_env.hpp"
#include "src/json/command_arg.hpp"
#include "src/runtime/result.hpp"

namespace mivo::service {

// upload_recording {req: UploadRequest} -> {"bytes",…}
Result<std::string> upload_recording_command(const ServiceEnv& env, const json::CallArgs& args);
// push_live {req: LiveRequest} -> {"sent","held","before","reach",["answer"],"failed"}
Result<std::string> push_live_command(const ServiceEnv& env, const json::CallArgs& args);
// abandon_live {req: LiveRequest} -> null
Result<std::string> abandon_live_command(const ServiceEnv& env, const json::CallArgs& args);
// upload_attachment {req: AttachRequest} -> {"status":N}
Result<std::string> upload_attachment_command(const ServiceEnv& env, const json::CallArgs& args);
// discard_local {path: text} -> null
Result<std::string> discard_local_command(const ServiceEnv& env, const json::CallArgs& args);

}  // namespace mivo::service
