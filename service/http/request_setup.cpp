/*
 * Prepares a request for libcurl in the steps a send goes through: refuse what breaks the rules,
 * open the body, build the header lines, then set the options on a handle. The body step records
 * in the transfer where the bytes come from and how many there are, and the option step reads that
 * length, so the body must be opened first. The open file and the header list have owners that
 * release them, while the transfer and the handle merely borrow them. Both owners must therefore
 * outlive the transfer.
 */
#include "service/http/request_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>

#include "service/http/header_rules.hpp"
#include "service/http/url_rules.hpp"
#include "service/http/utf8_text.hpp"

namespace mivo::http {
namespace {

// Stricter than HTTP's own token rule: capital letters only, so "get" and "M-SEARCH" are refused.
bool is_method_token(std::string_view m) {
    if (m.empty()) return false;
    return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
        // The sizes are compared first because std::equal takes its length from the first range
        // alone and would read past a shorter name.
        return h.first.size() == name.size() &&
               std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    });
}

// An empty string still counts as a body: it is sent as an upload of length 0, unlike the
// monostate.
bool has_body(const Request& request) { return !std::holds_alternative<std::monostate>(request.body); }

bool is_bodyless_post(const Request& request) { return !has_body(request) && request.method == "POST"; }

// The method and, with a body, where the transport reads it.
void set_method(CURL* h, const ClientConfig& cfg, const Request& request, Transfer& t) {
    if (has_body(request)) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body_len));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        // Lets libcurl move back in the body when it has to send the bytes again, as during some
        // authentication exchanges.
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_body);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(cfg.upload_buffer_bytes));
        // Upload mode sends PUT by itself. For another method, such as POST, this replaces the
        // word in the request line and leaves the body handling as it is.
        if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // Tells libcurl to expect no answer body. With only the method name replaced, it would
        // wait for the bytes a HEAD answer announces but does not carry.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (is_bodyless_post(request)) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // Without explicit empty fields, libcurl would ask the read callback for the body of this
        // POST.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

}  // namespace

// The URL, the method and then the headers in their order are checked; the first broken rule gives
// the error, and nullopt means the request may go on.
std::optional<Error> refusal(const Request& request) {
    const std::string& url = request.url;
    if (auto ok = check_service_url(url); !ok) return Error::builder(url, ok.error());
    if (!is_method_token(request.method)) return Error::builder(url, "the request method is not valid");
    for (const auto& [name, value] : request.headers) {
        if (auto ok = check_header(name, value); !ok) return Error::builder(url, ok.error());
    }
    return std::nullopt;
}

BodyFile::~BodyFile() {
    if (fd >= 0) ::close(fd);
}

// Fills in the transfer's body source and length; without a body, the transfer stays as it was.
// Bytes in memory are not copied, so the request must outlive the transfer.
std::expected<void, Error> open_body(const Request& request, Transfer& t, BodyFile& file) {
    if (const auto* bytes = std::get_if<std::string>(&request.body)) {
        t.memory = bytes;
        t.body_len = bytes->size();
        return {};
    }
    const auto* range = std::get_if<FileRange>(&request.body);
    if (!range) return {};
    t.file_label = range->path.string();
    file.fd = ::open(range->path.c_str(), O_RDONLY | O_CLOEXEC);
    // The short reason goes into the sentence for a person; the path and the technical cause go
    // only into the cause for the log.
    auto body_failure = [&](std::string reason, std::string why) {
        Error e;
        e.kind = ErrorKind::Body;
        e.fault = Fault::Body;
        e.url = request.url;
        e.sentence = "the file to send could not be read (" + utf8_lossy(reason) + ")";
        e.causes.push_back({utf8_lossy("cannot read " + t.file_label + ": " + why), false, false});
        return std::unexpected(std::move(e));
    };
    if (file.fd < 0) {
        // Read errno before anything else runs, since building the error's strings may change it.
        const std::string reason = system_text(errno);
        return body_failure(reason, reason);
    }
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) {
        const std::string reason = system_text(errno);
        return body_failure(reason, reason);
    }
    // With a size of 100, offset 90 and length 20 are refused because only 10 bytes remain; offset
    // 100 with length 0 passes.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Checked without overflow: offset + length must not pass the end of the file.
    if (range->offset > size || range->length > size - range->offset) {
        return body_failure("it is shorter than the part to send", "early eof");
    }
    // The length is later cast to the signed curl_off_t, where a larger value would turn negative.
    if (range->length > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
        return body_failure("the part to send is too long", "the range is too long");
    }
    // A borrowed descriptor: the BodyFile closes it.
    t.fd = file.fd;
    t.file_offset = range->offset;
    t.body_len = range->length;
    return {};
}

HeaderLines::~HeaderLines() { curl_slist_free_all(list); }

bool fill_header_lines(const Request& request, HeaderLines& lines) {
    auto add = [&](const std::string& line) -> bool {
        // Append copies the line, so a temporary string will do. On failure it returns null and
        // leaves the old list intact, which is why the list is replaced only after the check.
        curl_slist* next = curl_slist_append(lines.list, line.c_str());
        if (!next) return false;
        lines.list = next;
        return true;
    };
    bool ok = true;
    for (const auto& [name, value] : request.headers) {
        // "name;" is how the transport is told to send a header with an empty value.
        ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
    }
    // A name with a colon and no value removes the header. Otherwise libcurl may add "Expect:
    // 100-continue" to a larger upload and pause for the server's go-ahead.
    if (!has_header(request.headers, "expect")) ok = ok && add("Expect:");
    // Suppresses the form content type that libcurl gives a POST by default; this one has no
    // content.
    if (is_bodyless_post(request) && !has_header(request.headers, "content-type")) ok = ok && add("Content-Type:");
    return ok;
}

// The handle keeps the addresses of the transfer, the header list and the error buffer, so all
// three must stay valid while the transfer runs.
void set_up(CURL* h, const ClientConfig& cfg, const Request& request, Transfer& t, const HeaderLines& lines,
            char* errbuf) {
    // Emptied first, so that text found here afterwards comes from this transfer.
    errbuf[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, socket_opened);
    // Keeps libcurl from using signals for its time-outs, which is not workable with several
    // sending threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back to the caller as an ordinary 3xx answer.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate match the host name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // One connection per request, closed after it: libcurl sends a request a second time,
    // unasked, when a connection it reuses turns out closed before any answer. A new
    // connection is never retried that way, so each send is exactly one request.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // Keeps loopback requests off a proxy that the environment may name.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_answer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // libcurl calls the progress function only when this is switched off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    set_method(h, cfg, request, t);
}

}  // namespace mivo::http
