// Reading and writing records and other values: the entry points.
// See record_codec.hpp for how a record is declared.
#pragma once
#include <string>
#include <string_view>

#include "core/json/record_codec.hpp"
#include "core/runtime/result.hpp"

namespace mivo::json {

// ---- entry points ----

// Largest text any reader accepts.
inline constexpr std::size_t kMaxTextBytes = 64u << 20;

template <class T>
Result<T> read_value(const Value& v) {
    T out{};
    std::string error;
    if (!Codec<T>::from_value(v, out, error)) return fail(std::move(error));
    return out;
}

template <class T>
Result<T> read_text(std::string_view text) {
    if (text.size() > kMaxTextBytes)
        return fail("text of " + std::to_string(text.size()) + " bytes is over the limit of " +
                    std::to_string(kMaxTextBytes) + " bytes at line 1 column 0");
    TextReader r(text);
    T out{};
    if (!Codec<T>::from_text(r, out) || !r.end_document()) return fail(r.error());
    return out;
}

template <class T>
void append(std::string& out, const T& v) {
    Codec<T>::write(out, v);
}

template <class T>
std::string write(const T& v) {
    std::string out;
    out.reserve(128);
    Codec<T>::write(out, v);
    return out;
}

}  // namespace mivo::json
