// The two folds of the journal (history listing and sending), fed one line at a time, and the kept
// per-folder state that lets a call read only the lines appended since the previous one.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json/value.hpp"
#include "core/records/delivery_measure.hpp"
#include "core/records/dictation_answers.hpp"
#include "core/records/dictation_journal.hpp"
#include "core/runtime/result.hpp"

namespace mivo::dictation {

// Text equality after trimming Unicode white space at both ends, and the trimmed text's emptiness.
std::string_view trim_unicode_space(std::string_view text);

class ListingFold {
public:
    // One line's value as any JSON parser reads it (later duplicate keys win).
    void apply(const json::Value& line);
    // The finished entries, newest first; deletes the kept audio of forgotten dictations.
    std::vector<records::HistoryEntry> finish(const std::filesystem::path& data) const;

private:
    struct Item {
        records::HistoryEntry entry;
        std::optional<std::string> last_said, last_heard, last_audio;
    };
    std::vector<Item> items_;
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::string> deleted_;
    std::unordered_set<std::string> deleted_set_;
};

class SendingFold {
public:
    // Every line of the file, in order (blank and broken ones included: they count for the order).
    // `value` is the line read strictly, or null when it could not be.
    void apply(const json::Value* value);
    records::UnsentAnswer choose(std::uint64_t now_ms) const;

private:
    struct Tally {
        std::string id;
        std::optional<std::string> said_at, user, heard, pasted, language, audio;
        std::optional<std::uint64_t> ms;
        std::optional<records::Measured> measurement;
        bool done = false, deleted = false, unsent = false;
    };
    std::uint64_t line_ = 0;
    std::vector<Tally> tallies_;  // in the order of their first line
    std::unordered_map<std::string, std::size_t> index_;
};

// Both folds over one text of whole lines (the last one may lack its line end).
void fold_journal_text(std::string_view text, ListingFold* listing, SendingFold* sending);


// The folds of one data folder's journal, brought up to date: `lock_journal` holds the journal
// lock while the file is read (sending does, listing does not). The callback sees both folds.
struct FoldView {
    const ListingFold& listing;
    const SendingFold& sending;
};
Status with_current_folds(const std::filesystem::path& data, bool lock_journal,
                          const std::function<void(const FoldView&)>& use);

// Forgetting replaced the journal: the kept folds start again from the new file.
void journal_replaced();

}  // namespace mivo::dictation
