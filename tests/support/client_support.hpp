// The shared HTTP client for tests.
#pragma once

#include <memory>
#include <stdexcept>

#include "http_client.hpp"

namespace gravlin::test {

// Builds a client with `options`; throws when it cannot be built.
inline std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(options);
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(*client);
}

}  // namespace gravlin::test
