// The shape of an embedded UI file table as the build step writes it: plain
// constant data, so the whole table is fixed at compile time.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "app/context/embedded/phf/phf_index.hpp"

namespace mivo::ui {

enum class ScriptHashKind : std::uint8_t { script, style };

// One content-security hash: "'sha256-" + base64 of the SHA-256 digest + "'".
struct ScriptHash {
    ScriptHashKind kind = ScriptHashKind::script;
    std::string_view value;
    friend bool operator==(const ScriptHash&, const ScriptHash&) = default;
};

// One file: its key ("/index.html", "/assets/main-C-zeY6WB.js") and its bytes
// as one complete Brotli stream.
struct UiFileEntry {
    std::string_view key;
    std::string_view stored;
};

// The extra hashes of one page (inline scripts and styles).
struct PageHashEntry {
    std::string_view page;
    std::span<const ScriptHash> hashes;
};

struct UiFilesData {
    std::uint64_t hash_key = 0;
    // The file map: displacement pairs and entries in slot order.
    std::span<const Displacement> file_displacements;
    std::span<const UiFileEntry> files;
    // One hash per script file, in the byte order of the scripts' keys.
    std::span<const ScriptHash> script_hashes;
    // The per-page map, same hash key, same scheme.
    std::span<const Displacement> page_displacements;
    std::span<const PageHashEntry> page_hashes;
};

// The program's own table, written by the build step from the build folder's pages/dist.
const UiFilesData& embedded_ui_files_data();

}  // namespace mivo::ui
