#include "core/json/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace mivo::json {

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

namespace {

// Lays out shortest digits d[0..len) with decimal exponent kk (value = 0.d * 10^kk) the way the
// program's JSON writes floats. `max_plain` is the largest kk written without an exponent
// (16 for doubles, 13 for floats) and `min_plain` the smallest (-5 for doubles, -6 for floats).
void layout(std::string& out, bool negative, const char* d, int len, int kk, int max_plain, int min_plain) {
    if (negative) out.push_back('-');
    int k = kk - len;  // value = digits * 10^k
    if (0 <= k && kk <= max_plain) {
        out.append(d, static_cast<std::size_t>(len));
        out.append(static_cast<std::size_t>(k), '0');
        out.append(".0");
    } else if (0 < kk && kk <= max_plain) {
        out.append(d, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(d + kk, static_cast<std::size_t>(len - kk));
    } else if (min_plain < kk && kk <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(d, static_cast<std::size_t>(len));
    } else {
        out.push_back(d[0]);
        if (len > 1) {
            out.push_back('.');
            out.append(d + 1, static_cast<std::size_t>(len - 1));
        }
        out.push_back('e');
        append_i64(out, kk - 1);
    }
}

template <class F>
bool append_float(std::string& out, F v, int max_plain, int min_plain) {
    if (!std::isfinite(v)) return false;
    bool negative = std::signbit(v);
    if (v == 0) {
        out.append(negative ? "-0.0" : "0.0");
        return true;
    }
    // Shortest round-trip digits in scientific form, e.g. "1.2345e+33" or "5e-07".
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, negative ? -v : v, std::chars_format::scientific);
    char digits[32];
    int len = 0;
    const char* p = buf;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[len++] = *p;
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
    while (len > 1 && digits[len - 1] == '0') --len;
    layout(out, negative, digits, len, exp10 + 1, max_plain, min_plain);
    return true;
}

template <class F>
std::string float_text(F v, bool (*app)(std::string&, F)) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s;
    app(s, v);
    return s;
}

}  // namespace

bool append_f64(std::string& out, double v) { return append_float(out, v, 16, -5); }
bool append_f32(std::string& out, float v) { return append_float(out, v, 13, -6); }

std::string f64_text(double v) { return float_text<double>(v, append_f64); }
std::string f32_text(float v) { return float_text<float>(v, append_f32); }

}  // namespace mivo::json
