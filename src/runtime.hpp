// The asynchronous runtime: worker threads running one io_context (one thread
// per available processor) and a separate thread pool for blocking work (file
// reads, writes, directory creation, removals, host-name resolution).
//
// spawn_blocking() runs a job on that pool and resumes the awaiting coroutine
// on its own executor, so file work that may wait for the disk never occupies
// a worker thread. What runs on the workers themselves: the network, opening
// tiles and copying out those the page cache holds, and the metadata
// database's statements (each a short indexed lookup or write).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"

namespace gravlin {

namespace asio = boost::asio;

// The pool for blocking work, process-wide. Created on first use; Runtime
// creates it up front so that a failure shows at start-up.
asio::thread_pool& blocking_pool();

// Number of processors this process may run on (its CPU affinity), at least 1.
unsigned available_processors();

// Owns the worker io_context and its threads. The threads run until the
// process exits; nothing joins them (the server has no shutdown sequence).
class Runtime {
 public:
  // Starts `workers` threads (0: one per available processor). Throws
  // std::system_error when the system refuses a thread.
  explicit Runtime(unsigned workers = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // Stops the worker io_context: every task on it ends.
  void stop() { io_.stop(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A co_spawn completion handler for a task nobody awaits: when the task ends
// with an exception, logs ERROR "<task> task failed: <what>" on `target`
// instead of dropping it as asio::detached would.
// REQUIRES: both views outlive the task (string literals, log targets).
struct LogTaskFailure {
  std::string_view target;
  std::string_view task;
  void operator()(std::exception_ptr e) const;
};
inline LogTaskFailure log_task_failure(std::string_view target, std::string_view task) {
  return {target, task};
}

// Runs `job` (a callable returning Result<T>) on the blocking pool and
// completes with its result on the awaiting coroutine's executor. A job that
// throws yields Error::background_task_failed().
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F job) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [](auto handler, F job) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking_pool(), [handler = std::move(handler), job = std::move(job),
                                 work = std::move(work)]() mutable {
      std::optional<R> result;
      try {
        result.emplace(job());
      } catch (...) {
        result.emplace(std::unexpected(Error::background_task_failed()));
      }
      // The work guard travels with the completion and ends on the awaiting
      // side: released here instead, it could outlive an io_context that the
      // completion let its owner destroy in the meantime.
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), r = std::move(*result),
                      work = std::move(work)]() mutable { std::move(handler)(std::move(r)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      initiate, asio::use_awaitable, std::move(job));
}

}  // namespace gravlin
