#include "cache.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sqlite3.h>

#include <boost/asio/post.hpp>

#include "log.hpp"
#include "runtime.hpp"
#include "util/clock.hpp"
#include "util/fs.hpp"

namespace gravlin {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

}  // namespace

// --- LayerState --------------------------------------------------------------

// The layer's background connection: a second connection to the same
// database, used only by jobs on the blocking pool, one at a time. It runs
// what must not occupy a worker or hold the request path's lock: the
// write-ahead log's checkpoints, the batched access-time writes and the
// eviction pass's reads.
//
// SQLite checkpoints the log itself once it reaches 1000 pages, inside the
// commit that crossed the mark, with fsyncs. The server's commits all run
// here, on the pool, where that is harmless. The request path's connection
// only reads in the server; should a commit happen on it all the same, it
// must not checkpoint on the worker under the layer's lock, so a commit
// there that finds the log that long asks for a passive checkpoint here
// instead, which neither waits for nor blocks readers and writers.
struct LayerState::Background : std::enable_shared_from_this<Background> {
  static constexpr int kCheckpointPages = 1000;

  std::string db_path;
  std::atomic<bool> checkpoint_pending{false};
  std::mutex mutex;                          // held by the one running job
  std::optional<db::Connection> connection;  // guarded by mutex; opened on first use

  // The connection, opened on first use; a failed open is tried again by the
  // next job. REQUIRES: mutex held.
  Result<db::Connection*> get() {
    if (!connection) {
      auto opened = db::open_existing_db(db_path);
      if (!opened) return pass_error(opened);
      connection = std::move(*opened);
    }
    return &*connection;
  }

  void checkpoint() {
    std::lock_guard lock(mutex);
    checkpoint_pending = false;
    auto c = get();
    if (!c) return;  // the next long log tries again
    sqlite3_wal_checkpoint_v2((*c)->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  // --- Stores ---
  //
  // Stores go through one queue per layer, drained by one job on the
  // blocking pool at a time: the job writes the queued tiles' files, then
  // all their rows in one transaction, hands each store its result, and
  // goes on while stores keep arriving. Misses that come while a batch is
  // being written thus share the next batch's transaction and the pool
  // thread's wake-up instead of each paying for both.
  struct Store {
    TileKey key;
    TileBytes data;
    std::string path;
    TileFilesPtr files;
    std::move_only_function<void(Result<void>)> done;  // posts to the awaiting coroutine
    std::int64_t at = 0;                               // set when the file is written
    std::int64_t size = 0;
  };
  std::mutex queue_mutex;
  std::vector<Store> queue;  // guarded by queue_mutex
  bool draining = false;     // guarded by queue_mutex: a drain job is queued or running

  void enqueue(Store store) {
    bool start = false;
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(store));
      start = !std::exchange(draining, true);
    }
    if (start) asio::post(blocking_pool(), [self = shared_from_this()] { self->drain(); });
  }

  // The drain job. Blocking: runs on the blocking pool.
  void drain() {
    std::vector<Store> batch;
    for (;;) {
      batch.clear();
      {
        std::lock_guard lock(queue_mutex);
        if (queue.empty()) {
          draining = false;
          return;
        }
        batch.swap(queue);
      }
      std::vector<Result<void>> results;
      try {
        results.reserve(batch.size());
        std::vector<const Store*> rows;
        for (Store& s : batch) {
          results.push_back(s.files->write_atomically(s.path, *s.data));
          s.at = now_secs();
          if (results.back()) rows.push_back(&s);
        }
        if (!rows.empty()) {
          const Result<void> written = write_rows(rows);
          // Without its row a new file is disk that the size limit never
          // counts: it goes again. (The tile then has no file; a row from
          // an earlier store makes it Stale, and the next request fetches.)
          if (!written) {
            for (const Store* s : rows) (void)s->files->remove(s->path);
          }
          for (std::size_t i = 0; i < batch.size(); ++i) {
            if (results[i]) results[i] = written;
          }
        }
      } catch (...) {
        // As for any job on the pool that throws; the queue goes on.
        results.assign(batch.size(), std::unexpected(Error::background_task_failed()));
      }
      for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(results[i]));
    }
  }

  // One transaction for all of `batch`; rolled back whole on an error.
  Result<void> write_rows(const std::vector<const Store*>& batch) {
    std::lock_guard lock(mutex);
    auto c = get();
    if (!c) return pass_error(c);
    db::Connection& conn = **c;
    if (batch.size() == 1) {
      const Store& s = *batch.front();
      return db::upsert_tile(conn, s.key, s.at, s.at, s.size);
    }
    if (auto begun = conn.execute_batch("BEGIN"); !begun) return begun;
    for (const Store* s : batch) {
      if (auto r = db::upsert_tile(conn, s->key, s->at, s->at, s->size); !r) {
        (void)conn.execute_batch("ROLLBACK");
        return r;
      }
    }
    if (auto done = conn.execute_batch("COMMIT"); !done) {
      (void)conn.execute_batch("ROLLBACK");
      return done;
    }
    return {};
  }

  // sqlite3_wal_hook callback: runs on the committing thread.
  static int on_commit(void* self_ptr, sqlite3*, const char*, int pages) {
    auto* self = static_cast<Background*>(self_ptr);
    if (pages >= kCheckpointPages && !self->checkpoint_pending.exchange(true)) {
      asio::post(blocking_pool(), [keep = self->shared_from_this()] { keep->checkpoint(); });
    }
    return SQLITE_OK;
  }
};

LayerState::LayerState(db::Connection db, std::string layer_dir, LayerConfig config,
                       std::int64_t ttl_secs, TileFilesPtr files)
    : db_(std::move(db)),
      layer_dir_(std::move(layer_dir)),
      config_(std::move(config)),
      ttl_secs_(ttl_secs),
      files_(std::move(files)),
      relative_from_(layer_dir_.size() +
                     (!layer_dir_.empty() && layer_dir_.back() != '/' ? 1 : 0)) {
  reopen_dir(-1);
  if (db_.handle() == nullptr) return;
  const char* path = sqlite3_db_filename(db_.handle(), "main");
  if (path == nullptr || *path == '\0') return;  // in-memory: nothing to checkpoint
  background_ = std::make_shared<Background>();
  background_->db_path = path;
  // Replaces SQLite's automatic checkpoint on this connection.
  sqlite3_wal_hook(db_.handle(), &Background::on_commit, background_.get());
  wal_index_ = db::wal_index_header(db_);
  log::debug(log::kCache,
             wal_index_ != nullptr ? "Lookups share a read transaction while nothing commits"
                                   : "Lookups read in a transaction each",
             {log::text("layer_dir", layer_dir_)});
}

LayerState::~LayerState() {
  if (background_) sqlite3_wal_hook(db_.handle(), nullptr, nullptr);
}

std::string LayerState::tile_path(TileKey key) const {
  std::string path;
  tile_path_into(key, path);
  return path;
}

void LayerState::tile_path_into(TileKey key, std::string& out) const {
  // "<z>/<x>/<y>.png": at most 3 + 1 + 10 + 1 + 10 + 4 characters.
  char name[32];
  const char* end = fmt::format_to(name, FMT_COMPILE("{}/{}/{}.png"), unsigned{key.z}, key.x, key.y);
  out.assign(layer_dir_);
  if (out.size() < relative_from_) out.push_back('/');
  out.append(name, static_cast<std::size_t>(end - name));
}

Result<std::optional<FileDescriptor>> LayerState::open_tile(TileKey key, std::string& path) const {
  tile_path_into(key, path);
  const int dir = dir_fd_.load(std::memory_order_acquire);
  if (dir >= 0) {
    auto opened = files_->open_at(dir, path, relative_from_);
    if (!opened || *opened) return opened;
  }
  // Not there below the descriptor: the file is missing, or the layer
  // directory was removed and made again since it was opened (the
  // descriptor then still leads to the old, empty one).
  auto opened = files_->open(path);
  if (opened && *opened) reopen_dir(dir);
  return opened;
}

void LayerState::reopen_dir(int seen) const {
  std::lock_guard lock(dir_mutex_);
  if (dir_fd_.load(std::memory_order_relaxed) != seen) return;  // done by another thread
  if (dir_fds_.size() >= kMaxDirReopens) {
    dir_fd_.store(-1, std::memory_order_release);
    return;
  }
  FileDescriptor dir(::open(layer_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  dir_fd_.store(dir.get(), std::memory_order_release);
  dir_fds_.push_back(std::move(dir));
}

bool LayerState::is_fresh(const db::TileMeta& meta, std::int64_t ttl_secs) {
  return is_fresh(meta, ttl_secs, now_secs());
}

bool LayerState::is_fresh(const db::TileMeta& meta, std::int64_t ttl_secs, std::int64_t now) {
  // Two's-complement wrap instead of undefined overflow for absurd rows.
  const auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                             static_cast<std::uint64_t>(meta.fetched_at));
  return age < ttl_secs;
}

template <class F>
asio::awaitable<std::invoke_result_t<F&, db::Connection&>> LayerState::in_background(F f) {
  using R = std::invoke_result_t<F&, db::Connection&>;
  if (!background_) co_return with_db(f);
  auto job = [bg = background_, f = std::move(f)]() mutable -> R {
    std::lock_guard lock(bg->mutex);
    auto c = bg->get();
    if (!c) return pass_error(c);
    return f(**c);
  };
  co_return co_await spawn_blocking(std::move(job));  // named: see read_opened
}

void LayerState::begin_read_locked() {
  // Without the header there is no telling whether the database changed:
  // every lookup then reads in a transaction of its own.
  if (wal_index_ == nullptr) return;
  // Copied before the snapshot is taken: a commit after this copy changes
  // the header, so the next lookup starts afresh. A copy torn by a commit
  // being published differs too; it never matches an older header.
  static_assert(std::tuple_size_v<WalIndexHeader> == db::kWalIndexHeaderBytes);
  WalIndexHeader header;
  std::memcpy(header.data(), const_cast<const unsigned char*>(wal_index_), header.size());
  std::atomic_thread_fence(std::memory_order_acquire);
  const auto now = std::chrono::steady_clock::now();
  if (reading_) {
    if (header == read_header_ && now - read_since_ < kReadReuse) return;
    end_read_locked();
  }
  // While commits keep coming (a run of misses), a shared read would end
  // at the very next lookup: read alone until the header holds still.
  const bool quiet = header == seen_header_;
  seen_header_ = header;
  if (!quiet) return;
  if (db::begin_read(db_)) {
    reading_ = true;
    read_header_ = header;
    read_since_ = now;
  }
}

void LayerState::end_read_locked() {
  if (!reading_) return;
  reading_ = false;
  if (!sqlite3_get_autocommit(db_.handle())) (void)db::end_read(db_);
}

void LayerState::end_read() {
  std::lock_guard lock(db_mutex_);
  end_read_locked();
}

asio::awaitable<Result<LayerState::Lookup>> LayerState::lookup(TileKey key) {
  auto meta = with_db([&](db::Connection& c) {
    begin_read_locked();
    return db::get_tile_meta(c, key);
  });
  if (!meta) co_return pass_error(meta);
  if (!*meta) co_return Lookup{Lookup::Kind::Missing, nullptr, std::nullopt, 0};
  const std::int64_t now = now_secs();
  const auto recorded = static_cast<std::uint64_t>((*meta)->file_size);
  auto stale = [recorded] { return Lookup{Lookup::Kind::Stale, nullptr, std::nullopt, recorded}; };
  if (!is_fresh(**meta, ttl_secs_, now)) co_return stale();

  Lookup found{Lookup::Kind::Fresh, nullptr, std::nullopt, recorded};
  // A buffer of this thread's, used only before the first suspension.
  thread_local std::string path;
  auto opened = open_tile(key, path);
  if (opened && *opened) {
    if (auto size = files_->resident_size(**opened)) {
      // A file of another size than its row's was cut short or written to
      // behind the store's back: no usable copy.
      if (*size != recorded) co_return stale();
      found.file = OpenTile{std::move(**opened), *size};
    }
  }
  if (!found.file) {
    auto read = co_await read_opened(std::string(path), std::move(opened));
    if (!read || !*read || (**read)->size() != recorded) co_return stale();
    found.tile = std::move(**read);
  }
  // A row already marked in this second would only get the same value.
  if ((*meta)->last_accessed_at != now) {
    std::lock_guard lock(touches_mutex_);
    auto& second = touches_[key];
    second = std::max(second, now);
  }
  co_return found;
}

asio::awaitable<Result<void>> LayerState::flush_access_times() {
  std::vector<std::pair<TileKey, std::int64_t>> batch;
  {
    std::lock_guard lock(touches_mutex_);
    if (touches_.empty()) co_return Result<void>{};
    batch.assign(touches_.begin(), touches_.end());
    touches_.clear();
  }
  // Named, never a temporary inside the co_await: see read_opened.
  auto write = [batch = std::move(batch)](db::Connection& c) {
    return db::touch_accessed_batch(c, batch);
  };
  co_return co_await in_background(std::move(write));
}

asio::awaitable<std::optional<TileBytes>> LayerState::read_earlier(
    TileKey key, std::optional<std::uint64_t> recorded_size) const {
  auto read = co_await read_tile(key);
  if (!read || !*read) co_return std::nullopt;
  if (recorded_size && (**read)->size() != *recorded_size) co_return std::nullopt;
  co_return std::move(**read);
}

asio::awaitable<Result<std::optional<TileBytes>>> LayerState::read_tile(TileKey key) const {
  std::string path;
  auto opened = open_tile(key, path);
  co_return co_await read_opened(std::move(path), std::move(opened));
}

asio::awaitable<Result<std::optional<TileBytes>>> LayerState::read_opened(
    std::string path, Result<std::optional<FileDescriptor>> opened) const {
  // Jobs and lambdas are named, never built inside a co_await: GCC 12
  // destroys a lambda (or any aggregate) temporary in a co_await expression
  // twice.
  if (opened && !*opened) co_return std::optional<TileBytes>{};
  // A tile in the page cache is copied out right here; only one that needs
  // the disk goes to the blocking pool.
  if (opened) {
    if (auto bytes = files_->read_cached(**opened)) co_return std::move(bytes);
  }
  // Otherwise the disk is needed: a job on the pool reads the file (and when
  // the open failed although the file seemed to exist, opens it again and
  // reports what it meets).
  std::optional<FileDescriptor> file;
  if (opened) file = std::move(**opened);
  auto job = [files = files_, path = std::move(path),
              file = std::move(file)]() mutable -> Result<std::optional<TileBytes>> {
    if (!file) {
      auto again = files->open(path);
      if (!again) return pass_error(again);
      if (!*again) return std::optional<TileBytes>{};
      file = std::move(**again);
    }
    auto bytes = files->read(*file);
    if (!bytes) return pass_error(bytes);
    return std::optional<TileBytes>(std::move(*bytes));
  };
  co_return co_await spawn_blocking(std::move(job));
}

asio::awaitable<Result<void>> LayerState::store_tile(TileKey key, TileBytes data) {
  const auto size = static_cast<std::int64_t>(data->size());
  if (!background_) {
    // No database file, so no second connection: the row goes in here.
    auto job = [files = files_, path = tile_path(key), data = std::move(data)]() -> Result<void> {
      return files->write_atomically(path, *data);
    };
    auto written = co_await spawn_blocking(std::move(job));  // named: see read_opened
    if (!written) co_return written;
    const std::int64_t now = now_secs();
    auto row = with_db([&](db::Connection& c) { return db::upsert_tile(c, key, now, now, size); });
    if (!row) (void)files_->remove(tile_path(key));  // as in Background::drain
    co_return row;
  }
  // The file and its row join the layer's store queue (see Background).
  auto initiate = [this, key, size](auto handler, TileBytes data) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    // As in spawn_blocking, the work guard ends on the awaiting side.
    auto done = [handler = std::move(handler), work = std::move(work)](Result<void> r) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), r = std::move(r),
                      work = std::move(work)]() mutable { std::move(handler)(std::move(r)); });
    };
    background_->enqueue(
        Background::Store{key, std::move(data), tile_path(key), files_, std::move(done), 0, size});
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
      initiate, asio::use_awaitable, std::move(data));
}

asio::awaitable<Result<LayerState::EvictionPass>> LayerState::evict_lru_to_limit(
    std::uint64_t byte_limit) {
  // Best effort like every access time: a failed flush does not stop the pass.
  (void)co_await flush_access_times();
  auto sum = [](db::Connection& c) { return db::total_cache_bytes(c); };
  auto total = co_await in_background(std::move(sum));  // named: see read_opened
  if (!total) co_return pass_error(total);
  const auto recorded = static_cast<std::uint64_t>(*total);
  if (recorded <= byte_limit) co_return EvictionPass{0, 0, recorded};
  const std::uint64_t to_free = recorded - byte_limit;

  auto list = [](db::Connection& c) { return db::list_lru_candidates(c, kEvictionBatch); };
  auto candidates = co_await in_background(std::move(list));  // named: see read_opened
  if (!candidates) co_return pass_error(candidates);

  std::uint64_t freed = 0;
  std::uint64_t evicted = 0;
  for (const db::TileMeta& tile : *candidates) {
    if (freed >= to_free) break;
    // Whatever happens to the file (already gone, not removable, the job
    // failed), the row goes: the recorded size is what the limit is about.
    auto remove = [files = files_, path = tile_path(tile.key()),
                   key = tile.key()](db::Connection& c) -> Result<void> {
      (void)files->remove(path);
      return db::delete_tile(c, key);
    };
    auto deleted = co_await in_background(std::move(remove));  // named: see read_opened
    if (!deleted) co_return pass_error(deleted);
    freed += static_cast<std::uint64_t>(tile.file_size);
    ++evicted;
  }
  if (evicted > 0) {
    log::info(log::kCache, "Evicted LRU tiles",
              {log::num("evicted", evicted), log::num("freed_mb", freed >> 20)});
  }
  co_return EvictionPass{evicted, freed, recorded - std::min(freed, recorded)};
}

// --- AppState ----------------------------------------------------------------

Result<AppState> AppState::create(std::shared_ptr<const Config> config,
                                  std::shared_ptr<HttpClient> client) {
  auto layers = std::make_shared<LayerMap>();
  const std::int64_t ttl_secs = std::int64_t{config->tile_ttl_days} * kSecondsPerDay;
  for (const auto& [name, layer_config] : config->layers) {
    std::string layer_dir = config->layer_cache_dir(name);
    if (auto made = create_dir_all(layer_dir); !made) return pass_error(made);
    auto db = db::open_db(config->layer_db_path(name));
    if (!db) return pass_error(db);
    layers->emplace(name, std::make_shared<LayerState>(std::move(*db), std::move(layer_dir),
                                                       layer_config, ttl_secs));
    log::info(log::kCache, fmt::format("Layer '{}': upstream={}", name, layer_config.upstream_url));
  }
  return AppState{std::move(layers), std::move(config), std::move(client), Backoff{}};
}

std::shared_ptr<LayerState> AppState::find_layer(std::string_view name) const {
  const auto it = layers->find(name);
  return it == layers->end() ? nullptr : it->second;
}

namespace {

asio::awaitable<void> flush_access_times_forever(std::shared_ptr<const LayerMap> layers,
                                                 Sleeper& sleeper) {
  for (;;) {
    co_await sleeper.sleep_for(kAccessFlushInterval);
    for (const auto& [name, layer] : *layers) {
      layer->end_read();
      (void)co_await layer->flush_access_times();
    }
  }
}

}  // namespace

void spawn_access_flush_task(asio::any_io_executor ex, std::shared_ptr<const LayerMap> layers,
                             Sleeper& sleeper) {
  asio::co_spawn(ex, flush_access_times_forever(std::move(layers), sleeper),
                 log_task_failure(log::kCache, "access time flush"));
}

}  // namespace gravlin
