// Running coroutines to completion from a plain test body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace gravlin::test {

// Runs `op` on a fresh single-threaded io_context and returns its result (or
// rethrows its exception). Throws std::runtime_error when it has not finished
// within `limit`, so a hung operation fails the test instead of hanging it.
template <class T>
T run_async(boost::asio::awaitable<T> op,
            std::chrono::steady_clock::duration limit = std::chrono::seconds(120)) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run_for(limit);
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("operation did not finish in time");
  }
  return done.get();
}

// Sets an environment variable for the lifetime of the object, then puts
// back the earlier value (or unsets it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace gravlin::test
