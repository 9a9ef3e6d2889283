#include "dictation/engine/ws_socket_impl.hpp"

namespace mivo::dictation {
namespace {

// A plain socket has nothing to set up between the TCP connect and the upgrade.
struct NoTls {
    static std::tuple<boost::asio::io_context&> next_args(boost::asio::io_context& ioc) { return {ioc}; }
    template <class Stream, class Then>
    void secure_then(Stream&, Then&& then) {
        then(boost::system::error_code{});
    }
};

}  // namespace

std::unique_ptr<WsSocket> make_plain_socket(boost::asio::io_context& ioc) {
    return std::make_unique<socket_impl::Socket<boost::beast::tcp_stream, NoTls>>(ioc);
}

}  // namespace mivo::dictation
