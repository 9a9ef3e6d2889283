// How each kind of field is read and written. Codec<T> exists for text, flags, integers of every
// width, 64- and 32-bit floats, optional values, lists, free JSON values, named choices (enums with a
// ChoiceNames specialisation) and records (with a RecordInfo specialisation, see record.hpp).
//
// Every codec offers:
//   static std::string_view expected();                                  // for failure texts
//   static bool from_value(const Value&, T&, std::string& error);       // parsed value
//   static bool from_text(TextReader&, T&);                             // text; error in the reader
//   static void write(std::string& out, const T&);
#pragma once
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/failure_text.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace mivo::json {

// Left undefined, so using a type without a specialisation fails to compile. The second parameter
// serves the enable_if specialisations below (integers, floats, enums), which match when their
// condition yields void.
template <class T, class = void>
struct Codec;

// ---- text ----
template <>
struct Codec<std::string> {
    static std::string_view expected() { return "a string"; }
    static bool from_value(const Value& v, std::string& out, std::string& error) {
        // The comma expression sets the text and then yields false, a form the other codecs use
        // too; out stays untouched on this path.
        if (!v.is_string()) return error = invalid_type(found_value(v), expected()), false;
        out = v.get_ref<const std::string&>();
        return true;
    }
    static bool from_text(TextReader& r, std::string& out) {
        if (r.peek_ws() != '"') return r.invalid_type_ahead(expected());
        r.eat();
        return r.string_body(&out);
    }
    static void write(std::string& out, const std::string& v) { append_string(out, v); }
};

// ---- flag ----
template <>
struct Codec<bool> {
    static std::string_view expected() { return "a boolean"; }
    static bool from_value(const Value& v, bool& out, std::string& error) {
        if (!v.is_boolean()) return error = invalid_type(found_value(v), expected()), false;
        out = v.get<bool>();
        return true;
    }
    // One peeked character picks the literal. out is set before the remaining letters are checked,
    // so `tru` fails with out already true; a caller must not rely on out after a false return.
    static bool from_text(TextReader& r, bool& out) {
        int c = r.peek_ws();
        if (c == 't') {
            r.eat();
            out = true;
            return r.literal_rest("rue");
        }
        if (c == 'f') {
            r.eat();
            out = false;
            return r.literal_rest("alse");
        }
        return r.invalid_type_ahead(expected());
    }
    static void write(std::string& out, bool v) { out.append(v ? "true" : "false"); }
};

// ---- integers ----
template <class I>
constexpr std::string_view integer_name() {
    // The name comes from width and sign, not from the C++ type, so two distinct 8-byte signed
    // types both give `i64`.
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static std::string_view expected() { return integer_name<I>(); }
    static bool from_unsigned(std::uint64_t u, I& out, std::string& error) {
        // Compared at 64 bits before narrowing, because the cast alone would drop the high bits:
        // for u8, 300 is above 255 and gives "invalid value: integer `300`, expected u8", where
        // the cast would have stored 44.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            return error = invalid_value(found_unsigned(u), expected()), false;
        out = static_cast<I>(u);
        return true;
    }
    static bool from_signed(std::int64_t i, I& out, std::string& error) {
        if constexpr (std::is_unsigned_v<I>) {
            // A negative must be refused before the cast: -1 would become 18446744073709551615,
            // which for u64 would even pass the range check.
            if (i < 0) return error = invalid_value(found_signed(i), expected()), false;
            return from_unsigned(static_cast<std::uint64_t>(i), out, error);
        } else {
            if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                i > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                return error = invalid_value(found_signed(i), expected()), false;
            out = static_cast<I>(i);
            return true;
        }
    }
    static bool from_value(const Value& v, I& out, std::string& error) {
        // The unsigned test comes first because is_number_integer() is true for unsigned numbers
        // too; read as signed, values above 9223372036854775807 would turn negative. A float is
        // refused even when it is whole: 5.0 gives "invalid type: floating point `5.0`, expected
        // u8" for a u8.
        if (v.is_number_unsigned()) return from_unsigned(v.get<std::uint64_t>(), out, error);
        if (v.is_number_integer()) return from_signed(v.get<std::int64_t>(), out, error);
        return error = invalid_type(found_value(v), expected()), false;
    }
    static bool from_text(TextReader& r, I& out) {
        int c = r.peek_ws();
        if (c != '-' && (c < '0' || c > '9')) return r.invalid_type_ahead(expected());
        Number n;
        if (!r.number(n)) return false;
        std::string error;
        // The range checks are shared with from_value and write their text to a local string,
        // which fail_here() then hands to the reader, where failures of text input are kept.
        bool ok = n.kind == Number::Unsigned ? from_unsigned(n.u, out, error)
                  : n.kind == Number::Signed ? from_signed(n.i, out, error)
                                             : (error = invalid_type(found_float(n.f), expected()), false);
        return ok || r.fail_here(error);
    }
    static void write(std::string& out, I v) {
        if constexpr (std::is_signed_v<I>) append_i64(out, v);
        else append_u64(out, v);
    }
};

// ---- floats ----
template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
    static std::string_view expected() { return sizeof(F) == 4 ? "f32" : "f64"; }
    static bool from_value(const Value& v, F& out, std::string& error) {
        if (!v.is_number()) return error = invalid_type(found_value(v), expected()), false;
        // Integers are accepted as well and pass through double, so whole numbers beyond 2^53 may
        // be rounded.
        out = static_cast<F>(v.get<double>());
        return true;
    }
    static bool from_text(TextReader& r, F& out) {
        int c = r.peek_ws();
        if (c != '-' && (c < '0' || c > '9')) return r.invalid_type_ahead(expected());
        Number n;
        if (!r.number(n)) return false;
        out = n.kind == Number::Unsigned ? static_cast<F>(n.u)
              : n.kind == Number::Signed ? static_cast<F>(n.i)
                                         : static_cast<F>(n.f);
        return true;
    }
    static void write(std::string& out, F v) {
        bool written;
        // Floats of 32 bits have their own appender so that the shortest digits are chosen at
        // their own precision: 0.1f is written as 0.1, while widened to double it would become
        // 0.10000000149011612.
        if constexpr (sizeof(F) == 4) written = append_f32(out, v);
        else written = append_f64(out, static_cast<double>(v));
        // The appenders add nothing for NaN and the infinities, so null takes the number's place
        // and the output stays valid JSON. An optional float reads that null back as absent; the
        // plain float codec accepts numbers only.
        if (!written) out.append("null");
    }
};

// ---- optional ----
template <class T>
struct Codec<std::optional<T>> {
    static std::string_view expected() { return Codec<T>::expected(); }
    static bool from_value(const Value& v, std::optional<T>& out, std::string& error) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        // Read into a local first, so a failed read leaves out as it was. T must be
        // default-constructible for this.
        T inner{};
        if (!Codec<T>::from_value(v, inner, error)) return false;
        out = std::move(inner);
        return true;
    }
    static bool from_text(TextReader& r, std::optional<T>& out) {
        // Null is taken here before T's codec sees it, so even for a T that accepts null itself,
        // such as Value, the result is an empty optional.
        if (r.peek_ws() == 'n') {
            r.eat();
            out.reset();
            return r.literal_rest("ull");
        }
        T inner{};
        if (!Codec<T>::from_text(r, inner)) return false;
        out = std::move(inner);
        return true;
    }
    static void write(std::string& out, const std::optional<T>& v) {
        if (v) Codec<T>::write(out, *v);
        else out.append("null");
    }
};

// ---- list ----
template <class T>
struct Codec<std::vector<T>> {
    static std::string_view expected() { return "a sequence"; }
    static bool from_value(const Value& v, std::vector<T>& out, std::string& error) {
        if (!v.is_array()) return error = invalid_type(found_value(v), expected()), false;
        // Earlier content is dropped once the kind is known to be right; if an element then fails,
        // out holds the ones read before it.
        out.clear();
        out.reserve(v.size());
        for (const auto& e : v) {
            T item{};
            if (!Codec<T>::from_value(e, item, error)) return false;
            out.push_back(std::move(item));
        }
        return true;
    }
    static bool from_text(TextReader& r, std::vector<T>& out) {
        if (r.peek_ws() != '[') return r.invalid_type_ahead(expected());
        if (!r.enter()) return false;
        r.eat();
        out.clear();
        bool first = true;
        for (;;) {
            // A negative step is a failure, 0 means no further element, and otherwise an element
            // is next to be read. `[]` therefore leaves the loop on the first pass with an empty
            // list.
            int step = r.next_element(first);
            if (step < 0) return false;
            if (step == 0) break;
            T item{};
            if (!Codec<T>::from_text(r, item)) return false;
            out.push_back(std::move(item));
        }
        // Balances the enter() made before the opening bracket was consumed, and comes before the
        // closing bracket is handled.
        r.leave();
        return r.end_array();
    }
    static void write(std::string& out, const std::vector<T>& v) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            Codec<T>::write(out, v[i]);
        }
        out.push_back(']');
    }
};

// ---- fixed-length tuple of one kind, written as a JSON array ----
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static std::string expected_text() { return "an array of length " + std::to_string(N); }
    static std::string_view expected() {
        // expected() returns a view, so text built at run time needs storage that outlives the
        // call. The static is built once for each T and N.
        static const std::string text = expected_text();
        return text;
    }
    static bool from_value(const Value& v, std::array<T, N>& out, std::string& error) {
        if (!v.is_array()) return error = invalid_type(found_value(v), expected()), false;
        // The length is checked before any element is stored, so a wrong length leaves out
        // unchanged, while a bad element leaves those before it overwritten.
        if (v.size() != N) return error = invalid_length(v.size(), expected()), false;
        for (std::size_t i = 0; i < N; ++i)
            if (!Codec<T>::from_value(v[i], out[i], error)) return false;
        return true;
    }
    static bool from_text(TextReader& r, std::array<T, N>& out) {
        if (r.peek_ws() != '[') return r.invalid_type_ahead(expected());
        if (!r.enter()) return false;
        r.eat();
        bool first = true;
        // Asks for exactly N elements, then leaves the closing bracket to end_array(). Elements
        // are read straight into out, so a failure can leave it partly overwritten.
        for (std::size_t i = 0; i < N; ++i) {
            int step = r.next_element(first);
            if (step < 0) return false;
            if (step == 0) {
                // The array ended early, and i is the number of elements read: `[1]` with N = 2
                // gives "invalid length 1, expected an array of length 2". The bracket is consumed
                // first, so the failure is raised after it.
                if (r.peek_ws() == ']') r.eat();
                return r.fail_here(invalid_length(i, expected()));
            }
            if (!Codec<T>::from_text(r, out[i])) return false;
        }
        r.leave();
        return r.end_array();
    }
    static void write(std::string& out, const std::array<T, N>& v) {
        out.push_back('[');
        for (std::size_t i = 0; i < N; ++i) {
            if (i) out.push_back(',');
            Codec<T>::write(out, v[i]);
        }
        out.push_back(']');
    }
};

// ---- map from text to a kind, written as a JSON object in key order ----
template <class T>
struct Codec<std::map<std::string, T>> {
    static std::string_view expected() { return "a map"; }
    static bool from_value(const Value& v, std::map<std::string, T>& out, std::string& error) {
        if (!v.is_object()) return error = invalid_type(found_value(v), expected()), false;
        out.clear();
        for (auto it = v.begin(); it != v.end(); ++it) {
            T item{};
            if (!Codec<T>::from_value(it.value(), item, error)) return false;
            out.emplace(it.key(), std::move(item));
        }
        return true;
    }
    static bool from_text(TextReader& r, std::map<std::string, T>& out) {
        if (r.peek_ws() != '{') return r.invalid_type_ahead(expected());
        if (!r.enter()) return false;
        r.eat();
        out.clear();
        bool first = true;
        std::string key;
        for (;;) {
            int step = r.next_key(first, key);
            if (step < 0) return false;
            if (step == 0) break;
            // Checked as soon as the key is known, before its value is read: `{"a":1,"a":2}` fails
            // with "duplicate field `a`". Without this, emplace would silently keep the first
            // value.
            if (out.count(key)) return r.fail_here(duplicate_field(key));
            if (!r.colon()) return false;
            T item{};
            if (!Codec<T>::from_text(r, item)) return false;
            // key is moved from here, so it must not be read again until next_key() has filled it.
            out.emplace(std::move(key), std::move(item));
        }
        r.leave();
        return r.end_object();
    }
    static void write(std::string& out, const std::map<std::string, T>& v) {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, item] : v) {
            if (!first) out.push_back(',');
            first = false;
            append_string(out, k);
            out.push_back(':');
            Codec<T>::write(out, item);
        }
        out.push_back('}');
    }
};

// ---- free JSON value (objects written with their keys in ascending byte order) ----
template <>
struct Codec<Value> {
    static std::string_view expected() { return "any valid JSON value"; }
    static bool from_value(const Value& v, Value& out, std::string&) {
        out = v;
        return true;
    }
    static bool from_text(TextReader& r, Value& out) { return r.value(out); }
    static void write(std::string& out, const Value& v) { append_value(out, v); }
};

// ---- named choices ----
// Specialise for an enum:
//   template <> struct ChoiceNames<Mode> {
//       static constexpr std::string_view name = "Mode";
//       static constexpr std::array<std::pair<Mode, std::string_view>, 2> values{{{Mode::A, "a"}, {Mode::B, "b"}}};
//   };
template <class E>
struct ChoiceNames;

// One ChoiceNames table serves both directions: by_name() goes from name to value and write() from
// value to name. The first matching entry wins in each, so if a value is listed under two names,
// both are read but the first is written.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
    using Names = ChoiceNames<E>;
    static std::string expected_text() { return "enum " + std::string(Names::name); }
    static std::string_view expected() {
        static const std::string text = expected_text();
        return text;
    }
    static bool by_name(std::string_view s, E& out, std::string& error) {
        for (const auto& [value, name] : Names::values)
            if (name == s) {
                out = value;
                return true;
            }
        // No name matched; the comparison is exact, so case counts. The names are copied out of
        // their pairs because unknown_variant() takes a plain array: with names a and b, `c` gives
        // "unknown variant `c`, expected `a` or `b`".
        std::array<std::string_view, Names::values.size()> names{};
        for (std::size_t i = 0; i < names.size(); ++i) names[i] = Names::values[i].second;
        error = unknown_variant(s, names.data(), names.size());
        return false;
    }
    // A choice is a string holding its name, or an object whose one member is keyed by the name and
    // holds null.
    static bool from_value(const Value& v, E& out, std::string& error) {
        if (v.is_string()) return by_name(v.get_ref<const std::string&>(), out, error);
        if (v.is_object()) {
            // This must come before the uses of v.begin(), since an empty object has no first
            // member to look at.
            if (v.size() != 1) return error = invalid_value(found_map(), "map with a single key"), false;
            if (!by_name(v.begin().key(), out, error)) return false;
            // `{"a":null}` is accepted, while `{"a":1}` gives "invalid type: integer `1`, expected
            // unit"; out has already been set by then.
            if (!v.begin().value().is_null())
                return error = invalid_type(found_value(v.begin().value()), "unit"), false;
            return true;
        }
        return error = invalid_type(found_value(v), "string or map"), false;
    }
    static bool from_text(TextReader& r, E& out) {
        int c = r.peek_ws();
        if (c == '{') {
            if (!r.enter()) return false;
            r.eat();
            if (r.peek_ws() != '"') return r.invalid_type_ahead("variant identifier");
            r.eat();
            std::string s;
            if (!r.string_body(&s)) return false;
            std::string error;
            // The name is looked up before the colon is read, so an unknown name is reported ahead
            // of anything malformed after it.
            if (!by_name(s, out, error)) return r.fail_here(error);
            if (!r.colon()) return false;
            if (r.peek_ws() != 'n') return r.invalid_type_ahead("unit");
            r.eat();
            if (!r.literal_rest("ull")) return false;
            r.leave();
            // Only the closing brace may follow the null: in `{"a":null,"b":null}` the comma gives
            // "expected value". A negative peek means the text has ended.
            int close = r.peek_ws();
            if (close == '}') {
                r.eat();
                return true;
            }
            return r.fail_here(close < 0 ? "EOF while parsing an object" : "expected value");
        }
        // Anything that is neither a string nor an object gets this bare sentence here, not the
        // "string or map" one that from_value gives.
        if (c != '"') return r.fail_at_next("expected value");
        r.eat();
        std::string s;
        if (!r.string_body(&s)) return false;
        std::string error;
        return by_name(s, out, error) || r.fail_here(error);
    }
    static void write(std::string& out, E v) {
        for (const auto& [value, name] : Names::values)
            if (value == v) {
                append_string(out, name);
                return;
            }
        // A value that is not in the table, such as a number cast to the enum, has no name to
        // write; null keeps the surrounding JSON well formed.
        out.append("null");
    }
};

}  // namespace mivo::json
