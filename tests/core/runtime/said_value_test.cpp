#include <gtest/gtest.h>

#include <string>

#include "core/runtime/said_value.hpp"

namespace mivo {
namespace {

// Whatever a person put in a variable, the line that names it stays one readable line.
TEST(SaidValue, QuotedEscapedAndCut) {
    const std::string sixty(60, 'a');
    struct Row {
        std::string value, said;
    } rows[] = {
        {"qt", "\"qt\""},
        {"", "\"\""},
        {" browser", "\" browser\""},
        {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
        {"two\nlines\tand\x1b[31mred\x7f", "\"two\\nlines\\tand\\x1b[31mred\\x7f\""},
        {"Ελληνικά", "\"Ελληνικά\""},
        {"bad\xff\xc3(utf-8", "\"bad\\xff\\xc3(utf-8\""},
        {sixty, "\"" + sixty + "\""},
        {sixty + "b", "\"" + sixty + "…\""},
        // Never cut inside a character: "é" is two bytes, and only one fits.
        {std::string(59, 'a') + "é", "\"" + std::string(59, 'a') + "…\""},
    };
    for (const auto& r : rows) EXPECT_EQ(said_value(r.value), r.said) << r.value;
}

}  // namespace
}  // namespace mivo
