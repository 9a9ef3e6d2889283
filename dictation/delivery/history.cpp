#include "dictation/delivery/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <openssl/evp.h>

#include "core/runtime/resident_pages.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/runtime/whole_write.hpp"
#include "core/json/utf8.hpp"
#include "core/runtime/data_dir.hpp"
#include "dictation/delivery/journal_folds.hpp"
#include "dictation/engine/journal.hpp"
#include "core/runtime/private_files.hpp"

namespace mivo::dictation {
namespace {

int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The whole file; false with errno set on failure.
bool read_whole(int fd, std::string& out) {
    out.clear();
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}



// Reads the journal whole: a missing file is the empty text when `missing_is_empty`.
Result<std::string> read_journal_file(const std::filesystem::path& data, bool missing_is_empty) {
    int raw = open_retry(dictation_journal_path(data).c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT && missing_is_empty) return std::string();
        return fail("history read: " + os_error_text(errno));
    }
    UniqueFd file(raw);
    std::string text;
    if (!read_whole(file.get(), text)) return fail("history read: " + os_error_text(errno));
    if (!json::valid_utf8(text)) return fail("history read: the journal is not valid UTF-8 text");
    return text;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (!bytes.empty()) {
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(n));
    }
    return out;
}

// A signed decimal field of a journal time text; none when it is no number.
std::optional<std::int64_t> time_field(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

// Days from 1970-01-01 of a proleptic Gregorian date; the month may lie outside 1..12.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    std::int64_t m0 = m - 1;
    y += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
    m = m0 - 12 * (m0 >= 0 ? m0 / 12 : -((11 - m0) / 12)) + 1;
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Puts `text` in place of the journal, whole: a file beside it, flushed, renamed over it. The
// journal lock is held.
Status replace_journal(const std::filesystem::path& data, std::string_view text) {
    const auto journal_path = dictation_journal_path(data);
    auto temp = journal_path;
    temp.replace_extension("jsonl.forget");
    {
        int raw = open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
        if (raw < 0) return fail("history rewrite: " + os_error_text(errno));
        UniqueFd file(raw);
        if (int code = write_whole(file.get(), text); code != 0)
            return fail("history rewrite: " + os_error_text(code == kWroteNothing ? EIO : code));
        if (::fsync(file.get()) != 0) return fail(history_sync_error_text(errno));
        if (file.close() != 0) return fail("history rewrite: " + os_error_text(errno));
    }
    if (::rename(temp.c_str(), journal_path.c_str()) != 0) return fail("history rename: " + os_error_text(errno));
    sync_folder(data);
    journal_replaced();
    return {};
}

// The line with every "heard" member's text made empty, blanks after the object making up the
// length, so that it can take the old line's place in the file.
std::string blank_heard_members(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t copied = 0;
    for (const auto& span : string_member_spans(line, "heard")) {
        out.append(line.substr(copied, span.first - copied));
        out.append("\"\"");
        copied = span.first + span.second;
    }
    out.append(line.substr(copied));
    out.append(line.size() - out.size(), ' ');
    return out;
}

}  // namespace

// ---- listing ----

Result<std::string> dictation_history_json(const std::filesystem::path& data, std::optional<std::size_t> newest) {
    std::string out;
    auto st = with_current_index(data, false, [&](JournalIndex& index, LineSource& lines) {
        // Room for the longest answer the journal can give (each value written comes from its own
        // bytes of the journal, at most as long, and each dictation adds its names and time), taken
        // from the system only as it is written: the text is never copied as it grows, and the
        // page's bridge can wrap it in place. A window of the newest grows as it must.
        if (!newest) {
            out.reserve(index.bytes() + index.dictations() * 192 + 64);
            prefer_large_pages(out.data(), out.capacity());
        }
        index.write_listing(data, lines, out, newest);
    });
    if (!st) return fail(st.error());
    return out;
}

Result<std::vector<records::HistoryEntry>> read_dictations(const std::filesystem::path& data) {
    auto text = dictation_history_json(data);
    if (!text) return fail(text.error());
    return json::read_text<std::vector<records::HistoryEntry>>(*text);
}

Result<std::string> read_kept_audio(const std::filesystem::path& data, std::string_view id) {
    if (!is_dictation_history_id(id)) return fail("not a dictation id");
    bool listed = false;
    auto st = with_current_index(data, false, [&](JournalIndex& index, LineSource&) {
        listed = index.listed_with_audio(data, id);
    });
    if (!st) return fail(st.error());
    if (!listed) return fail("this dictation has no kept audio");
    int raw = open_retry((data / records::kept_audio_path(id)).c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return fail("audio read: " + os_error_text(errno));
    UniqueFd file(raw);
    std::string bytes;
    if (!read_whole(file.get(), bytes)) return fail("audio read: " + os_error_text(errno));
    return bytes;
}

// ---- forgetting ----

Result<records::Forgotten> forget_dictation(const std::filesystem::path& data, std::string_view id,
                                            std::string_view at) {
    if (!is_dictation_history_id(id)) return fail("not a dictation id");
    std::lock_guard journal(dictation_journal_lock());
    auto text = read_journal_file(data, false);
    if (!text) return fail(text.error());

    std::string kept;
    kept.reserve(text->size());
    const std::string search = "\"id\":\"" + std::string(id) + "\"";
    std::uint64_t removed = 0;
    bool owner_seen = false;
    std::optional<std::string> user;
    std::string_view all = *text;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? all.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        bool remove = false;
        // A line names the dictation only when it holds its id, as written or with a character
        // escaped: every other line stays without being read as JSON (most of a long journal).
        if (line.find(id) == std::string_view::npos && line.find("\\u") == std::string_view::npos) {
            if (!line.empty()) {
                kept.append(line);
                kept.push_back('\n');
            }
            continue;
        }
        auto v = json::Value::parse(line.begin(), line.end(), nullptr, false);
        if (!v.is_discarded() && v.is_object()) {
            auto idv = v.find("id");
            if (idv != v.end() && idv->is_string() && idv->get_ref<const std::string&>() == id) {
                auto kind = v.find("kind");
                bool has_kind = kind != v.end() && kind->is_string();
                if (has_kind && kind->get_ref<const std::string&>() == "owner") owner_seen = true;
                if (v.contains("audio"))
                    if (auto u = v.find("user"); u != v.end() && u->is_string()) user = u->get<std::string>();
                remove = !kind_survives_forgetting(line);
            }
        } else {
            remove = line.find(search) != std::string_view::npos;
        }
        if (remove) {
            ++removed;
        } else if (!line.empty()) {
            kept.append(line);
            kept.push_back('\n');
        }
    }
    if (removed == 0) return fail("no such dictation");
    if (user && !owner_seen) {
        kept += json::write(records::OwnerRecord{std::string(id), std::string(at), records::OwnerKind::Owner, *user});
        kept.push_back('\n');
    }
    json::Value deleted = json::Value::object();
    deleted["at"] = std::string(at);
    deleted["id"] = std::string(id);
    deleted["kind"] = "deleted";
    kept += json::write_value(deleted);
    kept.push_back('\n');

    // The journal is rewritten first: once it no longer names the dictation, its audio goes.
    if (auto st = replace_journal(data, kept); !st) return fail(st.error());
    add_forgotten_dictation_id(std::string(id));

    records::Forgotten result{removed, false};
    if (::unlink((data / records::kept_audio_path(id)).c_str()) == 0) {
        result.audio = true;
    } else if (errno != ENOENT) {
        // The journal no longer names the dictation; every later listing tries the deletion again.
        return fail("audio remove: " + os_error_text(errno));
    }
    return result;
}

Status hide_heard_text(const std::filesystem::path& data, std::string_view id) {
    std::lock_guard journal(dictation_journal_lock());
    int raw = open_retry(dictation_journal_path(data).c_str(), O_RDWR | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT) return {};
        return fail("history read: " + os_error_text(errno));
    }
    UniqueFd file(raw);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail("history read: " + os_error_text(errno));
    // Back from the end a piece at a time, small first: the engine's line for a dictation being
    // delivered was among the last ones written. The scan ends at the first heard line of the
    // dictation found.
    constexpr std::uint64_t kFirstPiece = 4u << 10, kMostPiece = 1u << 20;
    std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t piece_size = kFirstPiece;
    std::string piece;
    JournalLineFacts facts;
    while (end > 0) {
        const std::uint64_t from = end > piece_size ? end - piece_size : 0;
        piece.resize(static_cast<std::size_t>(end - from));
        std::size_t got = 0;
        while (got < piece.size()) {
            const ssize_t n = ::pread(file.get(), piece.data() + got, piece.size() - got, static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail("history read: " + os_error_text(n < 0 ? errno : EIO));
            got += static_cast<std::size_t>(n);
        }
        // Whole lines only: a line cut at the piece's start is taken with the next piece.
        std::size_t first = 0;
        if (from > 0) {
            const std::size_t nl = piece.find('\n');
            if (nl == std::string::npos) {
                piece_size *= 2;  // one line longer than the piece
                continue;
            }
            first = nl + 1;
        }
        std::string_view text = std::string_view(piece).substr(first);
        std::size_t line_end = text.size();
        while (line_end > 0) {
            const std::size_t nl = line_end >= 1 ? text.rfind('\n', line_end - 1) : std::string_view::npos;
            const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
            std::string_view line = text.substr(line_start, line_end - line_start);
            line_end = line_start == 0 ? 0 : line_start - 1;
            if (line.find(id) == std::string_view::npos || !json::valid_utf8(line)) continue;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            read_journal_line(line, facts);
            const JournalMember& heard = facts[JournalKey::heard];
            if (facts.read == JournalLineFacts::Read::none || !facts[JournalKey::id].is_text() ||
                facts[JournalKey::id].text != id || !heard.is_text())
                continue;
            if (line.substr(heard.pos, 2) == "\"\"") return {};  // blanked already
            std::string blanked = blank_heard_members(line);
            const std::uint64_t offset = from + first + line_start;
            std::size_t put = 0;
            while (put < blanked.size()) {
                const ssize_t n = ::pwrite(file.get(), blanked.data() + put, blanked.size() - put, static_cast<off_t>(offset + put));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return fail("history rewrite: " + os_error_text(n < 0 ? errno : EIO));
                put += static_cast<std::size_t>(n);
            }
            // No flush of its own: the delivery appends its next line at once, and that append's
            // flush (or, should it fail, the cutting back) takes these bytes to the disk too.
            journal_changed_in_place(data, offset, blanked);
            return {};
        }
        if (from == 0) break;
        end = from + first;
        piece_size = std::min(piece_size * 4, kMostPiece);
    }
    return {};
}

// ---- sending ----

Result<std::string> load_dictation_journal(const std::filesystem::path& data) {
    std::lock_guard journal(dictation_journal_lock());
    return read_journal_file(data, true);
}

std::string fold_unsent_dictations(std::string_view journal, std::uint64_t now_ms) {
    JournalIndex index;
    fold_journal_text(journal, index);
    TextLines lines(journal);
    std::string out;
    index.write_unsent(now_ms, lines, out);
    return out;
}

Result<std::string> unsent_dictations_json(const std::filesystem::path& data, std::uint64_t now_ms) {
    std::string out;
    auto st = with_current_index(data, true, [&](JournalIndex& index, LineSource& lines) {
        out.reserve(index.bytes() + index.dictations() * 192 + 64);
        prefer_large_pages(out.data(), out.capacity());
        index.write_unsent(now_ms, lines, out);
    });
    if (!st) return fail(st.error());
    return out;
}

Result<records::UnsentAnswer> unsent_dictations(const std::filesystem::path& data, std::uint64_t now_ms) {
    auto text = unsent_dictations_json(data, now_ms);
    if (!text) return fail(text.error());
    return json::read_text<records::UnsentAnswer>(*text);
}

std::optional<std::uint64_t> read_journal_time(std::string_view at) {
    if (at.size() != 24 || at.back() != 'Z') return std::nullopt;
    auto year = time_field(at.substr(0, 4));
    auto month = time_field(at.substr(5, 2));
    auto day = time_field(at.substr(8, 2));
    auto hour = time_field(at.substr(11, 2));
    auto minute = time_field(at.substr(14, 2));
    auto second = time_field(at.substr(17, 2));
    auto milli = time_field(at.substr(20, 3));
    if (!year || !month || !day || !hour || !minute || !second || !milli) return std::nullopt;
    const std::int64_t days = days_from_civil(*year, *month, *day);
    const std::int64_t ms = (((days * 24 + *hour) * 60 + *minute) * 60 + *second) * 1000 + *milli;
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

Result<std::optional<std::string>> read_history_sound(const std::filesystem::path& data, std::string_view audio) {
    auto refuse = [&] { return fail("not a path inside the history: " + std::string(audio)); };
    if (audio.empty() || audio[0] == '/' || audio[0] == '\\') return refuse();
    if (audio.size() >= 2 && audio[1] == ':' &&
        ((audio[0] >= 'A' && audio[0] <= 'Z') || (audio[0] >= 'a' && audio[0] <= 'z')))
        return refuse();
    std::vector<std::string_view> pieces;
    for (std::size_t pos = 0;;) {
        std::size_t sep = audio.find_first_of("/\\", pos);
        std::string_view piece = audio.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
        if (piece.empty() || piece == "..") return refuse();
        if (piece != ".") pieces.push_back(piece);
        if (sep == std::string_view::npos) break;
        pos = sep + 1;
    }
    // Only kept dictation audio is served: "dictations/<id>.ogg" with a well-formed id.
    constexpr std::string_view ext = ".ogg";
    if (pieces.size() != 2 || pieces[0] != data_names::kDictations || !pieces[1].ends_with(ext) ||
        !is_dictation_history_id(pieces[1].substr(0, pieces[1].size() - ext.size())))
        return refuse();
    int raw = open_retry((dictations_dir(data) / std::string(pieces[1])).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (raw < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail("sound read: " + os_error_text(errno));
    }
    UniqueFd file(raw);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail("sound read: " + os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("sound read: " + os_error_text(EISDIR));
    std::string bytes;
    if (!read_whole(file.get(), bytes)) return fail("sound read: " + os_error_text(errno));
    return std::optional<std::string>(base64(bytes));
}

}  // namespace mivo::dictation
