#include "session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>

#include "access_log.hpp"
#include "metrics.hpp"
#include "reply.hpp"

namespace gravlin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// How long a connection may take to send a request, idle keep-alive time
// included.
constexpr auto kReadTimeout = std::chrono::seconds(60);

// The status that answers a request Beast could not parse, or 0 for a
// connection that was closed, reset or timed out (dropped without answer).
unsigned status_for_parse_error(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return 0;
  }
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

}  // namespace

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router) {
  const std::optional<std::string>& allow_origin = router->state().config->cors_allow_origin;
  const ConnectionGauge gauge(router->metrics());
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // Beast's default limits: 8 KiB of header, 1 MiB of body.
    http::request_parser<http::string_body> parser;
    stream.expires_after(kReadTimeout);
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // The filter is tested once per request; the clock is read only for a
    // request that will be logged.
    const bool log_access = access_log::enabled();
    const auto started =
        log_access ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (ec) {
      if (const unsigned status = status_for_parse_error(ec)) {
        (void)co_await write_reply(stream, Reply::empty(status), 11, false, false, allow_origin);
        if (log_access) {
          const auto& partial = parser.get();
          access_log::write(partial.method_string(), partial.target(), status, 0, Outcome::None,
                            std::chrono::steady_clock::now() - started);
        }
      }
      break;
    }
    const auto& req = parser.get();
    const bool head = req.method() == http::verb::head;
    const Reply reply = co_await router->handle(req.method(), req.target());
    const bool keep_alive = req.keep_alive();
    const auto wec =
        co_await write_reply(stream, reply, req.version(), keep_alive, head, allow_origin);
    if (log_access) {
      access_log::write(req.method_string(), req.target(), reply.status,
                        head ? 0 : reply.body_size(), reply.outcome,
                        std::chrono::steady_clock::now() - started, reply.store_failed);
    }
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace gravlin
