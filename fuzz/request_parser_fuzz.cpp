// Beast's request parser as the server uses it: a fresh
// http::request_parser<http::string_body> per request with Beast's default
// limits (8 KiB of header, 1 MiB of body), fed from one connection buffer
// that keeps what a request left over for the next (pipelining).
//
// Input: the first byte sets how many bytes each read delivers (1 to 256),
// the rest is what the client sends.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "check.hpp"

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;

// The client's side of the connection: delivers `read_size` bytes a read.
struct Wire {
  std::string_view left;
  std::size_t read_size;

  // Appends the next read to `buffer`; false at the end of the stream.
  bool read_into(beast::flat_buffer& buffer) {
    const std::size_t n = std::min(left.size(), read_size);
    if (n == 0) return false;
    std::memcpy(buffer.prepare(n).data(), left.data(), n);
    buffer.commit(n);
    left.remove_prefix(n);
    return true;
  }
};

// Reads one request the way http::read does; true when one was complete.
bool read_request(Wire& wire, beast::flat_buffer& buffer,
                  http::request_parser<http::string_body>& parser) {
  beast::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      ec = {};
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && parser.is_done()) return true;
      if (ec && ec != http::error::need_more) return false;
      // need_more with nothing consumed: the buffer holds an incomplete
      // element; without a read it cannot progress.
      if (!ec && used > 0) continue;
    }
    if (!wire.read_into(buffer)) {
      // As http::read: a connection closed between requests is the end of
      // the stream, not a request (put_eof requires a started message).
      if (!parser.got_some()) return false;
      parser.put_eof(ec);
      return !ec && parser.is_done();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Wire wire{{reinterpret_cast<const char*>(data + 1), size - 1}, std::size_t{data[0]} + 1};
  beast::flat_buffer buffer;
  // As many requests as the connection carries, up to the first error.
  for (;;) {
    http::request_parser<http::string_body> parser;
    if (!read_request(wire, buffer, parser)) break;
    const auto& req = parser.get();
    // What the server reads of a request.
    FUZZ_CHECK(req.target().size() < kHeaderLimit);
    FUZZ_CHECK(req.body().size() <= kBodyLimit);
    (void)req.method();
    (void)req.keep_alive();
    (void)req.version();
    if (!req.keep_alive()) break;
  }
  return 0;
}
