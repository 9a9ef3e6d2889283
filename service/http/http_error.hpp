// The structured failure of one HTTP exchange: an outer kind with its own one-line
// description, the URL when known, the chain of underlying causes with their texts (the transport's
// own words, for the log), and a person's sentence for what happened, which names no address.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::http {

// The outer kind of a failure; each has its own description text.
enum class ErrorKind {
    Builder,   // the request could not be built ("builder error")
    Request,   // sending the request failed ("error sending request")
    Redirect,  // a redirect could not be followed
    Status,    // the answer's status is an error (only made on request, see status_error)
    Body,      // the request or answer body failed
    Decode,    // the answer body could not be decoded
    Upgrade,   // the connection could not be upgraded
};

// What went wrong, finer than the kind, for callers and tests that branch on it.
enum class Fault {
    Build,           // refused before anything was sent (URL rule, bad header, bad method)
    Dns,             // the host name could not be looked up
    Connect,         // no TCP connection (refused, unreachable)
    Tls,             // the TLS handshake or the peer's certificate failed
    ConnectTimeout,  // the connect time limit ran out before the connection was made
    Timeout,         // the whole-request time limit ran out after connecting
    Reset,           // the connection broke (reset, closed early, nothing answered)
    Body,            // the request body could not be read, or the answer body was refused
    Status,          // an error status turned into a failure
    Canceled,        // the caller's cancel flag was raised
    Other,
};

struct ErrorCause {
    std::string text;      // one line, as the transport layer or the system words it
    bool connect = false;  // a failure to establish the connection (lookup, TCP, TLS, proxy tunnel)
    bool timeout = false;  // a time-out (request limit, transport, or the system's "timed out")
};

struct Error {
    ErrorKind kind = ErrorKind::Request;
    Fault fault = Fault::Other;
    std::optional<std::string> url;
    std::uint16_t status = 0;        // ErrorKind::Status only
    std::vector<ErrorCause> causes;  // outermost first; the error itself is not among them
    // What happened, in a person's words ("the connection closed before the whole answer arrived"),
    // without an address, a query or the transport's own words; empty: the fault's own sentence
    // (fault_sentence).
    std::string sentence;

    // The error's own line: its kind's text, then " for url (<url>)" when the URL is known.
    std::string description() const;

    // A request refused before anything was sent, with `why` (the rule's own sentence) as its one
    // cause and its sentence.
    static Error builder(std::optional<std::string> url, std::string why);
    // The error made from an answer whose status is 400 or above.
    static Error status_error(std::uint16_t status, std::optional<std::string> url);
};

// The kind's own text ("builder error", "error sending request", ...); for Status the
// text with the status and its reason phrase in parentheses.
std::string kind_text(ErrorKind kind, std::uint16_t status = 0);

// A person's sentence for a fault, where the error says nothing finer ("the service could not be
// reached"); for Status, "the service answered " and the status with its reason phrase.
std::string fault_sentence(Fault fault, std::uint16_t status = 0);

}  // namespace mivo::http
