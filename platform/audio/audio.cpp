/*
 * Supplies the backend that stands in when no audio layer was chosen, so callers always have an
 * object to ask and get an ordinary error back. Device calls share one failure, and lookups that
 * cannot carry an error answer with nothing.
 */
#include "platform/audio/audio.hpp"

namespace mivo::audio {

namespace {

// What a part built without an audio layer asks: every device call fails, the machine describes nothing.
class NoBackend final : public Backend {
public:
    Clock& clock() override { return system_clock(); }
    AStatus reachable() override { return none(); }
    AResult<std::vector<Endpoint>> endpoints(Flow) override { return none(); }
    AResult<Endpoint> default_endpoint(Flow, Role) override { return none(); }
    std::optional<Endpoint> find_endpoint(std::string_view, Flow) override { return std::nullopt; }
    AResult<MixFormat> capture_format(const Endpoint&) override { return none(); }
    AResult<std::unique_ptr<CaptureStream>> open_capture(const Endpoint&, const MixFormat&, Nanos) override { return none(); }
    AResult<std::unique_ptr<CaptureStream>> open_process_loopback(std::uint32_t, LoopbackMode, Nanos) override {
        return none();
    }
    // An error and not a null hold, since null would mean that the loopback delivers without help.
    AResult<std::unique_ptr<OutputHold>> hold_output(const Endpoint&) override { return none(); }
    AResult<bool> muted(const Endpoint&) override { return none(); }
    AResult<std::vector<AudioSession>> sessions(const Endpoint&) override { return none(); }
    std::optional<std::string> process_program_name(std::uint32_t) override { return std::nullopt; }
    std::uint32_t own_process_id() override { return 0; }
    OsVersion& os_version() override { return no_os_version(); }
    std::optional<std::string> mic_switch_setting(ConsentSwitch) override { return std::nullopt; }

private:
    // The bare std::unexpected converts to a result of any value type, so one helper serves every
    // failing call.
    static std::unexpected<Error> none() { return fail_with(Error::Kind::unreachable, "no audio layer was chosen"); }
};

}  // namespace

OsVersion& no_os_version() {
    class None final : public OsVersion {
    public:
        std::optional<std::string> version_value(std::string_view) override { return std::nullopt; }
        std::optional<std::uint32_t> version_number(std::string_view) override { return std::nullopt; }
    };
    // One stateless object serves all callers, and the reference stays valid after the backend is
    // gone.
    static None none;
    return none;
}

std::shared_ptr<Backend> no_backend() { return std::make_shared<NoBackend>(); }

}  // namespace mivo::audio
