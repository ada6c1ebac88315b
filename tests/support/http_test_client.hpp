// A small blocking HTTP/1.1 client for end-to-end tests, on Beast.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gravlin::test {

struct HttpResponse {
  unsigned status = 0;
  // Header fields in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of header `name` (case-insensitive), if present.
  std::optional<std::string> header(std::string_view name) const;
  // The header names, lower-cased, in order.
  std::vector<std::string> header_names() const;
};

// One keep-alive connection to 127.0.0.1:port. Throws on I/O errors.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  HttpResponse request(std::string_view method, std::string_view target);
  // Writes raw bytes and reads one response (for malformed requests).
  HttpResponse raw(std::string_view bytes, bool head = false);
  // Reads the next response (for pipelined requests).
  HttpResponse read_response(bool head = false);

 private:

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection.
HttpResponse http_request(std::uint16_t port, std::string_view method, std::string_view target);

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

}  // namespace gravlin::test
