// The upload of a stopped recording (`upload_recording`): works out the recording's files, then
// finishes it from the stretches live upload already sent, or sends its one file, or sends each
// file as a numbered piece and has the service put the pieces together.
#pragma once
#include <string>

#include "service/client/service_env.hpp"
#include "core/records/service_answers.hpp"
#include "core/records/upload_requests.hpp"
#include "core/runtime/result.hpp"

namespace mivo::service {

// The answer, or one failure sentence. Progress goes to env.events as "mivo://upload-reach".
Result<records::Uploaded> run_upload(const ServiceEnv& env, const records::UploadRequest& request);

}  // namespace mivo::service
