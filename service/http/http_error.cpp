/*
 * Puts the failures of an exchange into words and builds the two errors that need no transport
 * details. An error carries two wordings: a technical line made from its kind and URL, and a plain
 * sentence chosen by its fault. The finer sentence stored in the error may be empty, and the
 * fault's sentence then stands in for it.
 */
#include "service/http/http_error.hpp"

#include "service/http/status_reason.hpp"

namespace mivo::http {

std::string kind_text(ErrorKind kind, std::uint16_t status) {
    switch (kind) {
        case ErrorKind::Builder: return "builder error";
        case ErrorKind::Request: return "error sending request";
        case ErrorKind::Redirect: return "error following redirect";
        case ErrorKind::Status: {
            // Outside 400 to 499 the text says server error: 404 is a client error, 503 a server
            // error, and so is the default status 0.
            std::string out = (status >= 400 && status <= 499) ? "HTTP status client error"
                                                               : "HTTP status server error";
            out += " (";
            out += status_with_reason(status);
            out += ")";
            return out;
        }
        case ErrorKind::Body: return "request or response body error";
        case ErrorKind::Decode: return "error decoding response body";
        case ErrorKind::Upgrade: return "error upgrading connection";
    }
    // Reached only by a value that is none of the named kinds.
    return "error sending request";
}

std::string fault_sentence(Fault fault, std::uint16_t status) {
    switch (fault) {
        case Fault::Build: return "the request could not be made";
        case Fault::Dns: return "the service's name could not be looked up";
        case Fault::Connect: return "the service could not be reached";
        case Fault::Tls: return "the secure connection to the service could not be made";
        case Fault::ConnectTimeout: return "the connection to the service took too long to open";
        case Fault::Timeout: return "the service took too long to answer";
        case Fault::Reset: return "the connection broke before the whole answer arrived";
        case Fault::Body: return "the answer could not be read";
        case Fault::Status: return "the service answered HTTP " + status_with_reason(status);
        case Fault::Canceled: return "the request was given up";
        // Leaves the switch for the general sentence below, which also serves a value outside the
        // enumeration.
        case Fault::Other: break;
    }
    return "the exchange with the service failed";
}

std::string Error::description() const {
    std::string out = kind_text(kind, status);
    // The whole URL goes into this line, query included, so it does not belong in text meant for a
    // person.
    if (url) {
        out += " for url (";
        out += *url;
        out += ")";
    }
    return out;
}

Error Error::builder(std::optional<std::string> url, std::string why) {
    Error e;
    e.kind = ErrorKind::Builder;
    e.fault = Fault::Build;
    e.url = std::move(url);
    // Copied here and moved into the cause on the next line; the other order would leave the
    // sentence without its text.
    e.sentence = why;
    e.causes.push_back(ErrorCause{std::move(why), false, false});
    return e;
}

Error Error::status_error(std::uint16_t status, std::optional<std::string> url) {
    Error e;
    e.kind = ErrorKind::Status;
    e.fault = Fault::Status;
    e.status = status;
    e.url = std::move(url);
    // The sentence and the causes stay empty, so the status and the fault carry the whole meaning.
    return e;
}

}  // namespace mivo::http
