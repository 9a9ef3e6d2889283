// Reading the files of a recording for an upload: sizes, byte ranges and whole files, each
// failure worded "no audio at {}: {}" (the file does not exist) or "cannot read {}: {}".
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/runtime/result.hpp"

namespace mivo::service {

// The text of a failed file step: "no audio at {}: {}" for a missing file, else
// "cannot read {}: {}".
std::string file_failure(const std::string& path, const std::error_code& ec);
// "cannot read {}: early eof": a file that ends before the bytes asked for.
std::string early_eof(const std::string& path);

// The file's size in bytes.
Result<std::uint64_t> file_size_of(const std::string& path);

// Exactly `length` bytes from `offset`. The range is checked against the file's real size before
// any memory is taken, so a range from the service can never make a buffer larger than the file.
Result<std::string> read_piece_file(const std::string& path, std::uint64_t offset, std::uint64_t length);

// The same checks as read_piece_file without reading: the range lies inside the file now. Used
// before a range is streamed straight from the file.
Status check_piece_range(const std::string& path, std::uint64_t offset, std::uint64_t length);

// Every byte of the file; the error of the first failing step on failure.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace mivo::service
