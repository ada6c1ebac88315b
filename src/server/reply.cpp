#include "server/reply.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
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

// Writes `data` to the socket as far as it takes it without waiting;
// returns how much went, or the socket's error.
boost::system::error_code send_now(int sock, const iovec* parts, int count, std::size_t& sent) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  sent = 0;
  iovec rest[2];
  while (sent < total) {
    // Skip what already went.
    int n = 0;
    std::size_t skip = sent;
    for (int i = 0; i < count; ++i) {
      if (skip >= parts[i].iov_len) {
        skip -= parts[i].iov_len;
        continue;
      }
      rest[n].iov_base = static_cast<char*>(parts[i].iov_base) + skip;
      rest[n].iov_len = parts[i].iov_len - skip;
      skip = 0;
      ++n;
    }
    msghdr msg{};
    msg.msg_iov = rest;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    const ssize_t w = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (w >= 0) {
      sent += static_cast<std::size_t>(w);
    } else if (errno != EINTR) {
      if (errno == EAGAIN) break;
      return errno_code(errno);
    }
  }
  return {};
}

// Puts the socket in non-blocking mode once (Asio remembers it) and returns
// its descriptor.
boost::system::error_code raw_socket(beast::tcp_stream& stream, int& sock) {
  auto& socket = stream.socket();
  boost::system::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  sock = socket.native_handle();
  return ec;
}

// The most of a tile file held in memory at once for a client that is slow
// to take it.
constexpr std::size_t kFileChunkBytes = 64 * 1024;

// Writes what the socket did not take at once through the stream, which
// waits for the socket; the whole rest of the answer must go within the
// write timeout. `head_rest` is a copy (the head lives in a buffer of the
// thread's, which the next answer on the thread overwrites); `body_rest`
// is the reply's own, which outlives the write.
asio::awaitable<boost::system::error_code> write_rest(beast::tcp_stream& stream,
                                                      std::string head_rest,
                                                      std::string_view body_rest) {
  stream.expires_after(kWriteTimeout);
  const std::array<asio::const_buffer, 2> parts = {asio::buffer(head_rest),
                                                   asio::buffer(body_rest)};
  auto [ec, written] =
      co_await asio::async_write(stream, parts, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Sends the header and then the file straight from the page cache
// (sendfile), as far as the socket takes them without waiting; whatever is
// left is written through the stream, under its timeout.
asio::awaitable<boost::system::error_code> send_with_file(beast::tcp_stream& stream,
                                                          std::string_view header,
                                                          const OpenTile& file) {
  int sock = -1;
  if (auto ec = raw_socket(stream, sock)) co_return ec;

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

  // The client is slow to take the data: the stream waits for the socket,
  // with one deadline for the whole rest, and the file goes out a chunk at a
  // time (the page cache holds it), so that a slow client of a large tile
  // costs one chunk of memory, not the rest of the file.
  stream.expires_after(kWriteTimeout);
  if (header_sent < header.size()) {
    std::string head_rest(header.substr(header_sent));
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(head_rest),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
  std::string chunk;
  while (offset < size) {
    chunk.resize(std::min(kFileChunkBytes, static_cast<std::size_t>(size - offset)));
    const ssize_t n = ::pread(file.fd.get(), chunk.data(), chunk.size(), offset);
    if (n == 0) co_return asio::error::make_error_code(asio::error::eof);
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return errno_code(errno);
    }
    auto [ec, written] =
        co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    offset += n;
  }
  co_return boost::system::error_code{};
}

// Sends the header and the body in one call as far as the socket takes them
// without waiting; the rest is written through the stream, the body
// without copying it.
asio::awaitable<boost::system::error_code> send_with_body(beast::tcp_stream& stream,
                                                          std::string_view header,
                                                          std::string_view body) {
  int sock = -1;
  if (auto ec = raw_socket(stream, sock)) co_return ec;
  const iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                          {const_cast<char*>(body.data()), body.size()}};
  std::size_t sent = 0;
  if (auto ec = send_now(sock, parts, body.empty() ? 1 : 2, sent)) co_return ec;
  if (sent == header.size() + body.size()) co_return boost::system::error_code{};
  if (sent < header.size()) {
    co_return co_await write_rest(stream, std::string(header.substr(sent)), body);
  }
  co_return co_await write_rest(stream, {}, body.substr(sent - header.size()));
}

}  // namespace

std::string_view reply_head(const Reply& reply, unsigned version, bool keep_alive,
                            const std::optional<std::string>& allow_origin, bool cache_status,
                            std::string_view date) {
  // Written straight into one buffer of the thread's: building a field list
  // first cost an allocation per field on every answer. The order and the
  // text are those of the answers as they have always gone out.
  thread_local std::string out;
  out.clear();
  auto field = [](std::string_view name, std::string_view value) {
    // Values lose the blanks around them, as a field list would trim them.
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos
                ? std::string_view{}
                : value.substr(first, value.find_last_not_of(" \t") + 1 - first);
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  };
  const unsigned code = reply.status;
  const char status_line[] = {'H',
                              'T',
                              'T',
                              'P',
                              '/',
                              static_cast<char>('0' + version / 10 % 10),
                              '.',
                              static_cast<char>('0' + version % 10),
                              ' ',
                              static_cast<char>('0' + code / 100 % 10),
                              static_cast<char>('0' + code / 10 % 10),
                              static_cast<char>('0' + code % 10),
                              ' '};
  out.append(status_line, sizeof status_line);
  const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(code));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  // HTTP/1.1 is kept alive unless it says otherwise, HTTP/1.0 the other way
  // round.
  if (version >= 11 && !keep_alive) field("Connection", "close");
  if (version < 11 && keep_alive) field("Connection", "keep-alive");
  field("date", date);
  switch (reply.kind) {
    case Reply::Kind::Tile:
      field("content-type", "image/png");
      field("cache-control", "public, max-age=86400");
      break;
    case Reply::Kind::Text: field("content-type", "text/plain; charset=utf-8"); break;
    case Reply::Kind::NotModified: field("cache-control", "public, max-age=86400"); break;
    case Reply::Kind::MethodNotAllowed: field("allow", "GET,HEAD"); break;
    case Reply::Kind::Json: field("content-type", "application/json"); break;
    case Reply::Kind::Xml: field("content-type", "application/xml"); break;
    case Reply::Kind::Empty: break;
  }
  if (!reply.validators.etag.empty()) field("etag", reply.validators.etag);
  if (!reply.validators.last_modified.empty()) {
    field("last-modified", reply.validators.last_modified);
  }
  if (allow_origin) {
    field("access-control-allow-origin", *allow_origin);
    if (*allow_origin != "*") field("vary", "Origin");
  }
  if (cache_status) {
    if (const std::string_view value = cache_status_of(reply); !value.empty()) {
      field("x-cache-status", value);
    }
  }
  // A 304 has no body, and a content-length there would speak of the
  // tile's (RFC 9110, 8.6): none is sent.
  if (reply.kind != Reply::Kind::NotModified) {
    char digits[24];
    std::uint64_t length = 0;
    if (reply.file) {
      length = reply.file->size;
    } else if (reply.kind == Reply::Kind::Tile) {
      length = reply.tile ? reply.tile->size() : 0;
    } else if (reply.kind == Reply::Kind::Text || reply.kind == Reply::Kind::Json ||
               reply.kind == Reply::Kind::Xml) {
      length = reply.text.size();
    }
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    field("content-length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  out.append("\r\n");
  return out;
}

std::string_view cache_status_of(const Reply& reply) {
  switch (reply.outcome) {
    case Outcome::Hit: return "HIT";
    case Outcome::Miss:
    case Outcome::Fallback: return reply.refreshed ? "EXPIRED" : "MISS";
    case Outcome::Stale: return "STALE";
    default: return {};
  }
}

asio::awaitable<boost::system::error_code> write_reply(
    beast::tcp_stream& stream, const Reply& reply, unsigned version, bool keep_alive, bool head,
    const std::optional<std::string>& allow_origin, bool cache_status) {
  std::string_view body;
  if (reply.kind == Reply::Kind::Tile && reply.tile) body = *reply.tile;
  if (reply.kind == Reply::Kind::Text || reply.kind == Reply::Kind::Json ||
      reply.kind == Reply::Kind::Xml) {
    body = reply.text;
  }
  // The senders are done with the header (sent, or copied) before they
  // first suspend, so the next reply on this thread may reuse the buffer.
  const std::string_view header =
      reply_head(reply, version, keep_alive, allow_origin, cache_status, http_date());
  if (reply.file && !head) co_return co_await send_with_file(stream, header, *reply.file);
  co_return co_await send_with_body(stream, header, head ? std::string_view{} : body);
}

}  // namespace gravlin
