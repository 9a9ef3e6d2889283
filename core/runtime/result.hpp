// Results that carry one plain-English sentence on failure.
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace mivo {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string sentence) {
    return std::unexpected<std::string>(std::move(sentence));
}

}  // namespace mivo
