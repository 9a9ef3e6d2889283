/*
 * Text helpers for the browser shell's HTTP side: they take a request target apart, read
 * Accept-Encoding and put scripts into a page. query_value and percent_encode are the two
 * directions of the same escaping, so a window's label survives the trip through its address.
 * with_init_scripts escapes each script, looks for the place in a lower-case copy of the page and
 * inserts in the original. Nothing here keeps state between calls.
 */
#include "platform/shell/browser/http_text.hpp"

#include <algorithm>
#include <cctype>

namespace mivo::shell::http_text {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A % without two hex digits after it makes the whole value fail instead of passing through. A +
// becomes a space, as in form data: "a%2Fb+c" gives "a/b c".
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // For "%4" i is 0 and the size 2, so the value fails before s[2] is read; "%41" has
            // size 3 and goes on.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(char(hi * 16 + lo));
            i += 2;
        } else if (s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower takes unsigned char values, and a plain char may be negative. Each byte gives one
    // byte, so positions in the result fit the original, which with_init_scripts relies on.
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Position just after the first tag "<name" ... ">" (case-insensitive), or npos.
std::size_t after_tag(const std::string& lower_html, std::string_view name) {
    std::string open = "<" + std::string(name);
    std::size_t at = 0;
    while ((at = lower_html.find(open, at)) != std::string::npos) {
        std::size_t next = at + open.size();
        // The name must end here, or a header tag would pass for head. The search then goes on
        // behind the false match.
        if (next < lower_html.size() && (lower_html[next] == '>' || std::isspace(static_cast<unsigned char>(lower_html[next])))) {
            std::size_t close = lower_html.find('>', next);
            return close == std::string::npos ? std::string::npos : close + 1;
        }
        at = next;
    }
    return std::string::npos;
}

// An HTML parser looks for the closing script tag and the opening of an HTML comment even inside
// JavaScript strings. A backslash after the less-than sign hides both from it, and in a string
// literal the script still reads the same characters, since an escaped slash or exclamation mark
// stands for itself.
std::string escape_script(std::string_view script) {
    std::string out;
    out.reserve(script.size());
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '<' && i + 1 < script.size()) {
            // Eight characters are the length of the longer sequence; in lower case, mixed
            // spellings are caught too.
            std::string ahead = lower(script.substr(i, 8));
            if (ahead.starts_with("</script")) {
                out += "<\\/";
                ++i;  // skip '/'
                continue;
            }
            if (ahead.starts_with("<!--")) {
                out += "<\\!";
                ++i;  // skip '!'
                continue;
            }
        }
        out.push_back(script[i]);
    }
    return out;
}

}  // namespace

std::string_view path_of(std::string_view target) {
    auto cut = target.find_first_of("?#");
    return cut == std::string_view::npos ? target : target.substr(0, cut);
}

// No value means that the key is missing or its value cannot be decoded; a key without = gives an
// empty string. The first match decides: "/bridge?window=a%20b&window=c" gives "a b".
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        auto amp = query.find('&');
        // npos as a length takes the rest of the text, so the last part, and a key without =, need
        // no case of their own.
        std::string_view part = query.substr(0, amp);
        auto eq = part.find('=');
        std::string_view k = part.substr(0, eq);
        if (k == key) {
            if (eq == std::string_view::npos) return std::string();
            return percent_decode(part.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Works byte by byte: a space becomes %20, and é, two bytes in UTF-8, becomes %C3%A9.
std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// "gzip, br;q=0.5" is accepted and "br;q=0" is not. An empty header, or one without br, gives
// false, and serve then unpacks the asset.
bool accepts_brotli(std::string_view header) {
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = trim(header.substr(0, comma));
        auto semi = item.find(';');
        std::string coding = lower(trim(item.substr(0, semi)));
        if (coding == "br") {
            if (semi == std::string_view::npos) return true;
            std::string params = lower(item.substr(semi + 1));
            auto qpos = params.find("q=");
            if (qpos == std::string::npos) return true;
            std::string_view q = trim(std::string_view(params).substr(qpos + 2));
            // q=0, q=0.0, q=0.000 refuse; anything else admits.
            bool zero = !q.empty() && q.front() == '0';
            // For 0.5 the point passes and the 5 clears zero, so br is admitted.
            for (std::size_t i = 1; zero && i < q.size(); ++i)
                if (q[i] != '.' && q[i] != '0') zero = false;
            return !zero;
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

// The scripts go right behind the opening head tag, so they run before scripts that follow it in
// the page; without a head they go behind the html tag, and without either to the very start.
std::string with_init_scripts(std::string_view html, const std::vector<std::string>& scripts) {
    if (scripts.empty()) return std::string(html);
    std::string block;
    for (const auto& s : scripts) block += "<script>" + escape_script(s) + "</script>";
    std::string lower_html = lower(html);
    std::size_t at = after_tag(lower_html, "head");
    if (at == std::string::npos) at = after_tag(lower_html, "html");
    if (at == std::string::npos) at = 0;
    std::string out(html.substr(0, at));
    out += block;
    out += html.substr(at);
    return out;
}

// Unless the browser's userAgent already names Windows, its first bracketed part is replaced:
// "Mozilla/5.0 (X11; Linux x86_64) Gecko" reads "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Gecko"
// to the page. Without brackets the part is appended.
std::string_view windows_surface_script() {
    return "(function(){var n=window.navigator,ua=String(n.userAgent);if(ua.indexOf('Windows')>=0)return;"
           "var open=ua.indexOf('('),close=open<0?-1:ua.indexOf(')',open);"
           "var w=close<0?ua+' (Windows NT 10.0; Win64; x64)':ua.slice(0,open)+'(Windows NT 10.0; Win64; x64)'+ua.slice(close+1);"
           "Object.defineProperty(n,'userAgent',{get:function(){return w;},configurable:true,enumerable:true});})();";
}

}  // namespace mivo::shell::http_text
