// A Sleeper for tests: every wait is recorded, and ends only when the test
// releases it (or at once, when made with Mode::kAtOnce). Nothing waits for
// the clock.
//
// Not thread-safe: use it, and call release(), on the thread that runs the
// waiting coroutines' io_context (between its runs).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "sleeper.hpp"

namespace gravlin::test {

class ManualSleeper final : public Sleeper {
 public:
  enum class Mode { kUntilReleased, kAtOnce };
  explicit ManualSleeper(Mode mode = Mode::kUntilReleased) : mode_(mode) {}

  // Every wait asked for so far, in order.
  const std::vector<std::chrono::steady_clock::duration>& requested() const { return requested_; }
  // Waits begun and not yet released (nor destroyed with their coroutine).
  std::size_t parked() const {
    std::size_t n = 0;
    for (const auto& wait : parked_) n += wait.expired() ? 0 : 1;
    return n;
  }
  // Ends every parked wait: their coroutines go on at the executor's next run.
  void release() {
    for (const auto& weak : parked_) {
      if (const auto wait = weak.lock()) {
        wait->released = true;
        wait->timer.cancel();
      }
    }
    parked_.clear();
  }

  // Implementations of the Sleeper interface.
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override {
    namespace asio = boost::asio;
    requested_.push_back(d);
    const auto ex = co_await asio::this_coro::executor;
    if (mode_ == Mode::kAtOnce) {
      co_await asio::post(ex, asio::use_awaitable);
      co_return;
    }
    auto wait = std::make_shared<Parked>(ex);
    parked_.push_back(wait);
    co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled by anything but release(): the caller was cancelled.
    if (!wait->released) throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  struct Parked {
    explicit Parked(const boost::asio::any_io_executor& ex)
        : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool released = false;
  };

  Mode mode_;
  std::vector<std::chrono::steady_clock::duration> requested_;
  // Owned by the waiting coroutines, so that one destroyed unfinished (with
  // its io_context) takes its timer along.
  std::vector<std::weak_ptr<Parked>> parked_;
};

}  // namespace gravlin::test
