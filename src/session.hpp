// One client connection: reads requests one after another (keep-alive and
// pipelining included), hands each to the router and writes its reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "routes.hpp"

namespace gravlin {

// Serves `socket` until the client closes, a request cannot be parsed (it
// is answered 400, 413 or 431 first), a request asks to close, or the client
// stalls past the read or write timeout. Then shuts down the sending side.
// The coroutine owns the socket and a share of the router; run it on an
// executor that serialises its handlers (one thread or a strand).
boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket,
                                     std::shared_ptr<const Router> router);

}  // namespace gravlin
