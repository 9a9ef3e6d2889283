// The simulated audio backend: devices of a Machine deliver 10 ms packets on the backend's clock
// (in real time on the system clock, step by step on a VirtualClock), with drift, jitter, scripted
// events and faults. Tests change the machine while it runs through the controls below.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio/audio.hpp"
#include "platform/audio/sim/sim_machine.hpp"

namespace mivo::audio::sim {

class SimBackend final : public Backend, public std::enable_shared_from_this<SimBackend> {
public:
    SimBackend(Machine machine, Clock& clock);
    static std::shared_ptr<SimBackend> create(Machine machine, Clock& clock) {
        return std::make_shared<SimBackend>(std::move(machine), clock);
    }

    Clock& clock() override { return clock_; }
    AStatus enumerator() override;
    AResult<std::vector<Endpoint>> endpoints(Flow flow) override;
    AResult<Endpoint> default_endpoint(Flow flow, Role role) override;
    std::optional<Endpoint> find_endpoint(std::string_view id, Flow flow) override;
    AResult<std::unique_ptr<AudioClient>> activate(const Endpoint& endpoint) override;
    std::expected<std::unique_ptr<AudioClient>, LoopbackFailure> activate_process_loopback(
        std::uint32_t process_id, LoopbackMode mode, Nanos limit) override;
    AResult<bool> muted(const Endpoint& endpoint) override;
    AResult<std::vector<AudioSession>> sessions(const Endpoint& endpoint) override;
    std::optional<std::string> process_image_name(std::uint32_t process_id) override;
    std::uint32_t own_process_id() override;
    OsVersion& os_version() override { return os_version_; }
    std::optional<std::string> consent_value(ConsentSwitch which) override;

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
        }
        changed_.notify_all();
    }
    // How often an operation was called (all devices).
    std::uint64_t calls(const std::string& op) const;
    // Render streams running on an output now.
    int running_renders(const std::string& id) const;
    // Waits (in real time, at most `limit`) until every running capture stream read on its event
    // (attach_event) is blocked in wait() with nothing due before a time still to come: the
    // threads reading them have taken every packet up to the clock's current time. Gives how many
    // such streams are running (0: nothing to wait for).
    std::size_t settle(std::chrono::milliseconds limit = std::chrono::milliseconds(500));

    // For the clients.
    struct Stream;
    std::mutex& mutex() { return m_; }
    std::condition_variable& changed() { return changed_; }
    // Under the lock: the device's entry (applying the events due by `now`), or null once it is gone
    // from the machine.
    Device* device_locked(Flow flow, const std::string& id, Nanos now);
    std::optional<Error> fault_locked(const std::string& op, const std::string& device);
    void count_locked(const std::string& op) { ++calls_[op]; }
    void delay(const std::string& op);
    ProcessLoopback& process_loopback_locked() { return machine_.process_loopback; }
    std::map<std::string, int>& renders_locked() { return renders_; }
    Nanos started_at() const { return t0_; }
    std::uint64_t generation_locked() { return calls_["#generation"]; }
    void apply_events_locked(Nanos now);

private:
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

    Machine machine_;
    Clock& clock_;
    Nanos t0_;
    mutable std::mutex m_;
    SimOsVersion os_version_{*this};
    std::condition_variable changed_;
    std::size_t next_event_ = 0;
    std::map<std::string, std::uint64_t> calls_;
    std::map<std::string, int> renders_;

public:
    // Running capture streams read on their event, and the clock time each one's reader waits for
    // while it is blocked in wait() (−1 while it is not in wait()).
    std::map<const void*, Nanos>& parked_locked() { return parked_; }

private:
    std::map<const void*, Nanos> parked_;
};

// The backend of MIVO_SIM (or an empty machine when it is not set) on the system clock.
Result<std::shared_ptr<SimBackend>> backend_from_environment();

}  // namespace mivo::audio::sim
