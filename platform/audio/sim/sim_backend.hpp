// The simulated audio backend: devices of a Machine deliver 10 ms packets on the backend's clock
// (in real time on the system clock, step by step on a VirtualClock), with drift, jitter, scripted
// events and faults. Each started capture has a thread of its own ("mivo-sim-audio") that sleeps on
// the clock until its next packet is due and pushes it into the capture's sink. Tests change the
// machine while it runs through the controls below.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio/audio.hpp"
#include "platform/audio/sim/sim_machine.hpp"

namespace mivo::audio::sim {

class SimCapture;
class SimHold;

class SimBackend final : public Backend, public std::enable_shared_from_this<SimBackend> {
public:
    SimBackend(Machine machine, Clock& clock);
    static std::shared_ptr<SimBackend> create(Machine machine, Clock& clock) {
        return std::make_shared<SimBackend>(std::move(machine), clock);
    }

    Clock& clock() override { return clock_; }
    AStatus reachable() override;
    AResult<std::vector<Endpoint>> endpoints(Flow flow) override;
    AResult<Endpoint> default_endpoint(Flow flow, Role role) override;
    std::optional<Endpoint> find_endpoint(std::string_view id, Flow flow) override;
    AResult<MixFormat> capture_format(const Endpoint& endpoint) override;
    AResult<std::unique_ptr<CaptureStream>> open_capture(const Endpoint& endpoint, const MixFormat& format,
                                                         Nanos buffer) override;
    AResult<std::unique_ptr<CaptureStream>> open_process_loopback(std::uint32_t process_id, LoopbackMode mode,
                                                                  Nanos limit) override;
    AResult<std::unique_ptr<OutputHold>> hold_output(const Endpoint& output) override;
    // News of the controls remove_device, return_device and set_default (not of scripted events).
    std::unique_ptr<DeviceWatch> watch_devices(std::function<void()> changed) override;
    AResult<bool> muted(const Endpoint& endpoint) override;
    AResult<std::vector<AudioSession>> sessions(const Endpoint& endpoint) override;
    std::optional<std::string> process_program_name(std::uint32_t process_id) override;
    std::uint32_t own_process_id() override;
    OsVersion& os_version() override { return os_version_; }
    std::optional<std::string> mic_switch_setting(ConsentSwitch which) override;
    // Told of every change the controls below make; a machine with scripted events cannot tell of
    // those (they fall due on the clock, seen only when asked), and answers false.
    bool watch_changes(std::function<void()> changed) override;

    // --- Controls for tests (any thread) ---
    void remove_device(const std::string& id);
    void return_device(const std::string& id);
    void set_mode(const std::string& id, Mode mode);
    void set_stamps(const std::string& id, Stamps stamps);
    void set_default(Flow flow, std::optional<std::string> id);
    void add_fault(Fault fault);
    void set_delay(const std::string& op, Nanos d);
    void set_process_signal(Signal s);
    // Changes the machine under the lock (for anything the controls above do not cover).
    template <class F>
    void edit(F&& f) {
        {
            std::lock_guard g(m_);
            f(machine_);
            machine_changed_locked();
        }
        changed_.notify_all();
    }
    // How often an operation was called (all devices); "packet" counts the packets delivered.
    std::uint64_t calls(const std::string& op) const;
    // Holds (hold_output) on an output now.
    int running_renders(const std::string& id) const;
    // Waits (in real time, at most `limit`) until the thread of every running capture sleeps until
    // a time still to come: every packet up to the clock's current time has been pushed into its
    // sink. Gives how many captures are running (0: nothing to wait for).
    std::size_t settle(std::chrono::milliseconds limit = std::chrono::milliseconds(500));

private:
    friend class SimCapture;
    friend class SimHold;

    // The machine's version key ("version_values", "version_numbers"), read under the backend's lock.
    class SimOsVersion final : public OsVersion {
    public:
        explicit SimOsVersion(SimBackend& backend) : backend_(backend) {}
        std::optional<std::string> version_value(std::string_view name) override;
        std::optional<std::uint32_t> version_number(std::string_view name) override;

    private:
        SimBackend& backend_;
    };

    Endpoint endpoint_of(const Device& d, Flow flow) const;
    // Under the lock: the device's entry (applying the events due by `now`), or null once it is
    // gone from the machine.
    Device* device_locked(Flow flow, const std::string& id, Nanos now);
    // Under the lock: counts the call and gives the scripted failure of `op` on `device`, if any.
    std::optional<Error> call_locked(const std::string& op, const std::string& device);
    // Sleeps for the time the machine makes `op` take (not under the lock).
    void delay(const std::string& op);
    void apply_events_locked(Nanos now);
    // Under the lock, after any change: every sleeping capture looks at the machine again.
    void machine_changed_locked();
    // Calls the device watches (not under the lock).
    void tell_device_news();

    Machine machine_;
    Clock& clock_;
    Nanos t0_;
    mutable std::mutex m_;
    SimOsVersion os_version_{*this};
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;  // raised by every control, so that sleeping captures look again
    std::size_t next_event_ = 0;
    std::map<std::string, std::uint64_t> calls_;
    std::map<std::string, int> renders_;
    // Running captures and the clock time each one's thread sleeps until (−1 while it is awake).
    std::map<const SimCapture*, Nanos> parked_;
    std::mutex news_m_;  // the device watches; never taken with m_ held
    std::map<std::uint64_t, std::function<void()>> listeners_;
    std::uint64_t last_listener_ = 0;
    std::function<void()> watcher_;
};

// The backend of MIVO_SIM (or an empty machine when it is not set) on the system clock.
Result<std::shared_ptr<SimBackend>> backend_from_environment();

}  // namespace mivo::audio::sim
