// The HTTP side of start-up: builds the shared client and state, starts
// eviction, binds `bind_addr` and serves HTTP/1.1 until the process ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "routes.hpp"
#include "runtime.hpp"

namespace gravlin {

// Runs on the main thread's io_context; connections are served on the
// runtime's workers. Returns only on a start-up error (or if serving ends).
boost::asio::awaitable<Result<void>> assemble_and_serve(std::shared_ptr<const Config> config,
                                                        Runtime& runtime);

// The addresses `bind_addr` stands for: a numeric socket address as it is,
// otherwise host and port split at the last colon and the host resolved on
// the blocking pool.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_bind_addr(
    std::string_view bind_addr);

// Binds the first address that can be bound (address reuse on, the largest
// backlog); the error of the last attempt when none can.
Result<boost::asio::ip::tcp::acceptor> bind_listener(
    boost::asio::any_io_executor ex, const std::vector<boost::asio::ip::tcp::endpoint>& addrs);

// Accepts connections forever, each served as its own task on `workers`
// (`worker_count` threads run it; with more than one, each connection gets a
// strand). `config` supplies the headers every answer carries
// (cors_allow_origin).
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                         boost::asio::io_context& workers, unsigned worker_count,
                                         std::shared_ptr<const Router> router,
                                         std::shared_ptr<const Config> config);

}  // namespace gravlin
