// The answer of orphan_recordings: recording files that no running recording holds, and for each
// one not closed properly, how the run that wrote it ended.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace mivo::records {

struct Ended {
    std::string cause;  // "crash", "killed", "machine_restarted", "sleep", "windows_shut_down", "unknown"
    double alive_at = 0;  // seconds since the Unix epoch
    std::optional<std::string> detail;          // left out when absent
    std::optional<double> slept_since_sec;      // left out when absent
    bool during_stop = false;
};
inline const auto& record_info(const Ended*) {
    using namespace mivo::json;
    static const auto info = record<Ended>("Ended", field("cause", &Ended::cause), field("aliveAt", &Ended::alive_at),
                                           field("detail", &Ended::detail).skip_if_absent(),
                                           field("sleptSinceSec", &Ended::slept_since_sec).skip_if_absent(),
                                           field("duringStop", &Ended::during_stop));
    return info;
}

struct OrphanFile {
    std::string path;
    std::string name;
    std::uint64_t bytes = 0;
    double modified_at = 0;  // seconds since the Unix epoch
    std::optional<double> duration_sec;
    bool sealed = false;
    std::optional<Ended> ended;  // left out when absent (a sealed file)
};
inline const auto& record_info(const OrphanFile*) {
    using namespace mivo::json;
    using O = OrphanFile;
    static const auto info = record<O>("OrphanFile", field("path", &O::path), field("name", &O::name),
                                       field("bytes", &O::bytes), field("modifiedAt", &O::modified_at),
                                       field("durationSec", &O::duration_sec), field("sealed", &O::sealed),
                                       field("ended", &O::ended).skip_if_absent());
    return info;
}

struct Orphans {
    std::vector<OrphanFile> files;
    std::vector<std::string> inventory;
    std::optional<std::uint64_t> retry_in_ms;
};
inline const auto& record_info(const Orphans*) {
    using namespace mivo::json;
    static const auto info = record<Orphans>("Orphans", field("files", &Orphans::files),
                                             field("inventory", &Orphans::inventory),
                                             field("retryInMs", &Orphans::retry_in_ms));
    return info;
}

std::string write_orphans_answer(const Orphans& orphans);
// The "ended" member of a file entry on its own.
std::string write_ended(const Ended& ended);

// How long to wait until a file last written `whole_secs` seconds and `nanos` nanoseconds ago is more
// than 9 whole seconds old (whole_secs at most 9; a time in the future counts as 0 seconds ago).
std::uint64_t orphan_retry_wait_ms(std::uint64_t whole_secs, std::uint32_t nanos);

}  // namespace mivo::records
