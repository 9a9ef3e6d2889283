// Included ahead of every C++ file where the compiler is GCC 12 (CMakeLists.txt). GCC 12's optimiser
// reports warnings inside libstdc++'s own code once that code is inlined at -O2 and above, for code
// that is sound: -Wrestrict in the string code for `"text" + a_string` ("accessing
// 9223372036854775810 or more bytes ... may overlap"; GCC bug 105329) and -Wstringop-overflow in
// std::copy under a vector's insert or push_back ("writing 1 or more bytes into a region of size 0";
// GCC bug 107852), both fixed in GCC 13. GCC weighs a warning against the diagnostic pragmas in
// force at each place of its inlining chain, the library's place first, so the two are set aside
// here for the library's string and vector headers alone: they keep their force in the program's
// own code (a memcpy of ours that overlaps still warns).
#pragma once
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include <string>
#include <vector>
#pragma GCC diagnostic pop
