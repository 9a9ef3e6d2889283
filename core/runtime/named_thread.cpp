// Thread naming, the failure boundary of named threads, and the process's panic hook.
#include "core/runtime/named_thread.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <system_error>

#include "core/runtime/log.hpp"
#include "core/runtime/fault.hpp"

namespace mivo {

namespace {

thread_local std::string t_name;
// Kept apart from t_name so that a thread named with an empty string still counts as named.
thread_local bool t_named = false;

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

// Built on first use, so a hook can be set even while other static objects are being initialised.
// Access goes through hook_mutex.
PanicHook& hook_slot() {
    static PanicHook hook;
    return hook;
}

}  // namespace

// An exception that leaves a std::thread's function ends the whole process through std::terminate,
// so what fn throws is caught and reported here.
void run_body(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        report_exception(e);
    } catch (...) {
        report_panic("an exception that is not a std::exception");
    }
}

std::string os_thread_name(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    if (name.size() <= 15) return std::string(name);
    // name[cut] is the first byte dropped. If a two-byte character sits at bytes 14 and 15, byte
    // 15 is a continuation byte, so the cut moves to 14 and the character goes whole.
    std::size_t cut = 15;
    // Step back over UTF-8 continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

void name_current_thread(std::string name) {
    // Linux refuses a name longer than 15 bytes instead of cutting it, hence the shortened form;
    // it is taken before name is moved away.
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
    t_name = std::move(name);
    t_named = true;
}

std::string current_thread_name() {
    if (t_named) return t_name;
    // On Linux the first thread's id equals the process id.
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
    return "<unnamed>";
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard g(hook_mutex());
    hook_slot() = std::move(hook);
}

void report_exception(const std::exception& e) {
    if (const auto* fault = dynamic_cast<const ProgramFault*>(&e)) report_panic(e.what(), fault->where());
    else report_panic(e.what());
}

void report_panic(std::string_view what, const std::optional<std::source_location>& where) {
    const std::string thread = current_thread_name();
    std::string line = "thread '";
    line += thread;
    line += "' panicked: ";
    line += what;
    log_error("thread", line);
    PanicHook hook;
    {
        // The hook is copied under the lock and called after its release, so a hook that calls
        // set_panic_hook does not deadlock.
        std::lock_guard g(hook_mutex());
        hook = hook_slot();
    }
    if (!hook) return;
    try {
        hook(thread, what, where);
    } catch (const std::exception& e) {
        // Logged directly: going through report_panic would call the failing hook again.
        log_error("thread", std::string("the panic hook failed too: ") + e.what());
    } catch (...) {
        log_error("thread", "the panic hook failed too");
    }
}

std::thread spawn_named(std::string name, std::function<void()> fn) {
    return std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
        // The name is set before fn runs, so a failure in fn is reported under it.
        name_current_thread(std::move(name));
        run_body(fn);
    });
}

Result<std::thread> try_spawn_named(std::string name, std::function<void()> fn) {
    // A copy for the failure sentence, since name has been moved from by the time the thread fails
    // to start.
    std::string shown = name;
    try {
        return spawn_named(std::move(name), std::move(fn));
    } catch (const std::system_error& e) {
        return fail("the thread \"" + shown + "\" could not be started: " + e.code().message());
    }
}

}  // namespace mivo
