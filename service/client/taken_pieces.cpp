/*
 * Loads, checks and rewrites the list of uploaded pieces of one recording. read() builds the
 * object from disk and falls back to an empty list instead of an error; has() compares a listed
 * entry with the file's present stamp. add() changes the list in memory first and then writes all
 * of it out, and forget() drops both the list and the file.
 */
#include "service/client/taken_pieces.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/runtime/atomic_file.hpp"
#include "core/runtime/data_dir.hpp"
#include "core/runtime/log.hpp"
#include "core/runtime/private_files.hpp"
#include "service/client/upload_file_reads.hpp"
#include "service/http/url_rules.hpp"

namespace mivo::service {
namespace fs = std::filesystem;

TakenPieces TakenPieces::read(const fs::path& data, const std::string& recording_id, std::string base) {
    TakenPieces out(uploads_dir(data) / (http::percent_encode_component(recording_id) + ".json"), std::move(base));
    std::error_code ec;
    if (!fs::exists(out.record_, ec)) return out;
    auto bytes = read_whole_file(out.record_);
    // Parsing runs with exceptions off, so broken JSON gives a discarded value that fails
    // is_object() below, just as the null value used for an unreadable file does.
    const nlohmann::json j = bytes ? nlohmann::json::parse(*bytes, nullptr, false) : nlohmann::json();
    if (!j.is_object() || !j.contains("pieces") || !j["pieces"].is_array()) {
        log_warning("upload", "the record of the pieces the service took of " + recording_id +
                                  " cannot be read; its pieces are all sent");
        return out;
    }
    if (j.value("base", std::string()) != out.base_) return out;
    for (const auto& p : j["pieces"]) {
        // A malformed entry costs only itself: has() will not find its piece, while the other
        // entries still count.
        if (!p.is_object()) continue;
        const auto number = p.find("number"), path = p.find("path"), size = p.find("bytes"), mtime = p.find("mtimeNs");
        if (number == p.end() || path == p.end() || size == p.end() || mtime == p.end() || !number->is_number_unsigned() ||
            !path->is_string() || !size->is_number_unsigned() || !mtime->is_number_integer())
            continue;
        out.pieces_.push_back({number->get<std::uint32_t>(), path->get<std::string>(),
                               FileStamp{size->get<std::uint64_t>(), mtime->get<std::int64_t>()}});
    }
    return out;
}

bool TakenPieces::has(std::uint32_t number, const fs::path& file) const {
    const auto now = stamp_of(file);
    if (!now) return false;
    for (const Piece& p : pieces_)
        if (p.number == number && p.path == file.string() && p.stamp == *now) return true;
    return false;
}

Status TakenPieces::add(std::uint32_t number, const fs::path& file, const FileStamp& stamp) {
    // The old entry goes first, so a piece sent again after its file changed has its stamp
    // replaced and not listed twice.
    std::erase_if(pieces_, [&](const Piece& p) { return p.number == number; });
    pieces_.push_back({number, file.string(), stamp});
    nlohmann::json list = nlohmann::json::array();
    for (const Piece& p : pieces_)
        list.push_back({{"number", p.number}, {"path", p.path}, {"bytes", p.stamp.bytes}, {"mtimeNs", p.stamp.mtime_ns}});
    const nlohmann::json j = {{"base", base_}, {"pieces", std::move(list)}};
    std::error_code ec;
    make_private_folders(record_.parent_path(), ec);
    if (ec) return fail("could not make the folder " + record_.parent_path().string() + ": " + ec.message());
    // A path may hold bytes that are not UTF-8; the replace handler writes U+FFFD for them where
    // dump() would otherwise throw.
    return write_file_atomic(record_, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void TakenPieces::forget() {
    pieces_.clear();
    std::error_code ec;
    fs::remove(record_, ec);
}

}  // namespace mivo::service
