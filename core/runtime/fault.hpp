// Program faults: states the program cannot go on from in the current piece of work (a poisoned lock
// where the caller has no answer of its own). A fault unwinds to the nearest boundary — a named
// thread's body, a command's dispatcher — which reports it with report_panic and gives no answer.
// Our own code raises every fault through program_fault, so the report knows where it was raised.
#pragma once
#include <source_location>
#include <stdexcept>
#include <string>

namespace mivo {

class ProgramFault : public std::logic_error {
public:
    explicit ProgramFault(const std::string& what, std::source_location where = std::source_location::current())
        : std::logic_error(what), where_(where) {}
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] inline void program_fault(const std::string& what,
                                       std::source_location where = std::source_location::current()) {
    throw ProgramFault(what, where);
}

}  // namespace mivo
