// The process-wide outgoing HTTP client: one libcurl multi handle, so all
// requests share one connection pool, DNS cache and TLS session cache.
//
// Safe for concurrent use from any thread. get() suspends only the calling
// coroutine; the transfer itself is driven elsewhere and its completion is
// delivered on the coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bytes.hpp"
#include "error.hpp"

namespace gravlin {

struct HttpClientOptions {
  // Total time of one request, connecting included, until the whole body is in.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  // Redirects followed in a row; one more fails the request.
  long max_redirects = 10;
  // How long an idle pooled connection is kept.
  std::chrono::seconds idle_timeout{90};
};

// What one GET produced.
struct HttpReply {
  // Status of the final response, once its head arrived (even when the body
  // then failed). Absent when no response arrived.
  std::optional<int> status;
  // The whole body, when the transfer completed.
  TileBytes body;
  // Set when the transfer failed (before or after the head).
  std::optional<Error> error;
};

class HttpClient {
 public:
  // Builds the client. Fails with the library's description when it cannot.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});

  virtual ~HttpClient() = default;

  // Sends one GET for `url` with a User-Agent header holding `user_agent`
  // and "Accept: */*". A user agent with a control character is rejected
  // before anything is sent, as a request failure.
  virtual boost::asio::awaitable<HttpReply> get(std::string url, std::string user_agent) = 0;
};

}  // namespace gravlin
