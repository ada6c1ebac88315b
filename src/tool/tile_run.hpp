// The run that `seed`, `seed --through` and `import` share: a pool of
// workers on one event loop, each taking the next tile its command's plan
// gives and working it (a step the command gives), a progress line every so
// often, the failed tiles listed, and a stop on a signal or after too many
// tiles in a row failed at their source. The command keeps its own counts
// and result; the run keeps the workers, their pace and the stop.
//
// Around it: RunLoop, the event loop of such a command, which catches
// SIGINT and SIGTERM and stops the run in progress; and open_for_storing,
// which opens a layer's cache as the server's Layer and TileStore.
//
// Threads: a TileRun and a RunLoop are single-threaded; everything but
// RunLoop::stop_soon runs on the loop's one thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "config.hpp"
#include "db/db.hpp"
#include "error.hpp"
#include "geo/tile_key.hpp"
#include "server/layer.hpp"
#include "tool/common.hpp"

namespace gravlin::cachetool {

// Failed tiles listed in a summary; the rest are counted.
inline constexpr std::size_t kMaxListedFailures = 20;
// After a 429 the run slows down at most this often.
inline constexpr std::chrono::seconds kSlowDownInterval{30};
// The delay a slow-down starts from when the run had none.
inline constexpr std::chrono::milliseconds kMinSlowDownDelay{100};

// The failed tiles a summary lists, each with why: the first
// kMaxListedFailures of a run.
using FailedTiles = std::vector<std::pair<TileKey, std::string>>;

// Adds the tile to `listed` unless kMaxListedFailures are listed already.
void list_failure(FailedTiles& listed, TileKey key, std::string why);

// The summary's lines for the failed tiles: "  failed tiles:", one line a
// listed tile, and "... and N more" for the `failed` beyond those listed.
// Empty when none is listed.
std::string format_failures(const FailedTiles& listed, std::uint64_t failed);

// For a co_spawn completion handler: when `e` holds an exception, logs
// "<what> failed: <message>" (ERROR on the tool's target) and returns true.
bool log_failure(std::exception_ptr e, std::string_view what);

// Whether a layer whose rows record `recorded` bytes goes beyond its size
// limit with `adding` more.
bool exceeds_limit(std::int64_t recorded, std::int64_t adding, std::uint64_t limit);

// A plan's line on the layer's size: "  layer     <recorded> recorded +
// <adding> <what>, limit <limit>", " (EXCEEDED)" when it goes beyond.
std::string format_limit_line(std::int64_t recorded, std::int64_t adding, std::string_view what,
                              std::uint64_t limit);

// How a run reports progress: `line` is called every `every`, and once
// more at the end with final = true.
struct ProgressSink {
  std::chrono::milliseconds every{10000};
  std::function<void(const std::string& line, bool final)> line;
};

// How the tool's long commands report progress on `layer`: a line redrawn
// four times a second on a terminal, otherwise a log line every 10 s.
ProgressSink progress_sink(const std::string& layer);

// A tile a run works on: its key, and its bytes when the plan has them
// already (an import reads them from its file; a seed fetches them).
struct RunTile {
  TileKey key;
  TileBytes data;
};

// How a step ended, as the run counts it.
struct StepEnd {
  enum Kind : std::uint8_t {
    Worked,        // the tile was worked: stored, fresh already, or not at its source
    SourceFailed,  // no source gave it (an error, not a 404)
    StoreFailed,   // it could not be stored (`store_error` says why)
    Dropped,       // the run stopped while the step waited: the worker ends
  };
  Kind kind = Worked;
  std::string store_error;
};

// One run over a plan. Single-threaded: construct it, co_await run() on
// `io`, and call stop() (from a signal handler on the same io_context) to
// interrupt: no new tile is taken, requests in flight (Worker::request) are
// dropped, and what a step does beyond them (a store: file, then row)
// finishes. With Options::give_up_after, that many failed steps in a row
// (SourceFailed or StoreFailed; any other step starts the count anew) stop
// the run the same way, and it says so (Ended::gave_up) in an ERROR.
class TileRun {
 public:
  class Worker;

  // What a command gives the run. All three run on the loop's thread.
  class Steps {
   public:
    // The next tile to work on; nothing when none is left. Tiles it passes
    // over (fresh already, say) it counts itself.
    virtual std::optional<RunTile> next() = 0;
    // Works one tile, on behalf of `worker`.
    virtual boost::asio::awaitable<StepEnd> step(RunTile tile, Worker& worker) = 0;
    // The progress line after `seconds`.
    virtual std::string progress_line(double seconds) const = 0;

   protected:
    ~Steps() = default;
  };

  struct Options {
    // "seed" or "import" (a literal), and the layer: for the log lines.
    std::string_view command;
    std::string layer;
    std::size_t workers = 1;
    // Each worker's wait between the end of one request and the next.
    std::chrono::milliseconds delay{0};
    // Failed steps in a row that stop the run; 0: never.
    std::uint64_t give_up_after = 0;
    ProgressSink progress;
  };

  struct Ended {
    double seconds = 0;
    bool stopped = false;  // stop() was called, or the run gave up
    bool gave_up = false;
    // The run gave up, and every one of the failed steps in a row was a
    // store: the cache, not the source, fails (a read-only directory, a
    // full disk).
    bool stores_failed = false;
    // The error of the last StoreFailed step, if any.
    std::string last_store_error;
  };

  // `steps` outlives the run.
  TileRun(boost::asio::io_context& io, Steps& steps, Options options);
  TileRun(const TileRun&) = delete;
  TileRun& operator=(const TileRun&) = delete;

  // Runs the workers to their end, and reports progress meanwhile.
  boost::asio::awaitable<Ended> run();
  void stop();
  // The source answered 429: halves the workers taking tiles (one at
  // least) and doubles the delay (from kMinSlowDownDelay), at most once in
  // kSlowDownInterval, and says so in a WARN.
  void rate_limited();

 private:
  boost::asio::awaitable<void> work(std::size_t index);
  boost::asio::awaitable<void> wait_for_stop();
  void count(const StepEnd& end);
  void finish_worker();

  boost::asio::io_context& io_;
  Steps& steps_;
  const Options options_;
  std::chrono::steady_clock::time_point started_;
  bool stopping_ = false;
  bool gave_up_ = false;
  bool stores_failed_ = false;
  std::string last_store_error_;
  std::uint64_t failures_in_a_row_ = 0;
  std::uint64_t stores_failed_in_a_row_ = 0;  // of those, the stores since the last other failure
  std::size_t allowed_ = 1;  // workers allowed to take tiles
  std::size_t running_ = 0;  // workers not yet finished
  std::chrono::milliseconds delay_{0};
  std::optional<std::chrono::steady_clock::time_point> last_slow_down_;
  boost::asio::steady_timer stop_timer_;      // expires when the run stops
  boost::asio::steady_timer done_timer_;      // expires when every worker finished
  boost::asio::steady_timer progress_timer_;  // between progress lines
};

// One worker of a run, as its steps see it.
class TileRun::Worker {
 public:
  // Awaits `request` until it completes, or until the run stops: then the
  // request is cancelled and nothing is returned. This worker's next tile
  // waits the run's delay from the end of this request.
  template <class T>
  boost::asio::awaitable<std::optional<T>> request(boost::asio::awaitable<T> request);

 private:
  friend class TileRun;
  explicit Worker(TileRun& run) : run_(run) {}

  TileRun& run_;
  std::optional<std::chrono::steady_clock::time_point> last_request_end_;
};

// The event loop of a command that runs TileRuns: SIGINT and SIGTERM are
// caught from construction on, and acted upon once the loop runs (poll(),
// finish()): they stop the run in progress, and the command ends with exit
// status 130.
class RunLoop {
 public:
  RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Whether a signal came, as far as the loop has run.
  bool interrupted() const { return interrupted_; }
  // Runs what is ready (a signal that came meanwhile), then interrupted().
  bool poll();

  // Stops the run in progress, if any, once the loop runs. Thread-safe.
  void stop_soon();

  // Runs `run` (a SeedRun or an ImportRun: run(), stop()) to its end and
  // returns its result. An exception ends it as logged by log_failure
  // (`what`), with the result `on_failure` makes of a default one.
  template <class Run, class OnFailure>
  auto finish(Run& run, std::string_view what, OnFailure on_failure);

 private:
  void on_signal(const boost::system::error_code& ec);

  boost::asio::io_context io_{1};
  boost::asio::signal_set signals_;
  bool interrupted_ = false;
  std::function<void()> stop_current_;  // stops the run in progress
};

// A layer's cache opened for a command that stores tiles: the server's Layer
// (its TileStore on one connection, reaching its files through the layer's
// directory, and its sources), and a second connection for the plan's reads.
struct StoringLayer {
  db::Connection plan_db;
  std::unique_ptr<gravlin::Layer> layer;
};

// Opens meta.db (LayerDir::database) on two connections and builds the
// store, as the server does, with the configuration's time-to-live.
// REQUIRES: layer.files is made (LayerDir::make).
Result<StoringLayer> open_for_storing(const Config& config, const CacheLayer& layer);

// ---------------------------------------------------------------------------
// Implementation details follow.

template <class T>
boost::asio::awaitable<std::optional<T>> TileRun::Worker::request(boost::asio::awaitable<T> request) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto done = co_await (std::move(request) || run_.wait_for_stop());
  last_request_end_ = std::chrono::steady_clock::now();
  if (done.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(done));
}

template <class Run, class OnFailure>
auto RunLoop::finish(Run& run, std::string_view what, OnFailure on_failure) {
  using Result = typename decltype(run.run())::value_type;
  std::optional<Result> result;
  stop_current_ = [&run] { run.stop(); };
  boost::asio::co_spawn(io_, run.run(), [&](std::exception_ptr e, Result r) {
    if (log_failure(e, what)) on_failure(r);
    result = std::move(r);
  });
  while (!result) io_.run_one();
  stop_current_ = nullptr;
  return std::move(*result);
}

}  // namespace gravlin::cachetool
