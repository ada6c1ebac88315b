#include "sleeper.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gravlin {
namespace {

namespace asio = boost::asio;

class SteadySleeper final : public Sleeper {
 public:
  // Implementations of the Sleeper interface.
  asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override {
    // Asio saturates now() + d at the clock's maximum.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Sleeper& steady_sleeper() {
  static SteadySleeper sleeper;
  return sleeper;
}

}  // namespace gravlin
