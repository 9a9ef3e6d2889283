// POSIX threads: the standard thread has no stack size setting.
#include "app/big_stack_thread.hpp"

#include <pthread.h>

#include <cstring>

#include "core/runtime/named_thread.hpp"

namespace mivo::app {
namespace {

// Starts a POSIX thread with the requested stack size, handing it a name and a function through a
// Job that lives on the caller's stack, and joins it before returning.
struct Job {
    std::string name;
    std::function<void()> fn;
};

void* trampoline(void* p) {
    auto* job = static_cast<Job*>(p);
    name_current_thread(job->name);
    job->fn();
    return nullptr;
}

}  // namespace

Status run_on_big_stack(std::size_t stack_bytes, std::string name, std::function<void()> fn) {
    // Whole MiB, rounded down: 8388608 >> 20 is 8, which reads "8MiB".
    std::string size_text = std::to_string(stack_bytes >> 20) + "MiB";
    Job job{std::move(name), std::move(fn)};
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return fail("unable to create thread with " + size_text + " stack: " + std::strerror(rc));
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    // A refused stack size skips the creation, and its code is reported by the same message below.
    if (rc == 0) rc = pthread_create(&thread, &attr, &trampoline, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail("unable to create thread with " + size_text + " stack: " + std::strerror(rc));
    // The thread reads job from this stack frame, so returning before it ends would leave it a
    // dangling pointer.
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace mivo::app
