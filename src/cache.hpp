// The shared state of the server and the per-layer tile store: tile files on
// disk (one per tile, <layer_dir>/<z>/<x>/<y>.png) and one metadata database
// per layer. LayerState owns the cache protocol: how a lookup decides between
// a fresh copy, an earlier copy and nothing, how a tile is stored, and how a
// layer is trimmed to its size limit. Callers only act on the outcome.
//
// AppState and LayerState are built once at start-up and never change; they
// are read from every thread without locking. The one mutable thing behind a
// layer is its database connection, used only under `db_mutex_`, which is held
// for exactly one statement and never across a co_await; no code holds two
// layers' locks at once. On the workers it runs only the lookup, one indexed
// read; every write (stores, access times, eviction) goes through the
// layer's background connection in jobs on the blocking pool (see
// cache.cpp), so a worker never waits for SQLite's write lock.
//
// File work goes through TileFiles. Opening a tile and reading one that the
// page cache holds happen on the calling thread (neither waits for the disk);
// reads that need the disk, writes, directory creation and removals run as
// jobs on blocking_pool() (see runtime.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "bytes.hpp"
#include "config.hpp"
#include "db.hpp"
#include "error.hpp"
#include "sleeper.hpp"
#include "tile_files.hpp"
#include "tile_key.hpp"
#include "upstream.hpp"

namespace gravlin {

// One configured layer: its tile directory, its database and its sources.
// Shared (std::shared_ptr) by every request for the layer and by the
// eviction task; all members are safe to call from any thread. The
// coroutines borrow `this`: the caller keeps the LayerState alive until they
// complete.
class Metrics;

class LayerState {
 public:
  // Most candidate rows one eviction pass considers.
  static constexpr std::int64_t kEvictionBatch = 500;

  // What a lookup found.
  struct Lookup {
    enum class Kind : std::uint8_t {
      Fresh,    // a fresh row and its file: `tile` holds the bytes
      Stale,    // a row, but expired or without a readable file
      Missing,  // no row
    };
    Kind kind = Kind::Missing;
    // Kind::Fresh only: the bytes, or the open file when the page cache
    // holds it whole.
    TileBytes tile;
    std::optional<OpenTile> file;
    // Fresh and Stale: the row's file_size, the size of the only copy
    // worth serving.
    std::uint64_t recorded_size = 0;
  };

  // `ttl_secs`: how long a fetched tile counts as fresh.
  LayerState(db::Connection db, std::string layer_dir, LayerConfig config, std::int64_t ttl_secs,
             TileFilesPtr files = posix_tile_files());
  LayerState(const LayerState&) = delete;
  LayerState& operator=(const LayerState&) = delete;
  ~LayerState();

  const std::string& layer_dir() const { return layer_dir_; }
  const LayerConfig& config() const { return config_; }

  // <layer_dir>/<z>/<x>/<y>.png, numbers in plain decimal. Touches nothing
  // on disk.
  std::string tile_path(TileKey key) const;
  // The same, written into `out`.
  void tile_path_into(TileKey key, std::string& out) const;

  // True when the tile's age, now - meta.fetched_at, is strictly less than
  // ttl_secs. A fetched_at in the future always counts as fresh.
  static bool is_fresh(const db::TileMeta& meta, std::int64_t ttl_secs);
  // The same with `now` given (seconds since the epoch).
  static bool is_fresh(const db::TileMeta& meta, std::int64_t ttl_secs, std::int64_t now);

  // Looks the tile up: its row, then, for a fresh row, its file. A file that
  // is not a regular file or whose size differs from the row's file_size is
  // damaged and makes even a fresh row Stale. A fresh hit
  // also records the access: unless the row already holds this second, the
  // tile and the second join the pending access times, which
  // flush_access_times() writes (best effort: a failed write changes
  // nothing). A file that is gone or unreadable makes even a fresh row Stale.
  // The error is the database's, when reading the row fails.
  // A fresh copy that the page cache holds whole comes as an open file
  // (Lookup::file) to be sent without copying; otherwise as bytes.
  boost::asio::awaitable<Result<Lookup>> lookup(TileKey key);

  // Writes the pending access times in one transaction on the background
  // connection (see cache.cpp), on the blocking pool; the request path's
  // lock is not taken. On a database error the batch is dropped (access
  // times are best effort) and the error returned.
  boost::asio::awaitable<Result<void>> flush_access_times();

  // The tile's file as it is now: the earlier copy to fall back on. Nothing
  // when it is gone or cannot be read, or, with `recorded_size` (the row's
  // file_size), when it holds another number of bytes.
  boost::asio::awaitable<std::optional<TileBytes>> read_earlier(
      TileKey key, std::optional<std::uint64_t> recorded_size = std::nullopt) const;

  // The tile's bytes. Nothing when the file is not there. An error with the
  // operating system's message when it exists but reading fails, or
  // "background task failed" when the blocking job ended abnormally.
  // Takes no lock and does not touch the database.
  boost::asio::awaitable<Result<std::optional<TileBytes>>> read_tile(TileKey key) const;

  // Writes the file atomically (TileFiles::write_atomically), then upserts
  // the row (fetched and accessed now, file_size = data->size()). Both go
  // through the layer's store queue, which one job on the blocking pool at a
  // time drains: the files of every store queued, then their rows in one
  // transaction on the background connection. Completes once the row is
  // committed, so a reader of the database who saw the answer finds it.
  // Errors: the operating system's message (nothing has been written at the
  // tile's path and no row), "background task failed", or the database's
  // message (the new file is removed again, so that no file lies outside
  // what the size limit counts; a row from an earlier store stays).
  // REQUIRES: data is not null.
  boost::asio::awaitable<Result<void>> store_tile(TileKey key, TileBytes data);

  // What an eviction pass did.
  struct EvictionPass {
    std::uint64_t evicted_tiles = 0;
    std::uint64_t evicted_bytes = 0;   // recorded bytes of the deleted tiles
    std::uint64_t recorded_bytes = 0;  // the layer's recorded size after the pass
  };

  // One eviction pass. First flushes the pending access times, so that the
  // LRU order is exact; then the reads and deletes below run on the
  // background connection, off the workers and without the request path's
  // lock. When the recorded size (sum of file_size) exceeds
  // byte_limit, deletes the least recently accessed tiles, file and row, one
  // at a time, until the freed recorded bytes reach the excess or
  // kEvictionBatch candidates are used up, then logs "Evicted LRU tiles".
  // A file that cannot be removed is ignored (its row still goes). A database
  // error ends the pass at once with that error; tiles deleted so far stay
  // deleted and nothing is logged.
  boost::asio::awaitable<Result<EvictionPass>> evict_lru_to_limit(std::uint64_t byte_limit);

  // Runs f(db::Connection&) under the layer's lock, for tests that set up or
  // inspect rows directly. REQUIRES: as for with_db.
  template <class F>
  auto with_db_for_test(F&& f) {
    std::lock_guard lock(db_mutex_);
    end_read_locked();
    return std::forward<F>(f)(db_);
  }

  // Ends the read transaction lookups keep open, if any, so that the
  // log's checkpoints can move past it; the next lookup begins a new one.
  void end_read();

 private:
  struct Background;

  // read_tile after the open of `path` was tried: `opened` is its outcome.
  boost::asio::awaitable<Result<std::optional<TileBytes>>> read_opened(
      std::string path, Result<std::optional<FileDescriptor>> opened) const;
  // Opens the tile's file (TileFiles::open) by way of the layer directory's
  // descriptor; `path` receives the file's full path.
  Result<std::optional<FileDescriptor>> open_tile(TileKey key, std::string& path) const;
  // Opens the layer directory again after it was found replaced, unless
  // another thread did so since `seen` was read.
  void reopen_dir(int seen) const;

  // Runs f(db::Connection&) on the background connection in a job on the
  // blocking pool and completes with its result; for a layer without a
  // database file, on the request path's connection under its lock.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, db::Connection&>> in_background(F f);

  // Lookups share one read transaction for as long as nobody commits to the
  // database: beginning and ending one per lookup costs more than the lookup
  // itself. A commit, by this process or another, shows in the write-ahead
  // log's index header, which begin_read_locked() compares first; a read
  // is also ended after kReadReuse, and every second by the access-time task,
  // so that it never holds the log's checkpoints back for long.
  // REQUIRES (all three): db_mutex_ held.
  static constexpr std::chrono::seconds kReadReuse{1};
  void begin_read_locked();
  void end_read_locked();

  // Runs f(db::Connection&) under the layer's lock and returns its result.
  // REQUIRES: f runs one statement, does not suspend and takes no other lock.
  template <class F>
  auto with_db(F&& f) {
    std::lock_guard lock(db_mutex_);
    return std::forward<F>(f)(db_);
  }

  std::mutex db_mutex_;
  db::Connection db_;  // guarded by db_mutex_
  // The shared read transaction (see begin_read_locked). Guarded by
  // db_mutex_: the wal-index header as SQLite maps it for db_
  // (db::wal_index_header; null when it cannot be had, and lookups then
  // read alone), the header the last lookup saw, whether a read is open,
  // the header and the time when it began.
  using WalIndexHeader = std::array<unsigned char, db::kWalIndexHeaderBytes>;
  const volatile unsigned char* wal_index_ = nullptr;
  WalIndexHeader seen_header_{};
  bool reading_ = false;
  WalIndexHeader read_header_{};
  std::chrono::steady_clock::time_point read_since_;
  const std::string layer_dir_;
  const LayerConfig config_;
  const std::int64_t ttl_secs_;
  const TileFilesPtr files_;
  // Length of layer_dir_ with its trailing slash: tile paths relative to the
  // layer directory start there.
  const std::size_t relative_from_;
  // The layer directory, open, for shorter lookups of tile files; -1 while
  // it could not be opened. Descriptors replaced after the directory was
  // found replaced stay open in dir_fds_ (a lookup may still use one), up to
  // kMaxDirReopens; after that, lookups use full paths.
  static constexpr std::size_t kMaxDirReopens = 16;
  mutable std::atomic<int> dir_fd_{-1};
  mutable std::mutex dir_mutex_;
  mutable std::vector<FileDescriptor> dir_fds_;  // guarded by dir_mutex_
  // Checkpoints, access-time writes and eviction reads, off the workers.
  std::shared_ptr<Background> background_;
  // Access times of fresh hits not yet written: tile -> second of the
  // latest hit.
  std::mutex touches_mutex_;
  std::unordered_map<TileKey, std::int64_t, TileKeyHash> touches_;  // guarded by touches_mutex_
};

// Hash and equality that let the layer map be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using LayerMap =
    std::unordered_map<std::string, std::shared_ptr<LayerState>, StringHash, std::equal_to<>>;

// The server's shared state. Copies share the same objects.
struct AppState {
  std::shared_ptr<const LayerMap> layers;
  std::shared_ptr<const Config> config;
  std::shared_ptr<HttpClient> client;
  // The waits between upstream attempts.
  Backoff backoff;
  // The counters, when metrics_bind_addr is configured; null otherwise.
  std::shared_ptr<Metrics> metrics;

  // For each configured layer: creates its directory (with ancestors, on the
  // calling thread), opens its database and logs
  // "Layer '<name>': upstream=<upstream_url>" on gravlin::cache.
  // On failure returns the directory's or the database's error unchanged;
  // everything built so far is released (databases closed).
  static Result<AppState> create(std::shared_ptr<const Config> config,
                                 std::shared_ptr<HttpClient> client);

  // The layer named exactly (byte for byte) `name`, or null.
  std::shared_ptr<LayerState> find_layer(std::string_view name) const;
};

// How often the pending access times of every layer are written.
inline constexpr std::chrono::seconds kAccessFlushInterval{1};

// Starts the task that calls flush_access_times() on every layer once per
// kAccessFlushInterval (waited through `sleeper`, which must outlive the
// task), forever (it ends with its executor). A failed flush is dropped like
// any failed access-time write.
void spawn_access_flush_task(boost::asio::any_io_executor ex,
                             std::shared_ptr<const LayerMap> layers,
                             Sleeper& sleeper = steady_sleeper());

}  // namespace gravlin
