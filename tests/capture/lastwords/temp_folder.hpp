// A fresh temporary folder per test, removed at the end.
#pragma once
#include <filesystem>
#include <random>
#include <string>

namespace mivo::testing {

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("mivo-lw-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace mivo::testing
