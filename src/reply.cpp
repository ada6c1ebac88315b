#include "reply.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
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

boost::system::error_code errno_code(int err) { return {err, boost::system::system_category()}; }

// The status line and headers of `res` as Beast serializes them, in a buffer
// of this thread's, valid until the next call on the thread.
std::string_view serialized_header(const http::response_header<>& head) {
  thread_local std::string out;
  out.clear();
  http::response<http::empty_body> res{head};
  http::response_serializer<http::empty_body> sr{res};
  sr.split(true);
  boost::system::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code& ec, const auto& buffers) {
      ec = {};
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return out;
}

// Sends the header and then the file straight from the page cache
// (sendfile), as far as the socket takes them without waiting; whatever is
// left is copied and written through the stream, under its timeout.
asio::awaitable<boost::system::error_code> send_with_file(beast::tcp_stream& stream,
                                                          const http::response_header<>& head,
                                                          const OpenTile& file) {
  const std::string_view header = serialized_header(head);
  auto& socket = stream.socket();
  boost::system::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  const int sock = socket.native_handle();

  std::size_t header_sent = 0;
  while (header_sent < header.size()) {
    // MSG_MORE: the first body bytes share the header's packet.
    const ssize_t n = ::send(sock, header.data() + header_sent, header.size() - header_sent,
                             MSG_MORE | MSG_NOSIGNAL);
    if (n >= 0) {
      header_sent += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      if (errno != EAGAIN) co_return errno_code(errno);
      break;
    }
  }
  off_t offset = 0;
  const auto size = static_cast<off_t>(file.size);
  while (header_sent == header.size() && offset < size) {
    const ssize_t n =
        ::sendfile(sock, file.fd.get(), &offset, static_cast<std::size_t>(size - offset));
    if (n > 0) continue;
    // The file ended before its recorded size: the promised length cannot
    // be kept, so the connection must close.
    if (n == 0) co_return asio::error::make_error_code(asio::error::eof);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return errno_code(errno);
    break;
  }
  if (header_sent == header.size() && offset == size) co_return boost::system::error_code{};

  // The client is slow to take the data: copy the rest (the page cache
  // holds it) and let the stream wait for the socket, with its timeout.
  std::string rest(header.substr(header_sent));
  const std::size_t header_rest = rest.size();
  rest.resize(header_rest + static_cast<std::size_t>(size - offset));
  std::size_t got = header_rest;
  while (got < rest.size()) {
    const ssize_t n = ::pread(file.fd.get(), rest.data() + got, rest.size() - got,
                              offset + static_cast<off_t>(got - header_rest));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      co_return asio::error::make_error_code(asio::error::eof);
    } else if (errno != EINTR) {
      co_return errno_code(errno);
    }
  }
  stream.expires_after(kWriteTimeout);
  auto [wec, written] =
      co_await asio::async_write(stream, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
  co_return wec;
}

}  // namespace

asio::awaitable<boost::system::error_code> write_reply(
    beast::tcp_stream& stream, const Reply& reply, unsigned version, bool keep_alive, bool head,
    const std::optional<std::string>& allow_origin) {
  const auto status = static_cast<http::status>(reply.status);
  std::string_view body;
  if (reply.kind == Reply::Kind::Tile && reply.tile) body = *reply.tile;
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
  if (allow_origin) {
    res.insert(http::field::access_control_allow_origin, "access-control-allow-origin",
               *allow_origin);
    if (*allow_origin != "*") res.insert(http::field::vary, "vary", "Origin");
  }
  const std::uint64_t length = reply.file ? reply.file->size : body.size();
  res.insert(http::field::content_length, "content-length", std::to_string(length));
  if (reply.file && !head) co_return co_await send_with_file(stream, res.base(), *reply.file);
  stream.expires_after(kWriteTimeout);
  if (!head) res.body() = {body.data(), body.size()};
  http::response_serializer<http::span_body<const char>> sr{res};
  auto [ec, n] = co_await http::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace gravlin
