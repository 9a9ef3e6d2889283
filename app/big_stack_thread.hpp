// Runs a function on a new thread with a stack of a given size and waits for it.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "core/runtime/result.hpp"

namespace mivo::app {

inline constexpr std::size_t kContextStackBytes = 8u << 20;  // 8 MiB

// Fails with "unable to create thread with 8MiB stack: <system error>" when no such thread can be
// started (the size in the text follows `stack_bytes`). `fn` runs on a thread named `name`.
Status run_on_big_stack(std::size_t stack_bytes, std::string name, std::function<void()> fn);

}  // namespace mivo::app
