// The WebSocket stream behind WsSocket, for the two files that make the plain and the TLS socket.
// Only those two include this header.
#pragma once
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <tuple>

#include "core/runtime/child_descriptors.hpp"
#include "dictation/engine/ws_socket.hpp"

namespace mivo::dictation::socket_impl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// `Next` is the layer under the WebSocket; `Base` carries what must outlive it (a TLS context).
template <class Next, class Base>
class Socket final : public Base, public WsSocket {
public:
    // Base is whole before the stream, so the stream may take what it holds.
    explicit Socket(asio::io_context& ioc)
        : Base(), ws_(std::make_from_tuple<ws::stream<Next>>(Base::next_args(ioc))), resolver_(ioc) {
        ws_.read_message_max(kSocketMessageLimit);
    }
    ws::stream<Next>& ws() { return ws_; }

    void connect(const SocketTarget& to, std::function<void(error_code, std::optional<unsigned>)> done) override {
        done_ = std::move(done);
        host_header_ = to.host.find(':') != std::string::npos ? "[" + to.host + "]:" + to.port : to.host + ":" + to.port;
        target_ = to.target;
        auto authorization = to.authorization;
        ws_.set_option(ws::stream_base::decorator([authorization](ws::request_type& req) {
            req.set(beast::http::field::user_agent, "mivo");
            if (authorization) req.set(beast::http::field::authorization, *authorization);
        }));
        resolver_.async_resolve(to.host, to.port, [this](error_code ec, tcp::resolver::results_type r) {
            if (ec) return finish(ec);
            beast::get_lowest_layer(ws_).async_connect(r, [this](error_code ec2, const tcp::endpoint&) {
                if (ec2) return finish(ec2);
                // Frames go out at once: a small frame (the finalize request after the audio) would
                // otherwise wait for the peer's delayed acknowledgement of the frame before it.
                error_code ignored;
                close_on_exec(beast::get_lowest_layer(ws_).socket().native_handle());
                beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
                this->secure_then(ws_, [this](error_code ec3) {
                    if (ec3) return finish(ec3);
                    upgrade();
                });
            });
        });
    }

    void read_loop(std::function<void(SocketEvent)> sink) override {
        sink_ = std::move(sink);
        ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
            if (kind == ws::frame_type::close) saw_close_ = true;
        });
        arm();
    }
    void write(bool text, std::shared_ptr<std::string> data, std::function<void(error_code)> done) override {
        ws_.text(text);
        ws_.async_write(asio::buffer(*data), [data, done](error_code ec, std::size_t) { done(ec); });
    }
    void close(std::function<void(error_code)> done) override {
        ws_.async_close(ws::close_code::normal, [done](error_code ec) { done(ec); });
    }
    SocketCloseReason reason() const override {
        const auto& r = ws_.reason();
        return SocketCloseReason{static_cast<std::uint16_t>(r.code), std::string(r.reason.c_str())};
    }
    void shutdown() override {
        resolver_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void finish(error_code ec, std::optional<unsigned> refused = std::nullopt) {
        if (done_) done_(ec, refused);
    }
    void upgrade() {
        ws_.async_handshake(response_, host_header_, target_, [this](error_code ec) {
            if (ec == ws::error::upgrade_declined) return finish(ec, response_.result_int());
            finish(ec);
        });
    }
    void arm() {
        buf_.clear();
        ws_.async_read(buf_, [this](error_code ec, std::size_t) {
            // A close frame ends the stream, also when the peer is gone before it can be answered.
            if (ec == ws::error::closed || (ec && saw_close_)) return sink_(SocketEvent{SocketEvent::Kind::ended, {}, ec});
            if (ec) return sink_(SocketEvent{SocketEvent::Kind::error, {}, ec});
            SocketEvent e{ws_.got_text() ? SocketEvent::Kind::text : SocketEvent::Kind::binary,
                          beast::buffers_to_string(buf_.data()), {}};
            sink_(std::move(e));
            arm();
        });
    }

    ws::stream<Next> ws_;
    tcp::resolver resolver_;
    ws::response_type response_;
    std::string host_header_;
    std::string target_;
    std::function<void(error_code, std::optional<unsigned>)> done_;
    beast::flat_buffer buf_;
    std::function<void(SocketEvent)> sink_;
    bool saw_close_ = false;
};

}  // namespace mivo::dictation::socket_impl
