/*
 * Drives a pool of coroutine workers over a command's Steps on one io_context, along with the
 * formatting and logging helpers the commands share. run() spawns one worker per allowed slot.
 * Each worker loops on next() and step() until no tile is left, the run stops, or a slow-down
 * leaves its index beyond allowed_. Meanwhile run() races a progress timer against done_timer_,
 * which the last finishing worker expires. stop_timer_ and done_timer_ start at time_point::max,
 * and they signal by being set to min, so every wait on them, whether already pending or started
 * later, completes at once. count() tracks failures in a row and calls stop() when the run gives
 * up. RunLoop adds signal handling around the io_context.
 */
#include "tool/tile_run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <csignal>

#include "log.hpp"
#include "tool/layer_dir.hpp"

namespace gravlin::cachetool {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// as_tuple makes a cancelled or aborted wait return its error code instead of throwing.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

void list_failure(FailedTiles& listed, TileKey key, std::string why) {
  if (listed.size() < kMaxListedFailures) listed.emplace_back(key, std::move(why));
}

std::string format_failures(const FailedTiles& listed, std::uint64_t failed) {
  if (listed.empty()) return {};
  std::string out = "  failed tiles:\n";
  for (const auto& [key, why] : listed) out += fmt::format("    {}: {}\n", tile_name(key), why);
  // With 25 failed and 20 listed this adds "... and 5 more".
  if (failed > listed.size()) out += fmt::format("    ... and {} more\n", failed - listed.size());
  return out;
}

bool exceeds_limit(std::int64_t recorded, std::int64_t adding, std::uint64_t limit) {
  // Compared as doubles, so a signed total and the unsigned limit meet without a
  // signed-to-unsigned conversion. For example, 900 recorded plus 200 adding against a limit of
  // 1000 exceeds it.
  return static_cast<double>(recorded) + static_cast<double>(adding) > static_cast<double>(limit);
}

std::string format_limit_line(std::int64_t recorded, std::int64_t adding, std::string_view what,
                              std::uint64_t limit) {
  return fmt::format("  layer     {} recorded + {} {}, limit {}{}\n", format_bytes(recorded), format_bytes(adding),
                     what, format_limit(limit), exceeds_limit(recorded, adding, limit) ? " (EXCEEDED)" : "");
}

// Rethrowing is the only way to reach the exception's message; an exception not derived from
// std::exception is logged without one.
bool log_failure(std::exception_ptr e, std::string_view what) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(kLogTarget, fmt::format("{} failed: {}", what, ex.what()));
  } catch (...) {
    log::error(kLogTarget, fmt::format("{} failed", what));
  }
  return true;
}

ProgressSink progress_sink(const std::string& layer) {
  if (::isatty(2) == 1) {
    // A redrawn line; the cursor goes back to its start, so that a log line
    // written meanwhile overwrites it instead of continuing it.
    return {std::chrono::milliseconds(250), [](const std::string& line, bool final) {
              print_err(fmt::format("\r{}\x1b[K{}", line, final ? "\n" : "\r"));
            }};
  }
  // Off a terminal, only interim lines are logged; the final call writes nothing.
  return {std::chrono::seconds(10), [layer](const std::string& line, bool final) {
            if (!final) log::info(kLogTarget, fmt::format("progress: {}", line), {log::text("layer", layer)});
          }};
}

// --- The run -----------------------------------------------------------------

TileRun::TileRun(asio::io_context& io, Steps& steps, Options options)
    : io_(io),
      steps_(steps),
      options_(std::move(options)),
      stop_timer_(io, Clock::time_point::max()),
      done_timer_(io, Clock::time_point::max()),
      progress_timer_(io) {}

void TileRun::stop() {
  stopping_ = true;
  // Expired for good: waits in progress end now, later ones at once.
  stop_timer_.expires_at(Clock::time_point::min());
}

// Starting from 8 workers and no delay, a 429 gives 4 workers and 100 ms. Another 429 within 30 s
// changes nothing; after that it gives 2 workers and 200 ms. A worker whose index is no longer
// below allowed_ ends after its current step.
void TileRun::rate_limited() {
  const auto now = Clock::now();
  if (last_slow_down_ && now - *last_slow_down_ < kSlowDownInterval) return;
  last_slow_down_ = now;
  allowed_ = std::max<std::size_t>(1, allowed_ / 2);
  delay_ = delay_.count() == 0 ? kMinSlowDownDelay : delay_ * 2;
  log::warn(kLogTarget,
            fmt::format("Rate limited (429) by the source: slowing down to {} requests in flight, {} ms "
                        "between requests",
                        allowed_, delay_.count()),
            {log::text("layer", options_.layer)});
}

void TileRun::count(const StepEnd& end) {
  // The store error is kept before the reset below, so Ended can report it even after later steps
  // succeed.
  if (end.kind == StepEnd::StoreFailed) last_store_error_ = end.store_error;
  if (end.kind != StepEnd::SourceFailed && end.kind != StepEnd::StoreFailed) {
    failures_in_a_row_ = 0;
    stores_failed_in_a_row_ = 0;
    return;
  }
  ++failures_in_a_row_;
  // A source failure resets the store count. For example, with a limit of 3, the steps Store,
  // Source, Store give up with stores_failed_ false, since only one store failed in a row.
  stores_failed_in_a_row_ = end.kind == StepEnd::StoreFailed ? stores_failed_in_a_row_ + 1 : 0;
  const std::uint64_t limit = options_.give_up_after;
  // The check on stopping_ keeps the give-up from repeating once the run is already stopping.
  if (limit == 0 || failures_in_a_row_ < limit || stopping_) return;
  gave_up_ = true;
  stores_failed_ = stores_failed_in_a_row_ >= limit;
  const std::string why =
      stores_failed_ ? fmt::format("{} tiles in a row could not be stored (the last: {})", limit, last_store_error_)
                     : fmt::format("{} tiles in a row failed, so the source looks down", limit);
  log::error(kLogTarget, fmt::format("Stopping: {}; running {} again resumes", why, options_.command),
             {log::text("layer", options_.layer)});
  stop();
}

asio::awaitable<void> TileRun::wait_for_stop() {
  (void)co_await stop_timer_.async_wait(kAsTuple);
}

asio::awaitable<void> TileRun::work(std::size_t index) {
  Worker worker(*this);
  asio::steady_timer pause(io_);
  // Comparing the index with allowed_ retires the highest-indexed workers first when rate_limited
  // halves allowed_.
  while (!stopping_ && index < allowed_) {
    if (worker.last_request_end_ && delay_.count() > 0) {
      pause.expires_at(*worker.last_request_end_ + delay_);
      // The pause is raced against the stop, so a stop does not wait out the delay.
      co_await (pause.async_wait(kAsTuple) || wait_for_stop());
      if (stopping_ || index >= allowed_) break;
    }
    auto tile = steps_.next();
    if (!tile) break;
    const StepEnd end = co_await steps_.step(std::move(*tile), worker);
    // A dropped step ends the worker uncounted, so an interruption never counts towards giving up.
    if (end.kind == StepEnd::Dropped) break;
    count(end);
  }
}

void TileRun::finish_worker() {
  // Only the last worker to finish expires done_timer_, waking run()'s loop for good.
  if (--running_ == 0) done_timer_.expires_at(Clock::time_point::min());
}

asio::awaitable<TileRun::Ended> TileRun::run() {
  started_ = Clock::now();
  // The pace is reset from the options at each run, which undoes slow-downs left from an earlier
  // run.
  delay_ = options_.delay;
  allowed_ = std::max<std::size_t>(options_.workers, 1);
  // running_ is set before any worker is spawned, so a worker that ends at once cannot bring it to
  // zero early.
  running_ = allowed_;
  const std::string worker_failed = fmt::format("{} worker", options_.command);
  for (std::size_t i = 0; i < allowed_; ++i) {
    // The handler calls finish_worker even when the worker threw, so run() still ends.
    asio::co_spawn(io_, work(i), [this, worker_failed](std::exception_ptr e) {
      (void)log_failure(e, worker_failed);
      finish_worker();
    });
  }
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started_).count(); };
  const ProgressSink& progress = options_.progress;
  while (running_ > 0) {
    progress_timer_.expires_after(progress.every);
    co_await (progress_timer_.async_wait(kAsTuple) || done_timer_.async_wait(kAsTuple));
    // No interim line is printed once the last worker is done; the final line follows the loop
    // exactly once.
    if (running_ > 0 && progress.line) progress.line(steps_.progress_line(elapsed()), false);
  }
  const Ended ended{elapsed(), stopping_, gave_up_, stores_failed_, last_store_error_};
  if (progress.line) progress.line(steps_.progress_line(ended.seconds), true);
  co_return ended;
}

// --- The loop ----------------------------------------------------------------

RunLoop::RunLoop() : signals_(io_, SIGINT, SIGTERM) {
  // Signals are caught from here on, but the handler runs only when the io_context is polled or
  // run.
  signals_.async_wait([this](const boost::system::error_code& ec, int) { on_signal(ec); });
}

void RunLoop::on_signal(const boost::system::error_code& ec) {
  // An error code (the set cancelled or destroyed) ends the re-arming.
  if (ec) return;
  interrupted_ = true;
  if (stop_current_) stop_current_();
  // Re-armed after each signal, so a second SIGINT also reaches a later run.
  signals_.async_wait([this](const boost::system::error_code& ec, int) { on_signal(ec); });
}

bool RunLoop::poll() {
  io_.poll();
  return interrupted_;
}

void RunLoop::stop_soon() {
  // Posting moves the call onto the loop's thread, where stop_current_ is set and cleared by
  // finish().
  asio::post(io_, [this] {
    if (stop_current_) stop_current_();
  });
}

// --- The layer's store ---------------------------------------------------------

Result<StoringLayer> open_for_storing(const Config& config, const CacheLayer& layer) {
  auto db_name = layer.files->database("meta.db");
  if (!db_name) return pass_error(db_name);
  auto store_db = db::open_db(*db_name);
  if (!store_db) return pass_error(store_db);
  // A second connection to the same database, kept apart from the store's, serves the plan's
  // reads.
  auto plan_db = db::open_db(*db_name);
  if (!plan_db) return pass_error(plan_db);
  auto store =
      std::make_shared<TileStore>(std::move(*store_db), layer.dir, ttl_secs(config), layer.files->tile_files());
  return StoringLayer{std::move(*plan_db), std::make_unique<gravlin::Layer>(layer.name, std::move(store),
                                                                           *layer.config, gravlin::Layer::Options{})};
}

}  // namespace gravlin::cachetool
