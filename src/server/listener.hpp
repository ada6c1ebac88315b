// The listening socket and the accept loop that hands each connection to a
// session, for either listener.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "server/routes.hpp"
#include "runtime.hpp"
#include "server/session.hpp"

namespace gravlin {

// Binds the first address that can be bound (address reuse on, the largest
// backlog); the error of the last attempt when none can.
Result<boost::asio::ip::tcp::acceptor> bind_listener(
    boost::asio::any_io_executor ex, const std::vector<boost::asio::ip::tcp::endpoint>& addrs);

// What one listener's accept loop logs on http::server.
// REQUIRES: both views outlive the loop (string literals).
struct AcceptLabels {
  std::string_view accept_error;  // "<accept_error>: <message>" for a failed accept
  std::string_view task;          // "<task> task failed: <what>" for a session that threw
};

// Accepts connections forever. Each is accepted onto `pick_executor()` and,
// when `admit(socket)` gives it a handler, served there by session(); when
// `admit(socket)` gives std::nullopt, it is closed unanswered. A session that ends
// with an exception is logged. An accept error other than a connection
// dropped before it was accepted (out of descriptors, say) is logged and
// followed by a one-second pause.
// PickExecutor: any_io_executor(); Admit: std::optional<H>(const tcp::socket&)
// with H a ConnectionHandler. Both are called on the acceptor's executor.
template <class PickExecutor, class Admit>
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                         PickExecutor pick_executor, Admit admit,
                                         AcceptLabels labels);

// The tile listener: accepts connections forever, each served as its own
// session with a TileConnection on `workers` (`worker_count` threads run it;
// with more than one, each connection gets a strand).
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                         boost::asio::io_context& workers, unsigned worker_count,
                                         std::shared_ptr<const Router> router);

// ---------------------------------------------------------------------------
// Implementation details follow.

namespace listener_internal {

// A connection refused, aborted or reset before it was accepted.
bool is_dropped_connection(const boost::system::error_code& ec);

// Logs the failed accept and waits a second on `pause`.
boost::asio::awaitable<void> pause_after_accept_error(boost::asio::steady_timer& pause,
                                                      const boost::system::error_code& ec,
                                                      std::string_view label);

}  // namespace listener_internal

template <class PickExecutor, class Admit>
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                         PickExecutor pick_executor, Admit admit,
                                         AcceptLabels labels) {
  namespace asio = boost::asio;
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    const asio::any_io_executor ex = pick_executor();
    auto [ec, socket] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      if (auto handler = admit(std::as_const(socket))) {
        asio::co_spawn(ex, session(std::move(socket), std::move(*handler)),
                       log_task_failure(log::kServer, labels.task));
      } else {
        boost::system::error_code ignored;
        socket.close(ignored);
      }
      continue;
    }
    if (listener_internal::is_dropped_connection(ec)) continue;
    co_await listener_internal::pause_after_accept_error(pause, ec, labels.accept_error);
  }
}

}  // namespace gravlin
