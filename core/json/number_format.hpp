// Number texts of the program's JSON: integers plain, floats as the shortest text that reads back
// as the same value, whole numbers of moderate size with ".0", larger ones with an exponent ("1e21",
// "1.5e-7"; never a "+"). Not-finite values have no number text: the writer puts null instead.
#pragma once
#include <cstdint>
#include <string>

namespace mivo::json {

void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
// Appends the float text of a finite value; returns false (appending nothing) when not finite.
bool append_f64(std::string& out, double v);
bool append_f32(std::string& out, float v);

std::string f64_text(double v);  // "NaN", "inf", "-inf" for values that are not finite
std::string f32_text(float v);

}  // namespace mivo::json
