// Float-to-integer conversion that never overflows: NaN gives 0, values beyond the integer type's
// range (infinities included) give its nearest limit, and fractions are cut toward zero.
#pragma once
#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>

namespace mivo {

template <class Int, class Float>
    requires std::integral<Int> && (!std::same_as<Int, bool>) && std::floating_point<Float>
constexpr Int saturating_cast(Float v) {
    using L = std::numeric_limits<Int>;
    if (v != v) return 0;  // NaN
    // 2^digits is one past the largest value and exact in every floating type; comparing
    // against it (rather than against max() converted, which may round up) keeps the cast defined.
    Float past_max = 1;
    for (int i = 0; i < L::digits; ++i) past_max *= 2;
    if (v >= past_max) return L::max();
    if constexpr (std::is_signed_v<Int>) {
        if (v < -past_max) return L::min();  // -2^digits is min() itself, so v == -past_max converts
    } else {
        if (v <= -1) return 0;
    }
    return static_cast<Int>(v);
}

}  // namespace mivo
