/*
 * Gives the data folder set in the environment, or else data_dir()'s answer.
 */
#include "service/client/service_env.hpp"

#include "core/runtime/data_dir.hpp"

namespace mivo::service {

Result<std::filesystem::path> data_folder(const ServiceEnv& env) {
    if (env.data) return *env.data;
    return data_dir();
}

}  // namespace mivo::service
