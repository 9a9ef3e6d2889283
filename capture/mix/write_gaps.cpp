#include "capture/mix/write_gaps.hpp"

#include <algorithm>

namespace mivo::mix {

std::vector<std::pair<std::uint64_t, std::uint64_t>> file_write_gaps(const capture::WriteState& w, std::uint64_t granule_total) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    if (!w.samples_in_file) {
        // Pieces: each piece's file ends with its own close, so what the pieces lack is what was given up.
        for (const auto& [at, length] : w.given_up)
            if (at < granule_total) gaps.emplace_back(at, std::min(length, granule_total - at));
        return gaps;
    }
    // The file holds everything before its end but the stretches given up there; everything after its
    // end (what still waited, and what was given up later) never reached it.
    const std::uint64_t end =
        std::min(granule_total, w.file_end_at.value_or(std::min(granule_total, *w.samples_in_file + w.given_up_samples)));
    for (const auto& [at, length] : w.given_up)
        if (at < end) gaps.emplace_back(at, std::min(length, end - at));
    if (granule_total > end) gaps.emplace_back(end, granule_total - end);
    return gaps;
}

bool touches_a_gap(std::pair<double, double> gap, const std::vector<std::pair<double, double>>& gaps,
                   const std::vector<std::pair<std::uint64_t, std::uint64_t>>& writes, double rate) {
    auto touches = [&](double at, double length) { return gap.first <= at + length && at <= gap.first + gap.second; };
    for (const auto& [at, length] : gaps)
        if (touches(at, length)) return true;
    for (const auto& [at, length] : writes)
        if (touches(static_cast<double>(at) / rate, static_cast<double>(length) / rate)) return true;
    return false;
}

std::vector<std::pair<double, double>> summary_gaps(std::vector<std::pair<double, double>> stalls,
                                                    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& writes,
                                                    double rate, std::size_t most) {
    std::vector<std::pair<double, double>> all = std::move(stalls);
    for (const auto& [at, length] : writes)
        all.emplace_back(static_cast<double>(at) / rate, static_cast<double>(length) / rate);
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<double, double>> out;
    for (const auto& g : all) {
        // A stall whose audio then never reached the file is one gap, not two over each other.
        if (!out.empty() && g.first <= out.back().first + out.back().second) {
            out.back().second = std::max(out.back().second, g.first + g.second - out.back().first);
            continue;
        }
        out.push_back(g);
    }
    if (out.size() > most) out.resize(most);
    return out;
}

}  // namespace mivo::mix
