/*
 * Turns version values and the list of output endpoints into short display texts; missing data
 * gives an empty string or no value instead of an error. Version values go through one reader that
 * refuses overlong ones and trims the rest. The build number decides whether there is a version
 * line at all, while the other values only add to it. The device list is built by plain calls to
 * the backend, and the variant with a timeout runs that same code on a detached thread and waits
 * for its single reply.
 */
#include "capture/audio/machine.hpp"

#include "core/runtime/one_reply.hpp"
#include "core/runtime/decimal.hpp"
#include "core/runtime/named_thread.hpp"

namespace mivo::capture::audio {

namespace {

// i must lie below s.size(), as the byte is read unchecked. len is written only when the answer is
// true: 1 for ASCII, 2 or 3 bytes for the others.
bool ascii_or_unicode_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        len = 1;
        return true;
    }
    // Common multi-byte white space: U+00A0, U+2000–U+200A, U+3000 and friends.
    static constexpr std::string_view spaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                  "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                  "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                                  "\u3000"};
    for (auto sp : spaces)
        if (s.substr(i, sp.size()) == sp) {
            len = sp.size();
            return true;
        }
    return false;
}

std::string trim(std::string_view s) {
    std::size_t b = 0, len = 0;
    while (b < s.size() && ascii_or_unicode_space_at(s, b, len)) b += len;
    std::size_t e = s.size();
    // From the back the start of the last character is unknown, so tails of 1, 2 and 3 bytes are
    // tried. The space found must fill the whole tail: in "a b", k = 2 meets the blank, but its
    // length is 1, so the b stays.
    for (;;) {
        bool cut = false;
        for (std::size_t k = 1; k <= 3 && k <= e - b; ++k)
            if (ascii_or_unicode_space_at(s, e - k, len) && len == k) {
                e -= k;
                cut = true;
                break;
            }
        if (!cut) break;
    }
    return std::string(s.substr(b, e - b));
}

std::size_t utf8_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::optional<std::string> read_current_version_value(mivo::audio::OsVersion& os, std::string_view name) {
    auto v = os.version_value(name);
    if (!v) return std::nullopt;
    // Counted before NULs and blanks are cut, so padding counts towards the 64.
    if (utf8_chars(*v) >= 64) return std::nullopt;  // longer than the 128-byte buffer
    while (!v->empty() && v->back() == '\0') v->pop_back();
    std::string t = trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
}


std::optional<std::uint32_t> windows_build(mivo::audio::OsVersion& os) {
    auto v = read_current_version_value(os, "CurrentBuild");
    if (!v) return std::nullopt;
    return parse_u32_decimal(*v);
}

std::string windows_version_text(mivo::audio::OsVersion& os) {
    const auto build = windows_build(os);
    if (!build) return {};
    // The build alone tells the two apart: 22631 gives 11, 19045 gives 10.
    const char* major = *build >= 22000 ? "11" : "10";
    std::string name;
    if (auto dv = read_current_version_value(os, "DisplayVersion")) name = *dv;
    else if (auto rid = read_current_version_value(os, "ReleaseId")) name = *rid;
    std::string suffix;
    if (auto ubr = os.version_number("UBR")) suffix = "." + std::to_string(*ubr);
    // Without a name the text holds two blanks in a row, as in "Windows 10  (19045)"; the loop
    // below joins them.
    const std::string text = std::string("Windows ") + major + " " + name + " (" + std::to_string(*build) + suffix + ")";
    // Every two blanks become one, scanning once from the left.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') {
            out += ' ';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Counts the bytes that begin a character and cuts only where one more begins after the limit, so
// no UTF-8 sequence is split and a text of exactly limit characters comes back unchanged. With
// limit 3, "abcd" becomes "abc…", which is 4 characters with the mark.
std::string cut_to_chars(std::string text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == limit) {
            text.resize(i);
            return text + "\u2026";
        }
        ++chars;
    }
    return text;
}

std::string list_output_devices(mivo::audio::Backend& be) {
    if (!be.reachable()) return {};
    std::optional<std::string> general, calls;
    if (auto d = be.default_endpoint(mivo::audio::Flow::render, mivo::audio::Role::general)) general = d->id;
    if (auto d = be.default_endpoint(mivo::audio::Flow::render, mivo::audio::Role::phone)) calls = d->id;
    auto list = be.endpoints(mivo::audio::Flow::render);
    if (!list) return {};
    std::string out;
    bool first = true;
    for (const auto& e : *list) {
        std::string entry = e.name.empty() ? "?" : e.name;
        // One device can carry both marks. An empty id matches nothing, so an endpoint without an
        // id is not taken for the default.
        if (!e.id.empty() && general && e.id == *general) entry += " [default]";
        if (!e.id.empty() && calls && e.id == *calls) entry += " [calls]";
        if (!first) out += " \u00b7 ";
        out += entry;
        first = false;
    }
    return cut_to_chars(std::move(out), 400);
}

std::string list_outputs_with_timeout(std::shared_ptr<mivo::audio::Backend> be) {
    auto ch = OneReply<std::string>::make();
    auto sender = std::make_shared<OneReply<std::string>::Sender>(ch);
    // The thread owns references to the backend and the sender, so it can finish after the caller
    // has stopped waiting and returned.
    auto thread = try_spawn_named("mivo-outputs", [be, sender] { sender->send(list_output_devices(*be)); });
    if (!thread) return {};
    thread->detach();
    std::optional<std::string> text;
    Clock& clock = be->clock();
    if (ch->wait_until(clock, Clock::deadline_after(clock.awake(), std::chrono::seconds(1)), text) ==
        OneReply<std::string>::Outcome::reply)
        return std::move(*text);
    return {};
}

}  // namespace mivo::capture::audio
