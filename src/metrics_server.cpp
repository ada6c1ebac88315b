#include "metrics_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>

#include "log.hpp"
#include "runtime.hpp"

namespace gravlin {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// How long a connection may sit between requests: a scraper asks and
// goes, and an idle connection holds a descriptor that tile clients share.
constexpr auto kIdleTimeout = std::chrono::seconds(5);
constexpr auto kTimeout = std::chrono::seconds(60);

http::response<http::string_body> empty_answer(http::status status, unsigned version) {
  http::response<http::string_body> res{status, version};
  res.content_length(0);
  return res;
}

// One of the listener's open connections, counted from its accept (so that
// the next accept already sees it) until its session ends.
// The count is shared: frames left at shutdown go in no particular order.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::size_t> open) : open_(std::move(open)) { ++*open_; }
  ConnectionSlot(ConnectionSlot&&) = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (open_) --*open_;
  }

 private:
  std::shared_ptr<std::size_t> open_;
};

asio::awaitable<void> metrics_session(tcp::socket socket, std::shared_ptr<const Metrics> metrics,
                                      [[maybe_unused]] ConnectionSlot slot) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(4096);
    stream.expires_after(kIdleTimeout);
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed, reset or timed-out connection is dropped; anything else
      // the parser rejected gets 400.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        auto res = empty_answer(http::status::bad_request, 11);
        res.keep_alive(false);
        stream.expires_after(kTimeout);
        (void)co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    const auto& req = parser.get();
    auto res = answer_metrics_request(req.method(), req.target(), *metrics);
    res.version(req.version());
    const bool keep_alive = req.keep_alive();
    res.keep_alive(keep_alive);
    stream.expires_after(kTimeout);
    auto [wec, written] =
        co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

http::response<http::string_body> answer_metrics_request(http::verb method, std::string_view target,
                                                         const Metrics& metrics) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics") return empty_answer(http::status::not_found, 11);
  if (method != http::verb::get && method != http::verb::head) {
    auto res = empty_answer(http::status::method_not_allowed, 11);
    res.set(http::field::allow, "GET,HEAD");
    return res;
  }
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, kMetricsContentType);
  std::string page = metrics.render();
  // HEAD: the length of the page that GET would send, and no body.
  res.content_length(page.size());
  if (method == http::verb::get) res.body() = std::move(page);
  return res;
}

asio::awaitable<void> serve_metrics(tcp::acceptor acceptor,
                                    std::shared_ptr<const Metrics> metrics) {
  asio::steady_timer pause(acceptor.get_executor());
  // One thread runs the listener and its sessions: a plain count will do.
  const auto open = std::make_shared<std::size_t>(0);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      if (*open >= kMaxMetricsConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);  // closed unanswered: a scraper tries again
        continue;
      }
      asio::co_spawn(acceptor.get_executor(),
                     metrics_session(std::move(socket), metrics, ConnectionSlot(open)),
                     log_task_failure(log::kServer, "metrics connection"));
      continue;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::connection_refused) {
      continue;
    }
    log::error(log::kServer, fmt::format("metrics accept error: {}", ec.message()));
    pause.expires_after(std::chrono::seconds(1));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace gravlin
