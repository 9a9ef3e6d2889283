// Program faults: states the program cannot go on from in the current piece of work (a poisoned lock
// where the caller has no answer of its own). A fault unwinds to the nearest boundary — a named
// thread's body, a command's dispatcher — which reports it with report_panic and gives no answer.
#pragma once
#include <stdexcept>
#include <string>

namespace mivo {

class ProgramFault : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] inline void program_fault(const std::string& what) { throw ProgramFault(what); }

}  // namespace mivo
