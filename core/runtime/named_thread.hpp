// Named threads. The operating system's thread name is cut to 15 bytes; the full name is kept for
// diagnostics. A thread body that throws does not end silently: the failure is printed and handed to
// the panic hook (which writes the "last words" note), and the thread ends.
#pragma once
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "core/runtime/result.hpp"

namespace mivo {

// Starts fn on a new thread named `name`. Throws std::system_error when no thread can be started
// (as std::thread does); try_spawn_named gives that as a failure sentence instead.
std::thread spawn_named(std::string name, std::function<void()> fn);
Result<std::thread> try_spawn_named(std::string name, std::function<void()> fn);

// The full name of the calling thread: its spawn_named name, "main" on the process's first thread,
// otherwise "<unnamed>".
std::string current_thread_name();

// Names the calling thread (operating-system name cut to 15 bytes, full name kept).
void name_current_thread(std::string name);

// The operating-system form of a thread name: at most 15 bytes, cut before a NUL and never inside
// a UTF-8 character.
std::string os_thread_name(std::string_view name);

// Called with the thread's full name, the failure's text and, when our own code raised it through
// program_fault, the place it was raised, whenever a thread fails. One hook per process; a later call
// replaces it, an empty function removes it.
using PanicHook = std::function<void(std::string_view thread, std::string_view what,
                                     const std::optional<std::source_location>& where)>;
void set_panic_hook(PanicHook hook);

// Reports a failure of the calling thread: prints "[mivo] thread '<name>' panicked: <what>" and runs
// the panic hook. For code that catches a failure at its own boundary (a command, a C callback).
void report_panic(std::string_view what, const std::optional<std::source_location>& where = std::nullopt);

// report_panic for a caught exception: its text, and its place when it is a ProgramFault.
void report_exception(const std::exception& e);

// Runs fn; a failure that escapes it is reported with report_panic instead of ending the thread.
// For threads that run one piece of work after another (pools).
void run_body(const std::function<void()>& fn);

}  // namespace mivo
