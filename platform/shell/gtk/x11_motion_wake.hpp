// Tells when the pointer next moves anywhere on the X screen, so that a watch of the pointer can
// sleep while it rests instead of asking the server twenty times a second.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mivo::shell::x11 {

// On a connection and a thread of its own: the raw motion events of XInput 2 on the root window,
// which the server sends whichever window the pointer is over. They are asked for only while a poke
// waits and given up at the first one, so a pointer that moves while no one waits costs nothing.
// A warp (a program setting the pointer's place) is not a device's motion and is not told.
// Any thread may call.
class MotionWake {
public:
    explicit MotionWake(std::string display) : display_(std::move(display)) {}
    ~MotionWake() { close(); }
    MotionWake(const MotionWake&) = delete;
    MotionWake& operator=(const MotionWake&) = delete;

    // Calls `poke` once, on the wake's thread, at the next motion (or when the connection breaks),
    // replacing a poke not yet called. False where the server has no XInput 2, the connection
    // could not be had, or the wake was closed: then nothing will call it.
    bool arm(std::function<void()> poke);
    // Calls a waiting poke now, on the calling thread: something else moved (a window).
    void fire();
    // Ends the thread and the connection; later arms answer false.
    void close();

private:
    void run();
    std::mutex lock_;
    std::condition_variable ready_;
    std::string display_;
    std::function<void()> poke_;
    enum class State { unstarted, starting, running, unusable } state_ = State::unstarted;
    bool stop_ = false;
    int wake_fd_ = -1;  // an eventfd: tells the thread that the poke or stop_ changed
    std::thread thread_;
};

}  // namespace mivo::shell::x11
