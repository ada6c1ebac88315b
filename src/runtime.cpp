#include "runtime.hpp"

#include <sched.h>

#include <fmt/format.h>

#include <algorithm>

#include "log.hpp"

namespace gravlin {

void LogTaskFailure::operator()(std::exception_ptr e) const {
  if (!e) return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  log::error(target, fmt::format("{} task failed: {}", task, what));
}

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

asio::thread_pool& blocking_pool() {
  // Tile files are small and mostly in the page cache, so a handful of
  // threads keeps up with many workers; extra threads cover slow disks.
  static asio::thread_pool pool(std::max(4u, 2 * available_processors()));
  return pool;
}

Runtime::Runtime(unsigned workers)
    : io_(static_cast<int>(workers ? workers : available_processors())),
      work_(asio::make_work_guard(io_)) {
  const unsigned n = workers ? workers : available_processors();
  blocking_pool();
  threads_.reserve(n);
  try {
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  } catch (...) {
    io_.stop();
    for (auto& t : threads_) t.join();
    throw;
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace gravlin
