#include "service/http/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/runtime/child_descriptors.hpp"
#include "service/http/header_rules.hpp"
#include "service/http/url_rules.hpp"
#include "service/http/utf8_text.hpp"

namespace mivo::http {

std::string Response::body_text() const { return utf8_lossy(body); }

namespace {

bool global_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
    return ok;
}

bool is_method_token(std::string_view m) {
    if (m.empty()) return false;
    return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
        return h.first.size() == name.size() &&
               std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    });
}

// A byte count as a person reads it: whole MiB as "16 MiB", anything else in bytes.
std::string size_words(std::size_t bytes) {
    constexpr std::size_t kMiB = 1u << 20;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string system_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in `buf`.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? std::string(text) : std::string();
}

// Everything the transfer's C callbacks share; none of them lets an exception out.
struct Transfer {
    // Body source.
    const std::string* memory = nullptr;
    int fd = -1;
    std::string file_label;
    std::uint64_t file_offset = 0;
    std::uint64_t body_len = 0;
    std::uint64_t body_pos = 0;

    Response* response = nullptr;
    std::size_t max_response = 0;

    const SendOptions* options = nullptr;
    std::uint64_t last_reported = std::numeric_limits<std::uint64_t>::max();

    bool too_large = false;
    bool canceled = false;
    std::string body_error;      // the request body could not be read
    std::string body_reason;     // why, in the system's words
    std::string callback_error;  // the caller's progress function failed

    bool cancel_raised() const {
        return options->cancel && options->cancel->load(std::memory_order_relaxed);
    }
};

std::size_t read_body(char* buf, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel_raised()) {
        t->canceled = true;
        return CURL_READFUNC_ABORT;
    }
    const std::uint64_t left = t->body_len - t->body_pos;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * n));
    if (want == 0) return 0;
    if (t->memory) {
        std::memcpy(buf, t->memory->data() + t->body_pos, want);
        t->body_pos += want;
        return want;
    }
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r = ::pread(t->fd, buf + got, want - got,
                                  static_cast<off_t>(t->file_offset + t->body_pos + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            t->body_reason = system_text(errno);
            t->body_error = "cannot read " + t->file_label + ": " + t->body_reason;
            return CURL_READFUNC_ABORT;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    if (got == 0) {
        t->body_reason = "it ended early";
        t->body_error = "cannot read " + t->file_label + ": early eof";
        return CURL_READFUNC_ABORT;
    }
    t->body_pos += got;
    return got;
}

int seek_body(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->body_len) {
        return CURL_SEEKFUNC_FAIL;
    }
    t->body_pos = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

std::size_t write_answer(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t->options->on_answer_bytes) {
        try {
            t->options->on_answer_bytes(*t->response, len);
        } catch (...) {
            t->callback_error = "the download progress function failed";
            return 0;
        }
    }
    if (!t->options->keep_body) return len;
    try {
        if (t->response->body.size() + len > t->max_response) {
            // Kept up to the limit, so the answer has the part that fits.
            t->response->body.append(data, t->max_response - t->response->body.size());
            t->too_large = true;
            return 0;  // makes the transfer fail with a write error
        }
        t->response->body.append(data, len);
    } catch (...) {
        t->too_large = true;
        return 0;
    }
    return len;
}

std::size_t header_line(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
        if (line.starts_with("HTTP/")) {
            t->response->headers.clear();  // a new answer begins (after "100 Continue", say)
            // Its status, for those who watch the body arrive; the final one is set at the end.
            if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
                std::uint16_t code = 0;
                for (char c : line.substr(sp + 1, 3)) code = std::uint16_t(code * 10 + (c >= '0' && c <= '9' ? c - '0' : 0));
                t->response->status = code;
            }
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos &&
                                                      t->response->headers.size() < 500) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
    } catch (...) {
        return 0;
    }
    return len;
}

// Every connection's socket closes on exec: no program this one starts may hold it.
int socket_opened(void*, curl_socket_t fd, curlsocktype) {
    close_on_exec(fd);
    return CURL_SOCKOPT_OK;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel_raised()) {
        t->canceled = true;
        return 1;
    }
    if (t->options->on_upload_progress && t->body_len > 0) {
        const std::uint64_t sent = std::min<std::uint64_t>(ulnow < 0 ? 0 : static_cast<std::uint64_t>(ulnow), t->body_len);
        if (sent != t->last_reported) {
            t->last_reported = sent;
            try {
                t->options->on_upload_progress(sent, t->body_len);
            } catch (...) {
                t->callback_error = "the upload progress function failed";
                return 1;
            }
        }
    }
    return 0;
}

bool is_tls_code(CURLcode c) {
    switch (c) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

// Turns a failed transfer into the structured error.
Error transfer_error(CURL* h, CURLcode code, const Transfer& t, const std::string& url, const char* errbuf,
                     bool https) {
    Error e;
    e.url = url;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const bool answered = status > 0;

    if (t.canceled) {
        e.kind = ErrorKind::Request;
        e.fault = Fault::Canceled;
        e.causes.push_back({"the request was canceled", false, false});
        return e;
    }
    if (!t.body_error.empty()) {
        e.kind = ErrorKind::Body;
        e.fault = Fault::Body;
        e.sentence = "the file being sent could not be read (" + utf8_lossy(t.body_reason) + ")";
        e.causes.push_back({utf8_lossy(t.body_error), false, false});
        return e;
    }
    if (t.too_large) {
        e.kind = ErrorKind::Body;
        e.fault = Fault::Body;
        e.sentence = "the service's answer was longer than Mivo reads (" + size_words(t.max_response) + ")";
        e.causes.push_back({"the answer body is longer than " + std::to_string(t.max_response) + " bytes", false, false});
        return e;
    }
    if (!t.callback_error.empty()) {
        e.kind = ErrorKind::Request;
        e.fault = Fault::Other;
        e.sentence = "Mivo stopped the exchange on a fault of its own";
        e.causes.push_back({t.callback_error, false, false});
        return e;
    }

    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            e.fault = Fault::Dns;
            break;
        case CURLE_COULDNT_CONNECT:
            e.fault = Fault::Connect;
            break;
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0, handshaken = 0;
            curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
            curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshaken);
            const bool ready = connected > 0 && (!https || handshaken > 0);
            e.fault = ready ? Fault::Timeout : Fault::ConnectTimeout;
            break;
        }
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            e.fault = Fault::Reset;
            break;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            e.fault = Fault::Build;
            break;
        default:
            e.fault = is_tls_code(code) ? Fault::Tls : Fault::Other;
            break;
    }
    const bool connect = e.fault == Fault::Dns || e.fault == Fault::Connect || e.fault == Fault::Tls ||
                         e.fault == Fault::ConnectTimeout;
    const bool timeout = e.fault == Fault::Timeout || e.fault == Fault::ConnectTimeout;
    if (e.fault == Fault::Build) {
        e.kind = ErrorKind::Builder;
    } else if (answered && !connect) {
        e.kind = ErrorKind::Body;  // the answer began, then its body failed
    } else {
        e.kind = ErrorKind::Request;
    }

    switch (code) {
        case CURLE_PARTIAL_FILE: e.sentence = "the connection closed before the whole answer arrived"; break;
        case CURLE_GOT_NOTHING: e.sentence = "the service closed the connection without an answer"; break;
        case CURLE_SEND_ERROR: e.sentence = "the connection broke while the request was sent"; break;
        case CURLE_PEER_FAILED_VERIFICATION: e.sentence = "the service's certificate could not be verified"; break;
        default: break;
    }
    e.causes.push_back({curl_easy_strerror(code), connect, timeout});
    if (errbuf[0] != '\0') {
        std::string detail = utf8_lossy(errbuf);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        std::replace_if(detail.begin(), detail.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        e.causes.push_back({std::move(detail), connect, timeout});
    }
    // The system's own error, where the transport reports one for this kind of failure.
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    const bool system_level = e.fault == Fault::Connect || e.fault == Fault::ConnectTimeout ||
                              e.fault == Fault::Reset || e.fault == Fault::Tls;
    if (system_level && os_errno != 0) {
        const int err = static_cast<int>(os_errno);
        e.causes.push_back({system_text(err), connect, timeout || err == ETIMEDOUT});
    }
    return e;
}

}  // namespace

struct Client::Impl {
    ClientConfig config;
    std::mutex mu;
    std::vector<CURL*> idle;  // handles keep their connections between requests

    ~Impl() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }

    CURL* take() {
        {
            std::lock_guard lock(mu);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* h) {
        curl_easy_reset(h);
        std::lock_guard lock(mu);
        idle.push_back(h);
    }
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

const ClientConfig& Client::config() const { return impl_->config; }

std::expected<Client, Error> Client::make(ClientConfig config) {
    if (!global_ready()) {
        Error e;
        e.kind = ErrorKind::Builder;
        e.fault = Fault::Build;
        e.sentence = "the HTTP transport could not be initialised";
        e.causes.push_back({"the HTTP transport could not be initialised", false, false});
        return std::unexpected(std::move(e));
    }
    auto impl = std::make_shared<Impl>();
    impl->config = config;
    CURL* probe = curl_easy_init();
    if (!probe) {
        Error e;
        e.kind = ErrorKind::Builder;
        e.fault = Fault::Build;
        e.sentence = "the HTTP transport could not make a connection handle";
        e.causes.push_back({"the HTTP transport could not make a connection handle", false, false});
        return std::unexpected(std::move(e));
    }
    impl->idle.push_back(probe);
    return Client(std::move(impl));
}

std::expected<Response, Error> Client::send(const Request& request, const SendOptions& options) const {
    const ClientConfig& cfg = impl_->config;
    const std::string& url = request.url;

    // Everything that can refuse the request is checked before a connection is made.
    if (auto ok = check_service_url(url); !ok) return std::unexpected(Error::builder(url, ok.error()));
    if (!is_method_token(request.method)) {
        return std::unexpected(Error::builder(url, "the request method is not valid"));
    }
    for (const auto& [name, value] : request.headers) {
        if (auto ok = check_header(name, value); !ok) return std::unexpected(Error::builder(url, ok.error()));
    }

    Response response;
    Transfer t;
    t.response = &response;
    t.max_response = cfg.max_response_bytes;
    t.options = &options;

    struct FdClose {
        int fd = -1;
        ~FdClose() {
            if (fd >= 0) ::close(fd);
        }
    } file;
    const bool has_body = !std::holds_alternative<std::monostate>(request.body);
    if (const auto* bytes = std::get_if<std::string>(&request.body)) {
        t.memory = bytes;
        t.body_len = bytes->size();
    } else if (const auto* range = std::get_if<FileRange>(&request.body)) {
        t.file_label = range->path.string();
        file.fd = ::open(range->path.c_str(), O_RDONLY | O_CLOEXEC);
        auto body_failure = [&](std::string reason, std::string why) {
            Error e;
            e.kind = ErrorKind::Body;
            e.fault = Fault::Body;
            e.url = url;
            e.sentence = "the file to send could not be read (" + utf8_lossy(reason) + ")";
            e.causes.push_back({utf8_lossy("cannot read " + t.file_label + ": " + why), false, false});
            return std::unexpected(std::move(e));
        };
        if (file.fd < 0) {
            const std::string reason = system_text(errno);
            return body_failure(reason, reason);
        }
        struct stat st{};
        if (::fstat(file.fd, &st) != 0) {
            const std::string reason = system_text(errno);
            return body_failure(reason, reason);
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Checked without overflow: offset + length must not pass the end of the file.
        if (range->offset > size || range->length > size - range->offset) {
            return body_failure("it is shorter than the part to send", "early eof");
        }
        if (range->length > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
            return body_failure("the part to send is too long", "the range is too long");
        }
        t.fd = file.fd;
        t.file_offset = range->offset;
        t.body_len = range->length;
    }

    struct Lines {
        curl_slist* l = nullptr;
        ~Lines() { curl_slist_free_all(l); }
    } lines;
    auto add = [&](const std::string& line) -> bool {
        curl_slist* next = curl_slist_append(lines.l, line.c_str());
        if (!next) return false;
        lines.l = next;
        return true;
    };
    bool lines_ok = true;
    for (const auto& [name, value] : request.headers) {
        // "name;" is how the transport is told to send a header with an empty value.
        lines_ok = lines_ok && add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!has_header(request.headers, "expect")) lines_ok = lines_ok && add("Expect:");
    const bool bodyless_post = !has_body && request.method == "POST";
    if (bodyless_post && !has_header(request.headers, "content-type")) lines_ok = lines_ok && add("Content-Type:");
    if (!lines_ok) return std::unexpected(Error::builder(url, "out of memory while building the headers"));

    CURL* h = impl_->take();
    if (!h) return std::unexpected(Error::builder(url, "the HTTP transport could not make a connection handle"));
    // A handle goes back to the pool only after a transfer that worked: one that failed
    // may hold a broken connection and the system error of this failure.
    struct Lease {
        Impl* impl;
        CURL* h;
        bool reusable = false;
        ~Lease() {
            if (reusable) {
                impl->give_back(h);
            } else {
                curl_easy_cleanup(h);
            }
        }
    } lease{impl_.get(), h};

    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, socket_opened);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // One connection per request, closed after it: libcurl sends a request a second time,
    // unasked, when a connection it reuses turns out closed before any answer. A new
    // connection is never retried that way, so each send is exactly one request.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.l);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_answer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    if (has_body) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body_len));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_body);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(cfg.upload_buffer_bytes));
        if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (bodyless_post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        const bool https = url.size() > 5 && std::tolower(static_cast<unsigned char>(url[4])) == 's';
        Error e = transfer_error(h, code, t, url, errbuf, https);
        // The final status line arrived and only the body failed: that is still the answer.
        long answered = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answered);
        const bool request_side = t.canceled || !t.body_error.empty() || !t.callback_error.empty();
        if (!request_side && e.kind == ErrorKind::Body && answered >= 200 && answered <= 999) {
            response.status = static_cast<std::uint16_t>(answered);
            response.body_failure = std::move(e);
            return response;
        }
        return std::unexpected(std::move(e));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0 || status > 999) {
        Error e;
        e.kind = ErrorKind::Request;
        e.fault = Fault::Other;
        e.url = url;
        e.sentence = "the service's answer had no status line";
        e.causes.push_back({"the server sent no HTTP status", false, false});
        return std::unexpected(std::move(e));
    }
    response.status = static_cast<std::uint16_t>(status);
    lease.reusable = true;
    return response;
}

}  // namespace mivo::http
