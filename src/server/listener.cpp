#include "server/listener.hpp"

#include <fmt/format.h>

#include <boost/asio/strand.hpp>

#include <chrono>
#include <climits>

namespace gravlin {

using tcp = asio::ip::tcp;

namespace listener_internal {

bool is_dropped_connection(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

asio::awaitable<void> pause_after_accept_error(asio::steady_timer& pause,
                                               const boost::system::error_code& ec,
                                               std::string_view label) {
  // For instance out of file descriptors: wait, then go on.
  log::error(log::kServer, fmt::format("{}: {}", label, ec.message()));
  pause.expires_after(std::chrono::seconds(1));
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace listener_internal

Result<tcp::acceptor> bind_listener(asio::any_io_executor ex,
                                    const std::vector<tcp::endpoint>& addrs) {
  if (addrs.empty()) return fail("could not resolve to any address");
  Error last{"could not resolve to any address", {}};
  for (const auto& ep : addrs) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    // The kernel caps the backlog at its own maximum.
    if (!ec) acceptor.listen(INT_MAX, ec);
    if (!ec) return acceptor;
    last = Error::from_errno(ec.value());
  }
  return std::unexpected(std::move(last));
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, asio::io_context& workers,
                                  unsigned worker_count, std::shared_ptr<const Router> router) {
  // A connection's socket and its timer must not complete on two threads at
  // once: with several workers each connection gets a strand; one worker
  // serialises everything by itself, so the strand would be pure overhead.
  const bool one_worker = worker_count == 1;
  auto pick = [&workers, one_worker] {
    return one_worker ? asio::any_io_executor(workers.get_executor())
                      : asio::any_io_executor(asio::make_strand(workers));
  };
  auto admit = [&router](const tcp::socket& socket) {
    return std::optional<TileConnection>(std::in_place, router, socket);
  };
  co_await accept_loop(std::move(acceptor), pick, admit,
                       AcceptLabels{"accept error", "connection"});
}

}  // namespace gravlin
