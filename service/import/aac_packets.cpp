#include "service/import/aac_packets.hpp"

#include <array>

namespace mivo::service {
namespace {

// Reads bits from the most significant on; a read past the end gives nothing.
class Bits {
public:
    explicit Bits(std::span<const std::uint8_t> b) : b_(b) {}
    std::optional<std::uint32_t> take(int n) {
        if (n == 0) return 0u;
        if (pos_ + static_cast<std::size_t>(n) > b_.size() * 8) {
            ran_out_ = true;
            return std::nullopt;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
        return v;
    }
    bool skip(std::size_t n) {
        if (pos_ + n > b_.size() * 8) {
            ran_out_ = true;
            return false;
        }
        pos_ += n;
        return true;
    }
    void align() { pos_ = (pos_ + 7) / 8 * 8; }
    // Whether a read went past the end.
    bool ran_out() const { return ran_out_; }

private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
    bool ran_out_ = false;
};

std::optional<int> object_type(Bits& bits) {
    auto t = bits.take(5);
    if (!t) return std::nullopt;
    if (*t != 31) return static_cast<int>(*t);
    auto more = bits.take(6);
    if (!more) return std::nullopt;
    return 32 + static_cast<int>(*more);
}

std::optional<int> rate_index(Bits& bits) {
    auto i = bits.take(4);
    if (!i) return std::nullopt;
    if (*i == 15) {
        if (!bits.take(24)) return std::nullopt;  // the rate written out
        return -1;
    }
    return static_cast<int>(*i);
}

// The scale factor bands of a long and of a short window at each rate index.
constexpr std::array<int, 13> kLongBands = {41, 41, 47, 49, 49, 51, 47, 47, 43, 43, 43, 40, 40};
constexpr std::array<int, 13> kShortBands = {12, 12, 12, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15};

enum Element { SCE = 0, CPE = 1, CCE = 2, LFE = 3, DSE = 4, PCE = 5, FIL = 6, END = 7 };

// What ics_info says of the channel's windows and bands.
struct Ics {
    bool short_windows = false;
    std::uint32_t bands = 0;   // max_sfb
    std::uint32_t groups = 1;  // window groups
    bool predicted = false;    // predictor or long-term prediction data follows (Main, LTP)
};

// ics_info: the reserved bit, the window, a band count within the rate's bands, and (for the
// object types without prediction) no predictor data. None when it is not so, or cut short.
std::optional<Ics> ics_info(Bits& bits, const AacSetup& s) {
    auto reserved = bits.take(1);
    auto window = bits.take(2);
    auto shape = bits.take(1);
    if (!reserved || !window || !shape || *reserved != 0) return std::nullopt;
    const bool known = s.rate_index >= 0 && s.rate_index < static_cast<int>(kLongBands.size());
    Ics ics;
    if (*window == 2) {  // eight short windows
        auto bands = bits.take(4);
        auto grouping = bits.take(7);
        if (!bands || !grouping || static_cast<int>(*bands) > (known ? kShortBands[s.rate_index] : 15)) return std::nullopt;
        ics.short_windows = true;
        ics.bands = *bands;
        for (int b = 0; b < 7; ++b) ics.groups += ((*grouping >> b) & 1) ? 0 : 1;
        return ics;
    }
    auto bands = bits.take(6);
    auto predictor = bits.take(1);
    if (!bands || !predictor || static_cast<int>(*bands) > (known ? kLongBands[s.rate_index] : 51)) return std::nullopt;
    // Main and LTP carry predictor data; the others have none.
    if (*predictor != 0 && s.object_type != 1 && s.object_type != 4) return std::nullopt;
    ics.bands = *bands;
    ics.predicted = *predictor != 0;
    return ics;
}

// section_data: in each window group, sections of a code book (12 is reserved) whose lengths add
// up to exactly the band count.
bool sections_fit(Bits& bits, const Ics& ics) {
    const int width = ics.short_windows ? 3 : 5;
    const std::uint32_t escape = (1u << width) - 1;
    for (std::uint32_t g = 0; g < ics.groups; ++g) {
        std::uint32_t k = 0;
        while (k < ics.bands) {
            auto book = bits.take(4);
            if (!book || *book == 12) return false;
            std::uint32_t length = 0;
            for (;;) {
                auto step = bits.take(width);
                if (!step) return false;
                length += *step;
                if (*step != escape) break;
            }
            k += length;
            if (k > ics.bands) return false;
        }
    }
    return true;
}

// The element a channel configuration begins with: a single channel for the centre (or the one
// channel), a pair for stereo.
bool first_element_fits(std::uint32_t id, const AacSetup& s) {
    if (s.channels == 0) return id == SCE || id == CPE || id == LFE;
    if (s.channels == 2) return id == CPE || (s.sbr && id == SCE);
    if (s.channels == 1 && s.sbr) return id == SCE || id == CPE;  // parametric stereo is signalled either way
    return id == SCE;
}

}  // namespace

std::optional<AacSetup> read_aac_config(std::span<const std::uint8_t> config) {
    Bits bits(config);
    AacSetup s;
    auto type = object_type(bits);
    auto rate = rate_index(bits);
    auto channels = bits.take(4);
    if (!type || !rate || !channels) return std::nullopt;
    s.object_type = *type;
    s.rate_index = *rate;
    s.channels = static_cast<int>(*channels);
    if (s.object_type == 5 || s.object_type == 29) {
        s.sbr = true;
        if (!rate_index(bits)) return std::nullopt;  // the extension's rate
        auto core = object_type(bits);
        if (!core) return std::nullopt;
        s.object_type = *core;
    }
    return s;
}

bool frame_is_checked(const AacSetup& s) { return s.object_type >= 1 && s.object_type <= 4; }

bool packet_starts_well(std::span<const std::uint8_t> head, const AacSetup& s, bool whole) {
    Bits bits(head);
    // Fill and data elements may come first (an encoder's name, say); at most a few.
    for (int element = 0; element < 8; ++element) {
        auto id = bits.take(3);
        if (!id) return false;
        if (*id == FIL) {
            auto count = bits.take(4);
            if (!count) return false;
            std::uint32_t n = *count;
            if (n == 15) {
                auto more = bits.take(8);
                if (!more) return false;
                n += *more - 1;
            }
            // A fill element longer than what was read passes: what follows is not in `head`.
            if (!bits.skip(std::size_t{n} * 8)) return !whole;
            continue;
        }
        if (*id == DSE) {
            auto tag = bits.take(4);
            auto aligned = bits.take(1);
            auto count = bits.take(8);
            if (!tag || !aligned || !count) return false;
            std::uint32_t n = *count;
            if (n == 255) {
                auto more = bits.take(8);
                if (!more) return false;
                n += *more;
            }
            if (*aligned) bits.align();
            if (!bits.skip(std::size_t{n} * 8)) return !whole;
            continue;
        }
        if (*id == PCE || *id == CCE) return true;  // not looked into
        if (*id == END) {
            // A frame of no channel, which decoders take as silence, is that element alone: bytes
            // after it would be sound no element holds (a packet that begins one byte late).
            if (!whole) return false;
            while (auto bit = bits.take(1))
                if (*bit) return false;
            return true;
        }
        if (!first_element_fits(*id, s)) return false;
        // From here on a packet that ends before its fields is no frame; a head that does is not
        // known to be wrong.
        auto cut = [&] { return !whole; };
        if (!bits.take(4)) return cut();  // element instance tag
        std::optional<Ics> ics;
        if (*id == CPE) {
            auto common = bits.take(1);
            if (!common) return cut();
            if (*common) {
                ics = ics_info(bits, s);
                if (!ics) return bits.ran_out() ? cut() : false;
                if (ics->predicted) return true;  // its prediction data is not looked into
                auto mask = bits.take(2);
                if (!mask) return cut();
                if (*mask == 3) return false;  // 3 is reserved
                if (*mask == 1 && !bits.skip(std::size_t{ics->bands} * ics->groups)) return cut();
            }
        }
        if (!bits.take(8)) return cut();  // global gain
        if (!ics) {
            ics = ics_info(bits, s);
            if (!ics) return bits.ran_out() ? cut() : false;
        }
        if (ics->predicted) return true;  // its prediction data is not looked into
        Bits probe = bits;
        if (!sections_fit(probe, *ics)) return probe.ran_out() ? cut() : false;
        return true;
    }
    return false;
}

bool packet_ends_well(std::span<const std::uint8_t> tail) {
    while (!tail.empty() && tail.back() == 0) tail = tail.first(tail.size() - 1);
    if (tail.empty()) return false;
    std::uint32_t v = tail.back();
    if (tail.size() >= 2) v |= std::uint32_t{tail[tail.size() - 2]} << 8;
    int zeros = 0;
    while (!((v >> zeros) & 1)) ++zeros;  // the last byte is not 0: fewer than 8
    const int have = tail.size() >= 2 ? 16 : 8;
    if (zeros + 3 > have) return false;
    return ((v >> zeros) & 7u) == 7u;
}

}  // namespace mivo::service
