// Writing a buffer whole to an open file, and making a folder's entries durable.
#pragma once
#include <filesystem>
#include <string_view>

namespace mivo {

// What write_whole answers when the system took none of the bytes of a write (and gave no error).
inline constexpr int kWroteNothing = -1;

// Every byte of `bytes` to `fd`, a write at a time, past interruptions: 0 when all were written, the
// errno of the write that failed, or kWroteNothing. A failure may leave a prefix written.
int write_whole(int fd, std::string_view bytes);

// fsync of the folder itself, so that a rename or a new file in it survives a power cut. Best effort:
// a folder that cannot be opened is left as it is.
void sync_folder(const std::filesystem::path& folder);

}  // namespace mivo
