// Fuzzes the strict JSON text reader: free values and a record with every field kind.
// Checks, besides "no crash": every failure names its place, everything accepted is also accepted by
// an independent parser, and what is accepted writes and reads back to the same text.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record_codec.hpp"

namespace fz {

struct Inner {
    std::string s;
    std::optional<double> f;
};
inline const auto& record_info(const Inner*) {
    using namespace mivo::json;
    static const auto info = record<Inner>("Inner", field("s", &Inner::s), field("f", &Inner::f));
    return info;
}

struct All {
    std::string text;
    bool flag = false;
    std::uint8_t u8 = 0;
    std::int32_t i32 = 0;
    std::uint64_t u64 = 0;
    double f64 = 0;
    float f32 = 0;
    std::optional<std::string> maybe;
    std::vector<Inner> list;
    std::map<std::string, float> levels;
    std::array<double, 2> pair{};
    mivo::json::Value free;
};
inline const auto& record_info(const All*) {
    using namespace mivo::json;
    static const auto info = record<All>(
        "All", field("text", &All::text).or_default(""), field("flag", &All::flag).or_default(false),
        field("u8", &All::u8).or_default(0), field("i32", &All::i32).or_default(0),
        field("u64", &All::u64).or_default(0), field("f64", &All::f64).or_default(0),
        field("f32", &All::f32).or_default(0), field("maybe", &All::maybe), field("list", &All::list).or_default({}),
        field("levels", &All::levels).or_default({}), field("pair", &All::pair).or_default({}),
        field("free", &All::free).or_default(nullptr));
    return info;
}

}  // namespace fz

namespace {

bool has_place(const std::string& error) {
    auto at = error.rfind(" at line ");
    return at != std::string::npos && error.find(" column ", at) != std::string::npos;
}

// Whether every 32-bit float of the record holds a finite value.
bool floats_in_range(const fz::All& all) {
    if (!std::isfinite(all.f32)) return false;
    for (const auto& [key, level] : all.levels)
        if (!std::isfinite(level)) return false;
    return true;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mivo::json;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    Value v;
    std::string error;
    if (parse_value_text(text, v, error)) {
        check(nlohmann::json::accept(text));
        std::string written = write_value(v);
        Value again;
        check(parse_value_text(written, again, error));
        check(write_value(again) == written);
    } else {
        check(has_place(error));
    }

    TextReader r(text);
    fz::All all;
    if (Codec<fz::All>::from_text(r, all) && r.end_document()) {
        std::string written;
        Codec<fz::All>::write(written, all);
        // A number beyond a 32-bit float's range reads as infinity, which every writer of the
        // program writes as null; such a record cannot be read back, so it only has to say null.
        if (!floats_in_range(all)) {
            check(written.find(":null") != std::string::npos);
            return 0;
        }
        TextReader r2(written);
        fz::All again;
        check(Codec<fz::All>::from_text(r2, again) && r2.end_document());
        std::string rewritten;
        Codec<fz::All>::write(rewritten, again);
        check(rewritten == written);
    } else {
        check(has_place(r.error()));
    }
    return 0;
}
