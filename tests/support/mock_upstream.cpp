#include "mock_upstream.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace gravlin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// No test keeps a connection busy longer; a stalled answer ends here at the latest.
constexpr auto kIoTimeout = std::chrono::seconds(60);

bool equal_nocase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

MockAnswer status(unsigned code, std::string body) {
  MockAnswer a;
  a.status = code;
  a.body = std::move(body);
  return a;
}

MockAnswer ok(std::string body) { return status(200, std::move(body)); }

MockAnswer streamed(MockAnswer::Framing framing, std::optional<std::uint64_t> bytes) {
  MockAnswer a = status(200);
  a.framing = framing;
  a.streamed_bytes = bytes;
  return a;
}

MockAnswer redirect(std::string location, unsigned code) {
  MockAnswer a = status(code);
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equal_nocase(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& h) { return equal_nocase(h.first, name); }));
}

// The server's coroutines; they run on the server's own thread only.
struct MockUpstream::Session {
  static asio::awaitable<void> listen(MockUpstream& self, tcp::acceptor acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(self.mutex_);
        ++self.accepted_;
      }
      asio::co_spawn(acceptor.get_executor(), serve(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(MockUpstream& self, tcp::socket socket) {
    // Counts the connection as closed however the coroutine ends, including
    // destruction by stop().
    struct Closed {
      MockUpstream& self;
      ~Closed() {
        std::lock_guard lock(self.mutex_);
        ++self.closed_;
      }
    } closed{self};

    beast::tcp_stream stream(std::move(socket));
    // Bytes that arrived after the last head read (the client sends no
    // bodies).
    std::string pending;
    for (;;) {
      stream.expires_after(kIoTimeout);
      auto [read_ec, head_n] = co_await asio::async_read_until(
          stream, asio::dynamic_buffer(pending), "\r\n\r\n", kUseTuple);
      if (read_ec) co_return;
      std::string raw = pending.substr(0, head_n);
      pending.erase(0, head_n);
      http::request_parser<http::empty_body> parser;
      boost::system::error_code parse_ec;
      parser.put(asio::buffer(raw), parse_ec);
      if (parse_ec || !parser.is_done()) co_return;
      const http::request<http::empty_body>& req = parser.get();

      RecordedRequest rec{std::string(req.method_string()), std::string(req.target()), {},
                          std::move(raw)};
      for (const auto& field : req) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      const std::string target = rec.target;
      self.record(std::move(rec));
      MockAnswer answer = self.next_answer(target);

      if (answer.delay.count() > 0) {
        asio::steady_timer timer(stream.get_executor(), answer.delay);
        co_await timer.async_wait(kUseTuple);
      }

      http::response<http::string_body> res;
      res.version(req.version());
      res.result(answer.status);
      for (const auto& [name, value] : answer.headers) res.set(name, value);
      res.keep_alive(req.keep_alive());

      if (answer.framing != MockAnswer::Framing::kLength) {
        co_await stream_body(stream, answer);
        co_return;
      }
      if (answer.stall_after_head) {
        res.content_length(answer.announced_length.value_or(answer.body.size()));
        http::response_serializer<http::string_body> sr(res);
        auto [head_ec, head_n] = co_await http::async_write_header(stream, sr, kUseTuple);
        if (head_ec) co_return;
        // Hold the connection until the client gives up (or the timeout).
        char scratch[256];
        for (;;) {
          auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kUseTuple);
          if (ec) co_return;
        }
      }

      res.body() = std::move(answer.body);
      res.prepare_payload();
      auto [write_ec, write_n] = co_await http::async_write(stream, res, kUseTuple);
      if (write_ec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Writes a 200 head without Content-Length and the filler body, then ends
  // the connection (after the last chunk, or by closing it).
  static asio::awaitable<void> stream_body(beast::tcp_stream& stream, const MockAnswer& answer) {
    const bool chunked = answer.framing == MockAnswer::Framing::kChunked;
    std::string head = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                               : "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    for (const auto& [name, value] : answer.headers) head += fmt::format("{}: {}\r\n", name, value);
    head += "\r\n";
    stream.expires_after(kIoTimeout);
    auto [head_ec, head_n] = co_await asio::async_write(stream, asio::buffer(head), kUseTuple);
    if (head_ec) co_return;
    constexpr std::uint64_t kPiece = 64 * 1024;
    const std::string filler(kPiece, 's');
    std::optional<std::uint64_t> left = answer.streamed_bytes;
    while (!left || *left > 0) {
      const std::size_t n = left ? std::min(*left, kPiece) : kPiece;
      if (left) *left -= n;
      std::string piece;
      if (chunked) piece = fmt::format("{:x}\r\n", n);
      piece.append(filler, 0, n);
      if (chunked) piece += "\r\n";
      stream.expires_after(kIoTimeout);
      auto [ec, written] = co_await asio::async_write(stream, asio::buffer(piece), kUseTuple);
      if (ec) co_return;  // the client gave up
    }
    if (chunked) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kUseTuple);
      if (ec) co_return;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
};

MockUpstream::MockUpstream() {
  io_.emplace(1);
  tcp::acceptor acceptor(*io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(*io_, Session::listen(*this, std::move(acceptor)), asio::detached);
  thread_ = std::thread([this] { io_->run(); });
}

MockUpstream::~MockUpstream() { stop(); }

void MockUpstream::stop() {
  if (!thread_.joinable()) return;
  io_->stop();
  thread_.join();
  // Destroying the io_context destroys the suspended coroutines and with them
  // the acceptor and every connection's socket.
  io_.reset();
}

std::string MockUpstream::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void MockUpstream::set(std::string path, MockAnswer answer) {
  std::lock_guard lock(mutex_);
  fixed_.insert_or_assign(std::move(path), std::move(answer));
}

void MockUpstream::push(std::string path, MockAnswer answer) {
  std::lock_guard lock(mutex_);
  queued_[std::move(path)].push_back(std::move(answer));
}

void MockUpstream::push(MockAnswer answer) {
  std::lock_guard lock(mutex_);
  queued_any_.push_back(std::move(answer));
}

std::vector<RecordedRequest> MockUpstream::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t MockUpstream::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t MockUpstream::request_count(std::string_view target) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(requests_, [&](const auto& r) { return r.target == target; }));
}

std::size_t MockUpstream::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t MockUpstream::connections_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

MockAnswer MockUpstream::next_answer(const std::string& target) {
  std::lock_guard lock(mutex_);
  if (auto it = queued_.find(target); it != queued_.end() && !it->second.empty()) {
    MockAnswer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  if (!queued_any_.empty()) {
    MockAnswer a = std::move(queued_any_.front());
    queued_any_.pop_front();
    return a;
  }
  if (auto it = fixed_.find(target); it != fixed_.end()) return it->second;
  return status(404);
}

void MockUpstream::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

}  // namespace gravlin::test
