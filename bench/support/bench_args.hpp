// The command line of the bench programs: numbers given in order (`bench_x 200 3`) and/or named
// options (`--calls 5000`, `--keep DIR`), each checked whole and within its range. `--help` (or
// `-h`) prints the usage line and exits 0; anything else that does not fit prints what is wrong and
// the usage line to stderr and exits 2.
#pragma once
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace mivo::bench {

class BenchArgs {
public:
    explicit BenchArgs(std::string usage) : usage_(std::move(usage)) {}

    // A number given in order, after the ones declared before it; `what` names it in messages.
    template <class T>
    BenchArgs& positional(std::string what, T& out, T min, T max) {
        positionals_.push_back({std::move(what), number_setter(out, min, max)});
        return *this;
    }
    // `--name N`.
    template <class T>
    BenchArgs& option(std::string name, T& out, T min, T max) {
        options_.push_back({std::move(name), number_setter(out, min, max)});
        return *this;
    }
    // `--name TEXT` (any non-empty text).
    BenchArgs& option(std::string name, std::string& out) {
        options_.push_back({std::move(name), [&out](std::string_view v) -> std::optional<std::string> {
                                if (v.empty()) return "an empty value";
                                out = std::string(v);
                                return std::nullopt;
                            }});
        return *this;
    }

    enum class Outcome { run, help, refused };
    struct Parsed {
        Outcome outcome = Outcome::run;
        std::string problem;  // with `refused`: what was wrong, in one sentence
    };

    // Reads the arguments into the declared places; stops at the first one that does not fit.
    Parsed parse(const std::vector<std::string_view>& args) const {
        std::size_t next_positional = 0;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string_view a = args[i];
            if (a == "--help" || a == "-h") return {Outcome::help, {}};
            if (a.starts_with("-") && a.size() > 1 && !is_number_text(a)) {
                const Place* place = nullptr;
                for (const auto& o : options_)
                    if (o.name == a) place = &o;
                if (!place) return refused("unknown option " + std::string(a));
                if (i + 1 >= args.size()) return refused(std::string(a) + " needs a value");
                if (auto bad = place->set(args[++i])) return refused(std::string(a) + ": " + *bad);
                continue;
            }
            if (next_positional >= positionals_.size()) return refused("unexpected argument " + std::string(a));
            const auto& p = positionals_[next_positional++];
            if (auto bad = p.set(a)) return refused(p.name + ": " + *bad);
        }
        return {};
    }

    // parse() over main's arguments: returns when the program should run, exits otherwise.
    void parse_or_exit(int argc, char** argv) const {
        std::vector<std::string_view> args;
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        const auto r = parse(args);
        if (r.outcome == Outcome::help) {
            std::printf("usage: %s\n", usage_.c_str());
            std::exit(0);
        }
        if (r.outcome == Outcome::refused) {
            std::fprintf(stderr, "%s\nusage: %s\n", r.problem.c_str(), usage_.c_str());
            std::exit(2);
        }
    }

private:
    using Setter = std::function<std::optional<std::string>(std::string_view)>;
    struct Place {
        std::string name;
        Setter set;
    };

    static Parsed refused(std::string problem) { return {Outcome::refused, std::move(problem)}; }

    static bool is_number_text(std::string_view a) {
        return a.size() > 1 && a[0] == '-' && ((a[1] >= '0' && a[1] <= '9') || a[1] == '.');
    }

    template <class T>
    static Setter number_setter(T& out, T min, T max) {
        static_assert(std::is_arithmetic_v<T>);
        return [&out, min, max](std::string_view v) -> std::optional<std::string> {
            T value{};
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
            if (ec == std::errc::result_out_of_range || (ec == std::errc() && end == v.data() + v.size() &&
                                                         (value < min || value > max)))
                return "'" + std::string(v) + "' is out of range (" + text_of(min) + " to " + text_of(max) + ")";
            if (ec != std::errc() || end != v.data() + v.size())
                return "'" + std::string(v) + "' is not " + (std::is_integral_v<T> ? "a whole number" : "a number");
            out = value;
            return std::nullopt;
        };
    }

    template <class T>
    static std::string text_of(T v) {
        if constexpr (std::is_integral_v<T>) {
            return std::to_string(v);
        } else {
            char buf[64];
            const auto r = std::to_chars(buf, buf + sizeof buf, v);
            return std::string(buf, r.ptr);
        }
    }

    std::string usage_;
    std::vector<Place> positionals_;
    std::vector<Place> options_;
};

}  // namespace mivo::bench
