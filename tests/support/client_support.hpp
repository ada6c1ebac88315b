// The shared HTTP client for tests.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "upstream/http_client.hpp"

namespace gravlin::test {

// An io_context run by `threads` threads of its own, as the server's workers
// run theirs. Destroying it lets the context run out of work and joins the
// threads, so everything posted to it before has run by then.
// REQUIRES: destroyed from a thread that is not one of its own.
class WorkerLoop {
 public:
  explicit WorkerLoop(int threads = 2) : io_(threads), work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  WorkerLoop(const WorkerLoop&) = delete;
  WorkerLoop& operator=(const WorkerLoop&) = delete;
  ~WorkerLoop() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Builds a client on `executor` with `options`; throws when it cannot be built.
inline std::shared_ptr<HttpClient> make_client(boost::asio::any_io_executor executor,
                                               HttpClientOptions options = {}) {
  auto client = HttpClient::create(std::move(executor), options);
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(*client);
}

// Builds a client with `options` on a WorkerLoop of its own (two threads), so
// that tests may await it from any io_context. Dropping the last handle
// destroys the client and then its loop: that returns only once the client
// has shut down and left no work behind (a client that did would hang here).
inline std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
  struct Owned {
    WorkerLoop loop;  // destroyed after the client
    std::shared_ptr<HttpClient> client;
  };
  auto owned = std::make_shared<Owned>();
  owned->client = make_client(owned->loop.executor(), options);
  HttpClient* client = owned->client.get();
  return std::shared_ptr<HttpClient>(std::move(owned), client);
}

}  // namespace gravlin::test
