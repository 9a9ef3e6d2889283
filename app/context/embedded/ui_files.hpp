// The table of embedded UI files: every page, script, style sheet and picture
// of the web UI, Brotli-compressed and keyed by absolute path, plus the script
// hashes for a page's content security policy.
//
// Keys are compared byte for byte: "/index.html" is found; "index.html",
// "/INDEX.HTML" and "/index.html?x" are not. Mapping a request ("/", a path
// without extension, a missing file) to a key is the shell's business.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app/context/embedded/ui_files_data.hpp"

namespace mivo::ui {

inline std::span<const std::uint8_t> stored_bytes(const UiFileEntry& e) {
    return {reinterpret_cast<const std::uint8_t*>(e.stored.data()), e.stored.size()};
}

class UiFiles {
public:
    explicit UiFiles(const UiFilesData& data) : data_(&data) {}

    // The entry whose key equals `path`: one hash and at most one key comparison.
    const UiFileEntry* find(std::string_view path) const;

    // The decoded bytes of the file under `path`, as a fresh buffer; nothing for an
    // unknown path or an entry that does not decode. Nothing is cached.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

    // Every entry in slot order as (key, stored compressed bytes); nothing is decoded.
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> files() const;

    // The script hash list followed by the extra hashes the page map holds for `page`.
    std::vector<ScriptHash> script_hashes(std::string_view page) const;

    const UiFilesData& data() const { return *data_; }

private:
    const UiFilesData* data_;
};

// The program's own table (built from the pages the build made, pages/dist in the build folder).
const UiFiles& embedded_ui_files();

// One file of the table as the shell serves it.
struct Asset {
    std::string_view path;                    // the table key
    std::string_view mime;                    // content type from the key's extension
    std::span<const std::uint8_t> compressed;  // the stored bytes
    bool is_brotli = true;                    // every entry is one Brotli stream

    // The decoded bytes, or nothing when the entry does not decode.
    std::optional<std::vector<std::uint8_t>> decompress() const;
};

// Exact-key lookup in `files`; no decoding happens here.
std::optional<Asset> find_asset(const UiFiles& files, std::string_view path);
// Exact-key lookup in the program's own table.
std::optional<Asset> find_asset(std::string_view path);

}  // namespace mivo::ui
