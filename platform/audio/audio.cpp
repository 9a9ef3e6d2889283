#include "platform/audio/audio.hpp"

#include <cstdio>
#include <mutex>

namespace mivo::audio {

std::string message_for_code(std::uint32_t code) {
    switch (code) {
        case codes::kFail: return "Unspecified error";
        case codes::kPointer: return "Invalid pointer";
        case codes::kNoInterface: return "No such interface supported";
        case codes::kAccessDenied: return "Access is denied.";
        case codes::kNotFound: return "Element not found.";
        case codes::kNotSupported: return "The request is not supported.";
        case codes::kTimeout: return "This operation returned because the timeout period expired.";
        case codes::kOutOfMemory: return "Not enough memory resources are available to complete this operation.";
        case codes::kInvalidArg: return "The parameter is incorrect.";
        case codes::kDeviceInvalidated: return "The audio endpoint device has been unplugged, or reconfigured.";
        case codes::kNotInitialized: return "The audio stream has not been successfully initialized.";
        case codes::kAlreadyInitialized: return "The audio stream has already been initialized.";
        case codes::kUnsupportedFormat: return "The requested sharing mode or format is not supported.";
        case codes::kServiceNotRunning: return "The audio service is not running.";
        case codes::kWrongEndpointType: return "The endpoint does not support this operation.";
        default: return {};
    }
}

std::string code_text(std::uint32_t code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
    return buf;
}

std::string error_text(const Error& e) {
    if (e.message.empty()) return code_text(e.code);
    return e.message + " (" + code_text(e.code) + ")";
}

namespace {

// What answers while no backend was chosen: every device call fails, the machine describes nothing.
class NoBackend final : public Backend {
public:
    Clock& clock() override { return system_clock(); }
    AStatus enumerator() override { return none(); }
    AResult<std::vector<Endpoint>> endpoints(Flow) override { return none(); }
    AResult<Endpoint> default_endpoint(Flow, Role) override { return none(); }
    std::optional<Endpoint> find_endpoint(std::string_view, Flow) override { return std::nullopt; }
    AResult<std::unique_ptr<AudioClient>> activate(const Endpoint&) override { return none(); }
    std::expected<std::unique_ptr<AudioClient>, LoopbackFailure> activate_process_loopback(std::uint32_t, LoopbackMode,
                                                                                           Nanos) override {
        return std::unexpected(LoopbackFailure{LoopbackFailure::Stage::call_failed, none().error()});
    }
    AResult<bool> muted(const Endpoint&) override { return none(); }
    AResult<std::vector<AudioSession>> sessions(const Endpoint&) override { return none(); }
    std::optional<std::string> process_image_name(std::uint32_t) override { return std::nullopt; }
    std::uint32_t own_process_id() override { return 0; }
    OsVersion& os_version() override { return no_os_version(); }
    std::optional<std::string> consent_value(ConsentSwitch) override { return std::nullopt; }

private:
    static std::unexpected<Error> none() { return fail_code(codes::kServiceNotRunning, "no audio layer was chosen"); }
};

std::mutex g_mutex;
std::shared_ptr<Backend> g_backend;

}  // namespace

OsVersion& no_os_version() {
    class None final : public OsVersion {
    public:
        std::optional<std::string> version_value(std::string_view) override { return std::nullopt; }
        std::optional<std::uint32_t> version_number(std::string_view) override { return std::nullopt; }
    };
    static None none;
    return none;
}

std::shared_ptr<Backend> installed_backend() {
    std::lock_guard g(g_mutex);
    if (!g_backend) g_backend = std::make_shared<NoBackend>();
    return g_backend;
}

Backend& backend() {
    // The installed backend lives as long as the process or until the next install; callers that
    // may outlive an install hold installed_backend() instead.
    return *installed_backend();
}

void install_backend(std::shared_ptr<Backend> b) {
    std::lock_guard g(g_mutex);
    g_backend = std::move(b);
}

}  // namespace mivo::audio
