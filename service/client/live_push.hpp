// `push_live`: sends a recording to the service while it is still being written. One call asks
// the service what it holds of each of the recording's files and sends the rest in numbered
// chunks for up to a minute; the next call resumes where the service's holdings end.
#pragma once
#include "service/client/service_env.hpp"
#include "core/records/service_answers.hpp"
#include "core/records/upload_requests.hpp"
#include "core/runtime/result.hpp"

namespace mivo::service {

Result<records::Pushed> push_live(const ServiceEnv& env, const records::LiveRequest& request);

}  // namespace mivo::service
