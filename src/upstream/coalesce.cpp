#include "upstream/coalesce.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace gravlin {

namespace asio = boost::asio;

asio::awaitable<Fetched> MissCoalescer::run(TileKey key, asio::awaitable<Fetched> fetch) {
  bool leader = false;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = flights_.try_emplace(key);
    if (inserted) {
      it->second = std::make_shared<Flight>();
      leader = true;
    }
  }
  if (!leader) {
    // Joins the flight if it is still there; one that ended meanwhile has
    // left no entry, so this fetches on its own after all.
    std::shared_ptr<bool> joined = std::make_shared<bool>(false);
    auto initiate = [this, key, joined](auto handler) {
      auto work = asio::make_work_guard(asio::get_associated_executor(handler));
      Waiter waiter = [handler = std::move(handler),
                       work = std::move(work)](Fetched outcome) mutable {
        auto ex = work.get_executor();
        asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
          std::move(handler)(std::move(outcome));
        });
      };
      {
        std::lock_guard lock(mutex_);
        const auto it = flights_.find(key);
        if (it != flights_.end()) {
          it->second->waiters.push_back(std::move(waiter));
          *joined = true;
          return;
        }
      }
      waiter(Fetched{});
    };
    Fetched shared = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                       void(Fetched)>(initiate,
                                                                          asio::use_awaitable);
    if (*joined) co_return shared;
    co_return co_await run(key, std::move(fetch));
  }

  Fetched outcome;
  try {
    outcome = co_await std::move(fetch);
  } catch (...) {
    finish(key, Fetched{});
    throw;
  }
  finish(key, outcome);
  co_return outcome;
}

void MissCoalescer::finish(TileKey key, const Fetched& outcome) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mutex_);
    const auto it = flights_.find(key);
    if (it == flights_.end()) return;
    flight = std::move(it->second);
    flights_.erase(it);
  }
  for (Waiter& w : flight->waiters) w(outcome);
}

std::size_t MissCoalescer::waiting(TileKey key) const {
  std::lock_guard lock(mutex_);
  const auto it = flights_.find(key);
  return it == flights_.end() ? 0 : it->second->waiters.size();
}

}  // namespace gravlin
