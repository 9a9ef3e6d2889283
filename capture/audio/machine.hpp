// What the machine a recording ran on is: the operating system's build and version line, and the
// active output devices with their default marks. None of these fail towards their callers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio/audio.hpp"

namespace mivo::capture::audio {

// A version value, trimmed; absent when missing, too long or empty after trimming.
std::optional<std::string> read_current_version_value(mivo::audio::OsVersion& os, std::string_view name);
// "CurrentBuild" as a plain decimal u32 (an optional leading "+").
std::optional<std::uint32_t> windows_build(mivo::audio::OsVersion& os);
// "Windows 11 23H2 (22631.4317)"; empty without a build number.
std::string windows_version_text(mivo::audio::OsVersion& os);
// "Speakers [default] · Headset [calls]", at most 400 characters and "…".
std::string list_output_devices(mivo::audio::Backend& be);
// The same on the thread "mivo-outputs", or "" when it is not ready within 1 s.
std::string list_outputs_with_timeout(std::shared_ptr<mivo::audio::Backend> be);
// Cuts a text to its first `limit` characters followed by "…" when it is longer.
std::string cut_to_chars(std::string text, std::size_t limit);

}  // namespace mivo::capture::audio
