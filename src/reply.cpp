#include "reply.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <ctime>
#include <string_view>

namespace gravlin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// How long a response may take to be taken by the client, so a stalled
// client cannot hold a connection forever.
constexpr auto kWriteTimeout = std::chrono::seconds(60);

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

}  // namespace

asio::awaitable<boost::system::error_code> write_reply(beast::tcp_stream& stream,
                                                       const Reply& reply, unsigned version,
                                                       bool keep_alive, bool head) {
  const auto status = static_cast<http::status>(reply.status);
  stream.expires_after(kWriteTimeout);
  std::string_view body;
  if (reply.kind == Reply::Kind::Tile) body = *reply.tile;
  if (reply.kind == Reply::Kind::Text) body = reply.text;

  http::response<http::span_body<const char>> res{status, version};
  res.keep_alive(keep_alive);
  res.insert(http::field::date, "date", http_date());
  switch (reply.kind) {
    case Reply::Kind::Tile:
      res.insert(http::field::content_type, "content-type", "image/png");
      res.insert(http::field::cache_control, "cache-control", "public, max-age=86400");
      break;
    case Reply::Kind::Text:
      res.insert(http::field::content_type, "content-type", "text/plain; charset=utf-8");
      break;
    case Reply::Kind::MethodNotAllowed: res.insert(http::field::allow, "allow", "GET,HEAD"); break;
    case Reply::Kind::Empty: break;
  }
  res.insert(http::field::content_length, "content-length", std::to_string(body.size()));
  if (!head) res.body() = {body.data(), body.size()};
  http::response_serializer<http::span_body<const char>> sr{res};
  auto [ec, n] = co_await http::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace gravlin
