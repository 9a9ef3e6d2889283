/*
 * Prepares the answers of the dictation commands: mic_entries tells devices of the same name
 * apart, and the write functions pass their records to json::write.
 */
#include "core/records/dictation_answers.hpp"

#include <map>

namespace mivo::records {

std::vector<std::string> mic_entries(const std::vector<std::optional<std::string>>& names) {
    static const std::string kUnreadable = "?";
    std::map<std::string_view, std::size_t> count;
    // Counting comes first because even the first entry of a shared name needs the total. The keys
    // are views into `names` and kUnreadable, which outlive both maps.
    for (const auto& n : names) ++count[n ? std::string_view(*n) : std::string_view(kUnreadable)];
    std::map<std::string_view, std::size_t> place;
    std::vector<std::string> entries;
    entries.reserve(names.size());
    for (const auto& n : names) {
        std::string_view name = n ? std::string_view(*n) : std::string_view(kUnreadable);
        const std::size_t of = count[name];
        if (of == 1) {
            entries.emplace_back(name);
            continue;
        }
        std::string entry(name);
        // Places start at 1 and follow list order: "USB", "Mic", "USB" gives "USB (1 of 2)",
        // "Mic", "USB (2 of 2)".
        entry.append(" (").append(std::to_string(++place[name])).append(" of ").append(std::to_string(of)).append(")");
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string write_mics_answer(Mics mics) { return json::write(mics); }
std::string write_window_words_answer(WindowWords words) { return json::write(words); }
std::string write_before_cursor_answer(BeforeCursor before) { return json::write(before); }
std::string write_delivery_measure(Delivered delivered) { return json::write(delivered); }
std::string write_forget_answer(Forgotten forgotten) { return json::write(forgotten); }
std::string write_unsent_answer(UnsentAnswer answer) { return json::write(answer); }

}  // namespace mivo::records
