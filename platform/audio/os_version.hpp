// The operating system's version key, as the recording's machine description reads it: text values
// ("CurrentBuild", "DisplayVersion", "ReleaseId") and the number value "UBR". It is kept apart from
// the audio devices; the audio layer hands the one of its machine (`Backend::os_version`).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mivo::audio {

class OsVersion {
public:
    virtual ~OsVersion() = default;
    // A text value of the version key; none when there is none (at most 63 characters).
    virtual std::optional<std::string> version_value(std::string_view name) = 0;
    // A number value of the version key; none when there is none.
    virtual std::optional<std::uint32_t> version_number(std::string_view name) = 0;
};

// A machine without the version key (Linux, and while no audio layer was chosen): every value is none.
OsVersion& no_os_version();

}  // namespace mivo::audio
