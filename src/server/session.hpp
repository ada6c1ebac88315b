// One client connection, for either listener: reads requests one after
// another (keep-alive and pipelining included), hands each to the
// listener's handler and writes its answer. TileConnection is the tile
// listener's handler.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "metrics.hpp"
#include "server/reply.hpp"
#include "server/routes.hpp"

namespace gravlin {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The status that answers a request the parser rejected (413 for a body
// over its limit, 431 for a header over its limit, 400 for anything else
// malformed), or 0 for a connection that was closed, reset or timed out:
// that one is dropped without an answer.
unsigned status_for_parse_error(const boost::system::error_code& ec);

// What a session asks of its listener, one object per connection, owned by
// the session (so it may hold per-connection state):
//
//   void limit(HttpRequestParser&)      body and header limits of the next read
//   steady_clock::duration read_timeout()   how long the client may take to
//                                       send the next request, idle time included
//   Mark start()                        called as each read completes (also a failed
//                                       one); the Mark goes to reject()/written()
//   awaitable<void> reject(stream, const HttpRequest& partial, unsigned status, Mark)
//                                       answers a request the parser rejected
//                                       (status from status_for_parse_error)
//   awaitable<Response> handle(const HttpRequest&)
//   awaitable<error_code> write(stream, const HttpRequest&, Response&, bool keep_alive)
//   void written(const HttpRequest&, const Response&, Mark)
//
// The steps of a request are plain calls and the handler's own awaitables,
// so the loop adds no coroutine frame or virtual call per request.
template <class Handler>
concept ConnectionHandler = requires(Handler h, HttpRequestParser& parser) {
  h.limit(parser);
  { h.read_timeout() } -> std::convertible_to<std::chrono::steady_clock::duration>;
  h.start();
};

// Serves `socket` until the client closes, a request cannot be parsed (it is
// answered through handler.reject() first), a request asks to close, a write
// fails, or the client stalls past the handler's read timeout. Then shuts
// down the sending side.
// The coroutine owns the socket and the handler; run it on an executor that
// serialises its handlers (one thread or a strand).
template <ConnectionHandler Handler>
boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket, Handler handler);

// The tile listener's handler: answers through the router, writes with
// write_reply() (CORS header included), writes the access log line of each
// request, and counts the connection as open in the router's metrics while
// it lives. Reads may take 60 s, idle keep-alive time included; Beast's
// default limits apply (8 KiB of header, 1 MiB of body).
class TileConnection {
 public:
  // The request's If-None-Match and If-Modified-Since fields.
  static Conditions conditions_of(const HttpRequest& req);

  // `socket` is the connection's, read for the client's address when the
  // access log is on.
  TileConnection(std::shared_ptr<const Router> router, const boost::asio::ip::tcp::socket& socket);

  // When the access log wants the request: then from when.
  struct Mark {
    bool log = false;
    std::chrono::steady_clock::time_point started;
  };

  // Implementations of the ConnectionHandler steps.
  void limit(HttpRequestParser&) const {}
  std::chrono::steady_clock::duration read_timeout() const { return kReadTimeout; }
  Mark start() const;
  boost::asio::awaitable<void> reject(boost::beast::tcp_stream& stream, const HttpRequest& partial,
                                      unsigned status, Mark mark) const;
  // REQUIRES: `req` outlives the returned awaitable.
  boost::asio::awaitable<Reply> handle(const HttpRequest& req) const {
    if (!validators_) return router_->handle(req.method(), req.target());
    return router_->handle(req.method(), req.target(), conditions_of(req));
  }
  boost::asio::awaitable<boost::system::error_code> write(boost::beast::tcp_stream& stream,
                                                          const HttpRequest& req,
                                                          const Reply& reply,
                                                          bool keep_alive) const {
    return write_reply(stream, reply, req.version(), keep_alive,
                       req.method() == boost::beast::http::verb::head, allow_origin_,
                       cache_status_);
  }
  void written(const HttpRequest& req, const Reply& reply, Mark mark) const;

 private:
  static constexpr std::chrono::seconds kReadTimeout{60};

  std::shared_ptr<const Router> router_;
  const std::optional<std::string>& allow_origin_;
  const bool cache_status_;
  const bool validators_;  // client_validators: conditional fields are read
  std::string client_;  // the peer's address, for the access log
  ConnectionGauge gauge_;
};

// ---------------------------------------------------------------------------
// Implementation details follow.

template <ConnectionHandler Handler>
boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket, Handler handler) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    HttpRequestParser parser;
    handler.limit(parser);
    stream.expires_after(handler.read_timeout());
    auto [ec, n] = co_await beast::http::async_read(stream, buffer, parser,
                                                    asio::as_tuple(asio::use_awaitable));
    const auto mark = handler.start();
    if (ec) {
      if (const unsigned status = status_for_parse_error(ec)) {
        co_await handler.reject(stream, parser.get(), status, mark);
      }
      break;
    }
    const HttpRequest& req = parser.get();
    auto response = co_await handler.handle(req);
    const bool keep_alive = req.keep_alive();
    const auto wec = co_await handler.write(stream, req, response, keep_alive);
    handler.written(req, response, mark);
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace gravlin
