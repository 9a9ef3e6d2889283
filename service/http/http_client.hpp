// A blocking HTTP/1.1 client on libcurl: one request at a time per call, ordered headers,
// a body from memory or from a byte range of a file (read piece by piece, never whole),
// connect and whole-request time limits, no redirects, TLS that verifies peer and host.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/http/http_error.hpp"

namespace mivo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// `length` bytes of the file at `path`, from byte `offset`. The file is read while sending;
// a file that ends early fails the request ("early eof").
struct FileRange {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// No body, bytes held in memory, or a file range.
using Body = std::variant<std::monostate, std::string, FileRange>;

struct Request {
    std::string method = "GET";  // an HTTP token: GET, POST, PUT, DELETE, ...
    std::string url;             // absolute; https, or http only to a loopback address
    Headers headers;             // sent in this order, after the transport's own (Host, ...)
    Body body;
};

struct Response {
    std::uint16_t status = 0;
    Headers headers;   // of the final answer, in the order received
    std::string body;  // the raw bytes (the part that arrived when body_failure is set)
    // Set when the status line arrived but the body could not be read to its end (the
    // connection closed or broke, a time limit passed, or it was longer than the client
    // takes). The answer still counts: its status stands, with `body` as far as it came.
    std::optional<Error> body_failure;

    // The body read as UTF-8, ill-formed sequences replaced by U+FFFD.
    std::string body_text() const;
};

struct ClientConfig {
    std::chrono::milliseconds connect_timeout{15'000};  // lookup, TCP and TLS together; 0: none
    std::chrono::milliseconds total_timeout{180'000};   // whole exchange, answer read included; 0: none
    std::size_t max_response_bytes = 16u << 20;         // a longer answer body fails the request
    std::size_t upload_buffer_bytes = 1u << 20;         // bytes handed to the transport per read
};

struct SendOptions {
    // Called on the sending thread as the body goes out; `sent` never exceeds `total`.
    std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress;
    // Called on the sending thread for every piece of the answer's body as it arrives, with the
    // answer's status line and headers read so far (its body is not complete yet).
    std::function<void(const Response& so_far, std::size_t bytes)> on_answer_bytes;
    // Raised by another thread to give the request up; it then fails with Fault::Canceled.
    const std::atomic<bool>* cancel = nullptr;
    // False: the answer's body is not kept (nor held to the client's size limit); only the
    // status and the headers are.
    bool keep_body = true;
};

class Client {
public:
    // Fails when the transport cannot be set up.
    static std::expected<Client, Error> make(ClientConfig config = {});

    // Sends one request and waits for its whole answer. Any answer whose status line
    // arrives, whatever its status and whether or not its body arrives whole, is a Response;
    // an Error means the exchange itself failed. A request refused by the address rule or
    // the header rules fails with ErrorKind::Builder and nothing is sent. Every request goes
    // out once, on a connection of its own: the transport never sends it again by itself
    // (a kept connection that the server closed would otherwise be retried silently), so
    // the caller's count of attempts is the count of requests. Several threads may send
    // through one client at once.
    std::expected<Response, Error> send(const Request& request, const SendOptions& options = {}) const;

    const ClientConfig& config() const;

private:
    struct Impl;
    explicit Client(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace mivo::http
