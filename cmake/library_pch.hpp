// Headers most of the program's libraries include, compiled once for all of them in the sanitizer
// builds (where the libraries compile unoptimised and reading these headers is most of each file's
// time). The plain build does not use it, so a file that forgets an include still fails there.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/command_arg.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/runtime/result.hpp"
