// The listening socket and the accept loop that hands each connection to a
// session on the worker threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

#include "error.hpp"
#include "routes.hpp"

namespace gravlin {

// Binds the first address that can be bound (address reuse on, the largest
// backlog); the error of the last attempt when none can.
Result<boost::asio::ip::tcp::acceptor> bind_listener(
    boost::asio::any_io_executor ex, const std::vector<boost::asio::ip::tcp::endpoint>& addrs);

// Accepts connections forever, each served as its own session on `workers`
// (`worker_count` threads run it; with more than one, each connection gets a
// strand). A session that ends with an exception is logged on http::server.
// An accept error other than a connection dropped before it was accepted
// (out of descriptors, say) is logged and followed by a one-second pause.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                         boost::asio::io_context& workers, unsigned worker_count,
                                         std::shared_ptr<const Router> router);

}  // namespace gravlin
