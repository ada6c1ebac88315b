#include "server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "cache.hpp"
#include "eviction.hpp"
#include "http_client.hpp"
#include "log.hpp"

namespace gravlin {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// How long a connection may take to send a request (idle keep-alive time
// included) and to take a response, so a stalled client cannot hold a
// connection forever.
constexpr auto kReadTimeout = 60s;
constexpr auto kWriteTimeout = 60s;

// The Date header value, formatted once per second per thread.
std::string_view http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return {buf, len};
}

template <class Body>
void set_common(http::response<Body>& res, unsigned version, bool keep_alive) {
  res.version(version);
  res.keep_alive(keep_alive);
  res.insert(http::field::date, "date", http_date());
}

// Writes `reply`; HEAD gets the same status and headers without the body.
// With `allow_origin` set, every answer (errors included, so that a WebGL map
// reads a 404 as "no tile" rather than a network error) carries it as
// access-control-allow-origin, and a value other than "*" varies by Origin.
asio::awaitable<boost::system::error_code> write_reply(
    beast::tcp_stream& stream, const Reply& reply, unsigned version, bool keep_alive, bool head,
    const std::optional<std::string>& allow_origin) {
  const auto status = static_cast<http::status>(reply.status);
  stream.expires_after(kWriteTimeout);
  std::string_view body;
  if (reply.kind == Reply::Kind::Tile) body = *reply.tile;
  if (reply.kind == Reply::Kind::Text) body = reply.text;

  http::response<http::span_body<const char>> res{status, version};
  set_common(res, version, keep_alive);
  switch (reply.kind) {
    case Reply::Kind::Tile:
      res.insert(http::field::content_type, "content-type", "image/png");
      res.insert(http::field::cache_control, "cache-control", "public, max-age=86400");
      break;
    case Reply::Kind::Text:
      res.insert(http::field::content_type, "content-type", "text/plain; charset=utf-8");
      break;
    case Reply::Kind::MethodNotAllowed:
      res.insert(http::field::allow, "allow", "GET,HEAD");
      break;
    case Reply::Kind::Empty: break;
  }
  if (allow_origin) {
    res.insert(http::field::access_control_allow_origin, "access-control-allow-origin",
               *allow_origin);
    if (*allow_origin != "*") res.insert(http::field::vary, "vary", "Origin");
  }
  res.insert(http::field::content_length, "content-length", std::to_string(body.size()));
  if (!head) res.body() = {body.data(), body.size()};
  http::response_serializer<http::span_body<const char>> sr{res};
  auto [ec, n] = co_await http::async_write(stream, sr, kUseTuple);
  co_return ec;
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router,
                              std::shared_ptr<const Config> config) {
  const std::optional<std::string>& allow_origin = config->cors_allow_origin;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // Beast's default limits: 8 KiB of header, 1 MiB of body.
    http::request_parser<http::string_body> parser;
    stream.expires_after(kReadTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (ec) {
      // A malformed or oversized request is answered before closing; a
      // closed, reset or timed-out connection is simply dropped.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        const unsigned status = ec == http::error::body_limit     ? 413
                                : ec == http::error::header_limit ? 431
                                                                  : 400;
        co_await write_reply(stream, Reply::empty(status), 11, false, false, allow_origin);
      }
      break;
    }
    const auto& req = parser.get();
    const bool head = req.method() == http::verb::head;
    const Reply reply = co_await router->handle(req.method(), req.target());
    const bool keep_alive = req.keep_alive();
    if (auto wec = co_await write_reply(stream, reply, req.version(), keep_alive, head,
                                         allow_origin)) {
      break;
    }
    if (!keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

bool is_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

// A port: one to five decimal digits, at most 65535.
std::optional<unsigned short> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return static_cast<unsigned short>(p);
}

// A numeric socket address: IPv4 "a.b.c.d:port" or IPv6 "[addr]:port".
std::optional<tcp::endpoint> parse_numeric(std::string_view s) {
  std::string host;
  std::string_view port;
  if (s.starts_with('[')) {
    const auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(s.substr(1, close - 1));
    port = s.substr(close + 2);
  } else {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    host = std::string(s.substr(0, colon));
    port = s.substr(colon + 1);
  }
  const auto p = parse_port(port);
  if (!p) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = s.starts_with('[') ? asio::ip::address(asio::ip::make_address_v6(host, ec))
                                       : asio::ip::address(asio::ip::make_address_v4(host, ec));
  if (ec) return std::nullopt;
  return tcp::endpoint(addr, *p);
}

}  // namespace

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_bind_addr(std::string_view bind_addr) {
  if (auto ep = parse_numeric(bind_addr)) co_return std::vector<tcp::endpoint>{*ep};
  const auto colon = bind_addr.rfind(':');
  if (colon == std::string_view::npos) co_return fail("invalid socket address");
  const std::string host(bind_addr.substr(0, colon));
  const std::string_view port_text = bind_addr.substr(colon + 1);
  const auto parsed_port = parse_port(port_text);
  if (!parsed_port) co_return fail("invalid port value");
  const unsigned short port = *parsed_port;

  // A named job, not a temporary inside the co_await: GCC 12 destroys such
  // temporaries twice.
  auto lookup = [host, port]() -> Result<std::vector<tcp::endpoint>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      return fail(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
    }
    std::vector<tcp::endpoint> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      tcp::endpoint ep;
      if (ai->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      ep.port(port);
      out.push_back(ep);
    }
    ::freeaddrinfo(res);
    return out;
  };
  auto resolved = co_await spawn_blocking(std::move(lookup));
  co_return resolved;
}

Result<tcp::acceptor> bind_listener(asio::any_io_executor ex, const std::vector<tcp::endpoint>& addrs) {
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
                                  unsigned worker_count, std::shared_ptr<const Router> router,
                                  std::shared_ptr<const Config> config) {
  asio::steady_timer pause(acceptor.get_executor());
  // A connection's socket and its timer must not complete on two threads at
  // once: with several workers each connection gets a strand; one worker
  // serialises everything by itself, so the strand would be pure overhead.
  const bool one_worker = worker_count == 1;
  for (;;) {
    const asio::any_io_executor ex =
        one_worker ? asio::any_io_executor(workers.get_executor())
                   : asio::any_io_executor(asio::make_strand(workers));
    auto [ec, socket] = co_await acceptor.async_accept(ex, kUseTuple);
    if (!ec) {
      asio::co_spawn(ex, session(std::move(socket), router, config), asio::detached);
      continue;
    }
    if (is_connection_error(ec)) continue;
    // For instance out of file descriptors: wait, then go on.
    log::error(log::kServer, fmt::format("accept error: {}", ec.message()));
    pause.expires_after(1s);
    co_await pause.async_wait(kUseTuple);
  }
}

asio::awaitable<Result<void>> assemble_and_serve(std::shared_ptr<const Config> config,
                                                 Runtime& runtime) {
  auto client = HttpClient::create();
  if (!client) co_return std::unexpected(std::move(client.error()));

  auto state = AppState::create(config, std::move(*client));
  if (!state) co_return std::unexpected(std::move(state.error()));

  spawn_eviction_task(runtime.executor(), *state, config->eviction_interval_secs);
  auto routes = std::make_shared<const Router>(router(std::move(*state)));

  auto addrs = co_await resolve_bind_addr(config->bind_addr);
  if (!addrs) co_return std::unexpected(std::move(addrs.error()));
  auto acceptor = bind_listener(co_await asio::this_coro::executor, *addrs);
  if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));

  log::info(log::kMain, fmt::format("Listening on {}", config->bind_addr));
  co_await accept_loop(std::move(*acceptor), runtime.io(), runtime.worker_count(),
                       std::move(routes), std::move(config));
  co_return Result<void>{};
}

}  // namespace gravlin
