// The wrappers of dictation_settled and dictation_mark: they check their arguments, time-stamp the
// records and hand them to the dictation journal through DictationJournalSink. The program's sink is
// journal_file_sink(), the journal file of the dictation engine; tests hand in their own.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/shell/command_table.hpp"
#include "core/records/delivery_measure.hpp"
#include "core/records/dictation_journal.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/result.hpp"
#include "dictation/delivery/deliver.hpp"

namespace mivo::app {

// Appends one record as a JSON line to "dictations.jsonl" under the journal's lock.
class DictationJournalSink {
public:
    virtual ~DictationJournalSink() = default;
    virtual Status append_owner(const std::filesystem::path& data, const records::OwnerRecord& record) = 0;
    virtual Status append_measured(const std::filesystem::path& data, const records::MeasuredRecord& record) = 0;
    virtual Status append_mark(const std::filesystem::path& data, const records::MarkRecord& record) = 0;
};

// The journal file "dictations.jsonl": each append under the journal lock, on the disk when it returns,
// skipped for a forgotten dictation unless its kind survives forgetting.
std::shared_ptr<DictationJournalSink> journal_file_sink();

struct JournalWrapperParts {
    std::shared_ptr<DictationJournalSink> sink;
    Clock* clock = nullptr;                                       // default: the system clock
    std::function<Result<std::filesystem::path>()> data_folder;   // default: mivo::data_dir
    // Where a dictation given up is told (the program's start lends the application's events);
    // default: nowhere.
    dictation::Emit emit;
};

// Whether the text is empty or holds only Unicode white space.
bool blank_text(std::string_view text);

// Writes a settled dictation's owner and measured records into the journal: the body of the pages'
// dictation_settled (putting the pill back to rest is dictate_settled's, Dictate::rest_pill_after).
// A blank user fails before any file is touched; a failed owner record leaves no measured record and
// is handed to `owner_failed` (with the data folder and the failure), which gives the dictation up.
using OwnerFailed = std::function<void(const std::filesystem::path& data, const std::string& why)>;
Status journal_settled_dictation(const JournalWrapperParts& parts, std::string_view id, std::string_view user,
                         const records::Measured& measured, const OwnerFailed& owner_failed = {});
// An unknown kind fails before the data folder is looked up.
Status dictation_mark(const JournalWrapperParts& parts, std::string_view id, std::string_view kind);

Status register_journal_wrappers(shell::CommandRegistry& registry, JournalWrapperParts parts);

}  // namespace mivo::app
