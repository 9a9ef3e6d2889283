// A parsed JSON value (command arguments, free JSON values inside records). Objects keep their keys
// in ascending byte order.
#pragma once
#include <nlohmann/json.hpp>

namespace mivo::json {
using Value = nlohmann::json;
}
