/*
 * Looks up embedded files and page script hashes by exact path. A lookup computes one slot and
 * then compares the key stored there; the asset functions build on the same lookup. Entries, keys
 * and stored bytes are handed out as references into the table data, which must outlive them.
 * Decoding waits until get or decompress is called.
 */
#include "app/context/embedded/ui_files.hpp"

#include "app/context/embedded/brotli_decode.hpp"
#include "app/context/embedded/mime_type.hpp"

namespace mivo::ui {

const UiFileEntry* UiFiles::find(std::string_view path) const {
    const auto slot = phf_slot(path, data_->hash_key, data_->file_displacements, data_->files.size());
    if (!slot) return nullptr;
    const UiFileEntry& e = data_->files[*slot];
    // An unknown path also hashes to some slot, so without this comparison it would return another
    // file's entry.
    return e.key == path ? &e : nullptr;
}

std::optional<std::vector<std::uint8_t>> UiFiles::get(std::string_view path) const {
    const UiFileEntry* e = find(path);
    if (!e) return std::nullopt;
    return brotli_decode(stored_bytes(*e));
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> UiFiles::files() const {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    out.reserve(data_->files.size());
    for (const UiFileEntry& e : data_->files) out.emplace_back(e.key, stored_bytes(e));
    return out;
}

std::vector<ScriptHash> UiFiles::script_hashes(std::string_view page) const {
    // The shared hashes are returned even when the page has no entry of its own.
    std::vector<ScriptHash> out(data_->script_hashes.begin(), data_->script_hashes.end());
    const auto slot = phf_slot(page, data_->hash_key, data_->page_displacements, data_->page_hashes.size());
    if (slot) {
        const PageHashEntry& e = data_->page_hashes[*slot];
        if (e.page == page) out.insert(out.end(), e.hashes.begin(), e.hashes.end());
    }
    return out;
}

const UiFiles& embedded_ui_files() {
    static const UiFiles files(embedded_ui_files_data());
    return files;
}

std::optional<std::vector<std::uint8_t>> Asset::decompress() const {
    if (!is_brotli) return std::vector<std::uint8_t>(compressed.begin(), compressed.end());
    return brotli_decode(compressed);
}

std::optional<Asset> find_asset(const UiFiles& files, std::string_view path) {
    const UiFileEntry* e = files.find(path);
    if (!e) return std::nullopt;
    // The path comes from the entry rather than the argument, so the asset does not depend on the
    // lifetime of the caller's string.
    return Asset{e->key, mime_type_for(e->key), stored_bytes(*e), true};
}

std::optional<Asset> find_asset(std::string_view path) { return find_asset(embedded_ui_files(), path); }

}  // namespace mivo::ui
