#include "service/http/transfer_error.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "service/http/utf8_text.hpp"

namespace mivo::http {
namespace {

// A byte count as a person reads it: whole MiB as "16 MiB", anything else in bytes.
std::string size_words(std::size_t bytes) {
    constexpr std::size_t kMiB = 1u << 20;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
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

// What this side stopped or could not do, noted by the callbacks; none when the transport failed.
std::optional<Error> own_failure(const Transfer& t, const std::string& url) {
    Error e;
    e.url = url;
    if (t.canceled) {
        e.kind = ErrorKind::Request;
        e.fault = Fault::Canceled;
        e.causes.push_back({"the request was canceled", false, false});
    } else if (!t.body_error.empty()) {
        e.kind = ErrorKind::Body;
        e.fault = Fault::Body;
        e.sentence = "the file being sent could not be read (" + utf8_lossy(t.body_reason) + ")";
        e.causes.push_back({utf8_lossy(t.body_error), false, false});
    } else if (t.too_large) {
        e.kind = ErrorKind::Body;
        e.fault = Fault::Body;
        e.sentence = "the service's answer was longer than Mivo reads (" + size_words(t.max_response) + ")";
        e.causes.push_back({"the answer body is longer than " + std::to_string(t.max_response) + " bytes", false, false});
    } else if (!t.callback_error.empty()) {
        e.kind = ErrorKind::Request;
        e.fault = Fault::Other;
        e.sentence = "Mivo stopped the exchange on a fault of its own";
        e.causes.push_back({t.callback_error, false, false});
    } else {
        return std::nullopt;
    }
    return e;
}

// The transport's code as a fault; a time-out is the connection's until it was made (and, over
// TLS, its handshake done).
Fault fault_of(CURL* h, CURLcode code, bool https) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Fault::Dns;
        case CURLE_COULDNT_CONNECT:
            return Fault::Connect;
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0, handshaken = 0;
            curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
            curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshaken);
            const bool ready = connected > 0 && (!https || handshaken > 0);
            return ready ? Fault::Timeout : Fault::ConnectTimeout;
        }
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return Fault::Reset;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return Fault::Build;
        default:
            return is_tls_code(code) ? Fault::Tls : Fault::Other;
    }
}

bool is_connect_fault(Fault f) {
    return f == Fault::Dns || f == Fault::Connect || f == Fault::Tls || f == Fault::ConnectTimeout;
}

bool is_timeout_fault(Fault f) { return f == Fault::Timeout || f == Fault::ConnectTimeout; }

// Where in the exchange it failed: building it, sending it, or the body of an answer that began.
ErrorKind kind_of(Fault fault, bool answered) {
    if (fault == Fault::Build) return ErrorKind::Builder;
    if (answered && !is_connect_fault(fault)) return ErrorKind::Body;  // the answer began, then its body failed
    return ErrorKind::Request;
}

// The sentence for the codes whose own words say less than what happened; empty for the rest.
const char* sentence_of(CURLcode code) {
    switch (code) {
        case CURLE_PARTIAL_FILE: return "the connection closed before the whole answer arrived";
        case CURLE_GOT_NOTHING: return "the service closed the connection without an answer";
        case CURLE_SEND_ERROR: return "the connection broke while the request was sent";
        case CURLE_PEER_FAILED_VERIFICATION: return "the service's certificate could not be verified";
        default: return "";
    }
}

// The transport's words for the code, its error buffer on one line, and the system's own error
// where the transport reports one for this kind of failure.
void add_transport_causes(Error& e, CURL* h, CURLcode code, const char* errbuf) {
    const bool connect = is_connect_fault(e.fault);
    const bool timeout = is_timeout_fault(e.fault);
    e.causes.push_back({curl_easy_strerror(code), connect, timeout});
    if (errbuf[0] != '\0') {
        std::string detail = utf8_lossy(errbuf);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        std::replace_if(detail.begin(), detail.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        e.causes.push_back({std::move(detail), connect, timeout});
    }
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    const bool system_level = e.fault == Fault::Connect || e.fault == Fault::ConnectTimeout ||
                              e.fault == Fault::Reset || e.fault == Fault::Tls;
    if (system_level && os_errno != 0) {
        const int err = static_cast<int>(os_errno);
        e.causes.push_back({system_text(err), connect, timeout || err == ETIMEDOUT});
    }
}

}  // namespace

Error transfer_error(CURL* h, CURLcode code, const Transfer& t, const std::string& url, const char* errbuf,
                     bool https) {
    if (auto own = own_failure(t, url)) return std::move(*own);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    Error e;
    e.url = url;
    e.fault = fault_of(h, code, https);
    e.kind = kind_of(e.fault, status > 0);
    e.sentence = sentence_of(code);
    add_transport_causes(e, h, code, errbuf);
    return e;
}

}  // namespace mivo::http
