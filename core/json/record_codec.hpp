// Record declarations and their codec (no dependence on the result type, so every compiler can
// build it). Entry points returning results are in record.hpp.
//
// Records: a struct plus one declaration of its fields drives reading (from a parsed value and from
// text), writing, key order, the array form, defaults, absent-versus-null and left-out keys.
//
// Declare next to the struct, in the struct's namespace (found by argument-dependent lookup):
//
//   struct StartDay { std::string meeting_id; std::optional<std::uint64_t> limit_sec; bool keep = false; };
//   inline const auto& record_info(const StartDay*) {
//       using namespace mivo::json;
//       static const auto info = record<StartDay>("StartDay",
//           field("meetingId", &StartDay::meeting_id),
//           field("limitSec", &StartDay::limit_sec).skip_if_absent(),
//           field("keep", &StartDay::keep).or_default(false));
//       return info;
//   }
//
// A key may also name a member of a member, where a record keeps a group of values together that
// its JSON lays out flat: field("micUid", &Choice::mic, &HalfChoice::uid).
//
// Reading follows the record rules: unknown keys are passed over, null only for optional fields,
// missing optional -> absent, missing with default -> default, else "missing field `key`"; the first
// failing member ends the reading; duplicates fail when read from text; the array form takes the
// fields in order.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json/codec.hpp"

namespace mivo::json {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The value a key names: `member` of the record, or (H other than R) `member` of the record's
// `outer` member.
template <class R, class M, class H = R>
struct Field {
    using Record = R;
    using Member = M;
    std::string_view key;
    M H::*member;
    H R::*outer = nullptr;
    bool has_default = false;
    M default_value{};
    bool (*skip)(const R&) = nullptr;  // leaves the key out of the written record when true

    Field or_default(M v) const {
        Field f = *this;
        f.has_default = true;
        f.default_value = std::move(v);
        return f;
    }
    // Leaves the key out while an optional value is absent.
    Field skip_if_absent() const
        requires is_optional<M>::value
    {
        Field f = *this;
        f.skip_absent_ = true;
        return f;
    }
    // Leaves the key out while a flag is false.
    Field skip_if_false() const
        requires std::is_same_v<M, bool>
    {
        Field f = *this;
        f.skip_false_ = true;
        return f;
    }
    // Leaves the key out whenever `pred(record)` says so.
    Field skip_if(bool (*pred)(const R&)) const {
        Field f = *this;
        f.skip = pred;
        return f;
    }

    M& of(R& r) const {
        if constexpr (std::is_same_v<H, R>) return r.*member;
        else return (r.*outer).*member;
    }
    const M& of(const R& r) const {
        if constexpr (std::is_same_v<H, R>) return r.*member;
        else return (r.*outer).*member;
    }

    bool skipped(const R& r) const {
        if (skip && skip(r)) return true;
        if constexpr (is_optional<M>::value) {
            if (skip_absent_ && !of(r).has_value()) return true;
        }
        if constexpr (std::is_same_v<M, bool>) {
            if (skip_false_ && !of(r)) return true;
        }
        return false;
    }

    bool skip_absent_ = false;
    bool skip_false_ = false;
};

template <class R, class M>
Field<R, M> field(std::string_view key, M R::*member) {
    return Field<R, M>{key, member};
}

template <class R, class H, class M>
    requires(!std::is_same_v<H, R>)
Field<R, M, H> field(std::string_view key, H R::*outer, M H::*member) {
    return Field<R, M, H>{key, member, outer};
}

template <class R, class... Fs>
struct RecordDecl {
    std::string_view name;
    std::string expected;  // "struct Name"
    std::string length_expected;  // "struct Name with N elements"
    std::tuple<Fs...> fields;
    static constexpr std::size_t size = sizeof...(Fs);
};

template <class R, class... Fs>
RecordDecl<R, Fs...> record(std::string_view name, Fs... fields) {
    return RecordDecl<R, Fs...>{name, "struct " + std::string(name),
                                "struct " + std::string(name) + " with " + std::to_string(sizeof...(Fs)) +
                                    (sizeof...(Fs) == 1 ? " element" : " elements"),
                                std::tuple<Fs...>(std::move(fields)...)};
}

template <class R>
concept Record = requires { record_info(static_cast<const R*>(nullptr)); };

namespace detail {

template <class Tuple, class F, std::size_t... I>
void each(const Tuple& t, F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class F>
void each(const Tuple& t, F&& f) {
    each(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Settles a field whose key did not occur. Returns false with `error` set when it is required.
template <class R, class M, class H>
bool settle(const Field<R, M, H>& f, R& out, std::string& error) {
    if (f.has_default) {
        f.of(out) = f.default_value;
        return true;
    }
    if constexpr (is_optional<M>::value) {
        f.of(out).reset();
        return true;
    }
    error = missing_field(f.key);
    return false;
}

}  // namespace detail

template <Record R>
struct Codec<R> {
    static const auto& info() { return record_info(static_cast<const R*>(nullptr)); }
    static std::string_view expected() { return info().expected; }

    static bool from_value(const Value& v, R& out, std::string& error) {
        const auto& decl = info();
        constexpr std::size_t n = std::decay_t<decltype(decl)>::size;
        if (v.is_object()) {
            std::array<bool, n> seen{};
            // Members in ascending byte order of their keys (the object keeps them so).
            for (auto it = v.begin(); it != v.end(); ++it) {
                const std::string& key = it.key();
                bool ok = true;
                detail::each(decl.fields, [&](auto index, const auto& f) {
                    if (!ok || seen[index] || f.key != key) return;
                    seen[index] = true;
                    using M = typename std::decay_t<decltype(f)>::Member;
                    ok = Codec<M>::from_value(it.value(), f.of(out), error);
                });
                if (!ok) return false;
            }
            bool ok = true;
            detail::each(decl.fields, [&](auto index, const auto& f) {
                if (ok && !seen[index]) ok = detail::settle(f, out, error);
            });
            return ok;
        }
        if (v.is_array()) {
            bool ok = true;
            detail::each(decl.fields, [&](auto index, const auto& f) {
                if (!ok) return;
                using M = typename std::decay_t<decltype(f)>::Member;
                if (index < v.size()) {
                    ok = Codec<M>::from_value(v[index], f.of(out), error);
                } else if (f.has_default) {
                    f.of(out) = f.default_value;
                } else {
                    error = invalid_length(index, decl.length_expected);
                    ok = false;
                }
            });
            if (!ok) return false;
            if (v.size() > n) return error = invalid_length(v.size(), "fewer elements in array"), false;
            return true;
        }
        error = invalid_type(found_value(v), decl.expected);
        return false;
    }

    // Fails after trying to close the container, as the text reader places such failures.
    static bool fail_closing(TextReader& r, int close, const std::string& error) {
        if (r.peek_ws() == close) r.eat();
        return r.fail_here(error);
    }

    static bool from_text(TextReader& r, R& out) {
        const auto& decl = info();
        constexpr std::size_t n = std::decay_t<decltype(decl)>::size;
        int c = r.peek_ws();
        if (c == '{') {
            if (!r.enter()) return false;
            r.eat();
            std::array<bool, n> seen{};
            bool first = true;
            std::string key;
            for (;;) {
                int step = r.next_key(first, key);
                if (step < 0) return false;
                if (step == 0) break;
                int found = -1;
                detail::each(decl.fields, [&](auto index, const auto& f) {
                    if (found < 0 && f.key == key) found = static_cast<int>(index);
                });
                if (found >= 0 && seen[static_cast<std::size_t>(found)])
                    return fail_closing(r, '}', duplicate_field(key));
                if (!r.colon()) return false;
                if (found < 0) {
                    if (!r.skip_value()) return false;
                    continue;
                }
                seen[static_cast<std::size_t>(found)] = true;
                bool ok = true;
                detail::each(decl.fields, [&](auto index, const auto& f) {
                    if (static_cast<int>(index) != found) return;
                    using M = typename std::decay_t<decltype(f)>::Member;
                    ok = Codec<M>::from_text(r, f.of(out));
                });
                if (!ok) return false;
            }
            r.leave();
            std::string error;
            bool ok = true;
            detail::each(decl.fields, [&](auto index, const auto& f) {
                if (ok && !seen[index]) ok = detail::settle(f, out, error);
            });
            if (!ok) return fail_closing(r, '}', error);
            return r.end_object();
        }
        if (c == '[') {
            if (!r.enter()) return false;
            r.eat();
            bool first = true;
            bool ended = false;
            bool ok = true;
            std::string error;
            detail::each(decl.fields, [&](auto index, const auto& f) {
                if (!ok) return;
                using M = typename std::decay_t<decltype(f)>::Member;
                int step = ended ? 0 : r.next_element(first);
                if (step < 0) {
                    ok = false;
                    return;
                }
                if (step == 1) {
                    ok = Codec<M>::from_text(r, f.of(out));
                    return;
                }
                ended = true;
                if (f.has_default) {
                    f.of(out) = f.default_value;
                } else {
                    error = invalid_length(index, decl.length_expected);
                    ok = false;
                }
            });
            if (!ok) return error.empty() ? false : fail_closing(r, ']', error);
            r.leave();
            return r.end_array();
        }
        return r.invalid_type_ahead(decl.expected);
    }

    static void write(std::string& out, const R& r) {
        const auto& decl = info();
        out.push_back('{');
        bool first = true;
        detail::each(decl.fields, [&](auto, const auto& f) {
            if (f.skipped(r)) return;
            if (!first) out.push_back(',');
            first = false;
            out.push_back('"');
            out.append(f.key);  // keys are plain identifiers
            out.append("\":");
            using M = typename std::decay_t<decltype(f)>::Member;
            Codec<M>::write(out, f.of(r));
        });
        out.push_back('}');
    }
};

}  // namespace mivo::json
