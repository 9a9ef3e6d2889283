// The speech-to-text stream of one dictation: a WebSocket to the engine that the ticket names
// ("soniox" or "elevenlabs"), the press's audio streamed as it comes, the finish request at the
// release, and the final text, or a failure with its stage.
//
// The socket is wss:// (TLS verifying the peer and its host name against the system's roots, with
// SNI), or ws:// only to a loopback address. The engine key goes only into the handshake (a header,
// or the query of the second engine) and never into a failure text, an event or a log.
#pragma once
#include <string>
#include <string_view>

#include "dictation/engine/dictate.hpp"

namespace mivo::dictation {

// The default endpoints of the two engines; a ticket's url always replaces them.
struct StreamEndpoints {
    std::string soniox = "wss://stt-rt.soniox.com/transcribe-websocket";
    std::string elevenlabs = "wss://api.elevenlabs.io/v1/speech-to-text/realtime";
};

// Limits of the session (the tests shorten none of them; they are named for reading).
inline constexpr Nanos kConnectLimit = std::chrono::seconds(5);
inline constexpr Nanos kSendLimit = std::chrono::seconds(4);
inline constexpr Nanos kFinishLimit = std::chrono::seconds(5);
inline constexpr Nanos kCloseLimit = std::chrono::milliseconds(500);

// The most text one dictation may bring: some 6 times what a 300 s press can say. An engine that
// sends more (or one message larger than the socket reads) fails the dictation at stage "receive".
inline constexpr std::size_t kDictationTextLimit = std::size_t{64} << 10;

// The failure texts of an engine that sends too much (engine display name first).
std::string message_too_big_text(std::string_view engine);
std::string text_too_long_text(std::string_view engine);

// Runs the session to its end on the calling thread.
StreamOutcome run_stream_session(Dictate& dictate, StreamJob& job, const StreamEndpoints& endpoints = {});

// The parts of a WebSocket URL, or "URL error: …". ws:// is refused unless the host is a loopback address.
struct WsUrl {
    bool secure = false;
    std::string host;  // without brackets
    std::string port;
    std::string target;  // path and query
};
Result<WsUrl> parse_ws_url(std::string_view url);

// The second engine's URL: the base URL's query, then its own parameters in form encoding.
std::string elevenlabs_url(std::string_view base, std::string_view model, std::string_view language,
                           std::string_view key);

// The first engine's configuration message, keys in byte order.
std::string soniox_config(const records::Ticket& ticket, std::string_view language);

// The second engine's audio message for a chunk (commit false) or the final empty chunk (commit true).
std::string audio_chunk_message(std::span<const std::uint8_t> pcm, bool commit);

// Whether the bytes may stand in a header value: none below 0x20 except tab, no 0x7F.
bool valid_header_value(std::string_view value);

}  // namespace mivo::dictation
