// Waiting a while inside a coroutine. The server's timed work (upstream
// back-off, the eviction interval, the access-time flush) waits through a
// Sleeper, so that tests run it without the clock: they pass their own
// Sleeper, which records each wait and ends it when the test says.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace gravlin {

class Sleeper {
 public:
  virtual ~Sleeper() = default;

  // Completes once `d` has passed on the calling coroutine's executor; a
  // zero or negative `d` still yields to the executor's other work first.
  // A cancelled caller stops waiting (boost::system::system_error with
  // operation_aborted).
  virtual boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) = 0;
};

// The server's Sleeper: a steady_timer on the calling coroutine's executor
// (a duration too large for the clock waits until the end of time). One
// object for the whole process; safe from any thread.
Sleeper& steady_sleeper();

}  // namespace gravlin
