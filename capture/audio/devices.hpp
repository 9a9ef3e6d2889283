// The device operations the halves, the meters and the pages share: the enumerator, the active
// endpoints of a flow with their names, the default endpoint, finding and picking a device, the
// device lists of `list_devices` (read on their own thread, at most 2 s), and a short listening
// test of a microphone.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/audio/mic_privacy.hpp"
#include "platform/audio/audio.hpp"
#include "core/records/device_lists.hpp"
#include "core/runtime/result.hpp"

namespace mivo::capture::audio {

// Whether a device's format can be opened at all: 1 to 256 channels at 1 to 768 000 Hz. A device
// that reports anything else (0, or a garbage value such as 4294967295 Hz) is refused when it
// opens, before any buffer is sized from its format.
inline constexpr std::uint32_t kMaxDeviceRate = 768'000;
inline constexpr std::uint16_t kMaxDeviceChannels = 256;
inline bool format_in_range(const mivo::audio::MixFormat& f) {
    return f.channels >= 1 && f.channels <= kMaxDeviceChannels && f.rate >= 1 && f.rate <= kMaxDeviceRate;
}

mivo::audio::AStatus open_device_enumerator(mivo::audio::Backend& be);

// The active endpoints of a flow as {uid, name}, sorted by name case-insensitively (stable).
Result<std::vector<records::Device>> list_endpoints(mivo::audio::Backend& be, mivo::audio::Flow flow);

// Lower-cases a name by the Unicode mapping (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic).
std::string lower_name(std::string_view s);
// Sorts device entries by lower_name, stable.
void sort_by_name(std::vector<records::Device>& list);

// The friendly name, or the id when there is none.
std::string device_display_name(const mivo::audio::Endpoint& e);
std::optional<std::string> default_device_id(mivo::audio::Backend& be, mivo::audio::Flow flow);
std::optional<mivo::audio::Endpoint> find_active_device(mivo::audio::Backend& be, const std::string& uid, mivo::audio::Flow flow);

struct PickedDevice {
    mivo::audio::Endpoint device;
    std::string name;
    std::string uid;
    bool fell_back = false;
};
mivo::audio::AResult<PickedDevice> pick_device(mivo::audio::Backend& be, const std::optional<std::string>& uid, mivo::audio::Flow flow);

// The body of `list_devices`.
Result<records::DeviceLists> list_devices_body(std::shared_ptr<mivo::audio::Backend> be);
// The device reader itself (what the "mivo-devices" thread runs).
Result<records::DeviceLists> read_device_lists(mivo::audio::Backend& be);

struct ListenResult {
    bool found = false;
    bool muted = false;
    bool started = false;
    bool heard = false;
    std::optional<MicPrivacy> privacy;
    friend bool operator==(const ListenResult&, const ListenResult&) = default;
};
ListenResult try_listen_mic(mivo::audio::Backend& be, std::chrono::milliseconds ms, const std::optional<std::string>& uid);

}  // namespace mivo::capture::audio
