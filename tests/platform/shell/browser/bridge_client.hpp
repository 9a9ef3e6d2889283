// A loopback WebSocket/HTTP client for the browser shell's tests (blocking, with socket time limits).
// The Beast plumbing lives in bridge_client.cpp, compiled once and without the sanitizers.
#pragma once
#include <memory>
#include <optional>
#include <string>

namespace test_bridge {

struct Handshake {
    std::string target;
    std::string host;                    // Host header; empty: the right one
    std::optional<std::string> origin;   // Origin header; absent: none
};

class Client {
public:
    explicit Client(unsigned short port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Answers the handshake's failure text, or "" when the socket opened.
    std::string open(const Handshake& h);
    bool send(const std::string& text);
    bool send_binary(const std::string& bytes);
    // The next text message, or nothing when the socket closed (or stayed quiet 10 s).
    std::optional<std::string> read();

private:
    struct Socket;
    unsigned short port_;
    std::unique_ptr<Socket> socket_;
};

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    std::string content_encoding;
    std::string content_type;
    std::string content_length;
};

enum class Verb { get, head, post };

// One request on a fresh connection; status 0 when it could not be made or read.
HttpAnswer get(unsigned short port, const std::string& target, std::string host = "",
               std::optional<std::string> origin = std::nullopt, std::string accept_encoding = "",
               Verb verb = Verb::get);

}  // namespace test_bridge
