/*
 * Sends one HTTP request on a libcurl easy handle and turns the outcome into a response or a
 * structured error. A send first checks the request, opens its body and builds the header lines,
 * and only then takes a handle from the pool, configures it and runs the transfer. The pool of
 * idle handles is the state that concurrent sends share, and a mutex guards it. A handle on loan
 * belongs to a single send until its lease ends.
 */
#include "service/http/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "service/http/request_setup.hpp"
#include "service/http/transfer.hpp"
#include "service/http/transfer_error.hpp"
#include "service/http/utf8_text.hpp"

namespace mivo::http {

std::string Response::body_text() const { return utf8_lossy(body); }

namespace {

// The global set-up runs once per process, whichever thread comes first. Its result is remembered,
// so after a failure later calls return false without another try.
bool global_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
    return ok;
}

// The answer of a transfer the transport ended with `code`: a failed one whose final status line
// arrived and only the body failed is still the answer, with its body failure.
std::expected<Response, Error> failed_answer(CURL* h, CURLcode code, const Transfer& t, Response& response,
                                             const std::string& url, const char* errbuf) {
    const bool https = url.size() > 5 && std::tolower(static_cast<unsigned char>(url[4])) == 's';
    Error e = transfer_error(h, code, t, url, errbuf, https);
    long answered = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answered);
    // A cancelled request, an unreadable request body or a failed callback stays an error even if
    // a status had already arrived.
    const bool request_side = t.canceled || !t.body_error.empty() || !t.callback_error.empty();
    // Starting at 200 leaves out interim answers: if the connection breaks after a 100, there is
    // no final status to report.
    if (!request_side && e.kind == ErrorKind::Body && answered >= 200 && answered <= 999) {
        response.status = static_cast<std::uint16_t>(answered);
        response.body_failure = std::move(e);
        return std::move(response);
    }
    return std::unexpected(std::move(e));
}

}  // namespace

// The lock covers only the idle list; the configuration is written in make before any other thread
// can see it, and is read without locking.
struct Client::Impl {
    ClientConfig config;
    std::mutex mu;
    std::vector<CURL*> idle;  // handles keep their connections between requests

    ~Impl() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }

    // May return null when the list is empty and libcurl cannot make a new handle; the caller must
    // check.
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
        // Clears the options that point into the finished send before another thread can take the
        // handle.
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
    // Making one handle now shows a transport that cannot work at once rather than at the first
    // send. The handle is not wasted: it becomes the pool's first entry.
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
    const std::string& url = request.url;
    // Everything that can refuse the request is checked before a connection is made.
    if (auto refused = refusal(request)) return std::unexpected(std::move(*refused));

    // The response, transfer, body file and header lines are declared before the lease, so they
    // are destroyed after it. The handle that points to them is reset or cleaned up first.
    Response response;
    Transfer t;
    t.response = &response;
    t.max_response = impl_->config.max_response_bytes;
    t.options = &options;
    BodyFile file;
    if (auto opened = open_body(request, t, file); !opened) return std::unexpected(std::move(opened.error()));
    HeaderLines lines;
    if (!fill_header_lines(request, lines)) {
        return std::unexpected(Error::builder(url, "out of memory while building the headers"));
    }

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
    set_up(h, impl_->config, request, t, lines, errbuf);
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) return failed_answer(h, code, t, response, url, errbuf);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports 0 when it received no status. The range check also keeps the cast to 16 bits
    // from cutting the number.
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
    // The transport worked, so the handle is kept even when the status is a 404 or a 500.
    lease.reusable = true;
    return response;
}

}  // namespace mivo::http
