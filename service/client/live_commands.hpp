// The service client's commands besides the recording upload: giving up a live recording on the
// service, sending an attachment, and deleting a recording from this computer.
#pragma once
#include <string>

#include "service/client/service_env.hpp"
#include "core/records/service_answers.hpp"
#include "core/records/upload_requests.hpp"
#include "core/runtime/result.hpp"

namespace mivo::service {

// `abandon_live`: takes the recording out of the live list, then DELETEs what the service holds
// of it, with three attempts; 2xx, 404 and 410 are success.
Status abandon_live(const ServiceEnv& env, const records::LiveRequest& request);

// `upload_attachment`: one PUT with the whole file; any status the service answers is the answer.
Result<records::Attached> upload_attachment(const ServiceEnv& env, const records::AttachRequest& request);

// `discard_local`: deletes the recording's segments folder, then its file. When the segments
// cannot be deleted the file is kept, so a recording is never left half-deleted. A file that
// all-day capture still owns is never deleted.
Status discard_local(const ServiceEnv& env, const std::string& path);

}  // namespace mivo::service
