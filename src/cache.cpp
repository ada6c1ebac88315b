#include "cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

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

// SQLite checkpoints the write-ahead log itself once it reaches 1000 pages,
// inside the commit that crossed the mark: on the worker thread, under the
// layer's lock, with fsyncs. Instead, a commit that finds the log that long
// asks the blocking pool for a passive checkpoint on a connection of its own,
// which neither waits for nor blocks the layer's readers and writers.
struct LayerState::Checkpointer : std::enable_shared_from_this<Checkpointer> {
  static constexpr int kPages = 1000;

  std::string db_path;
  std::atomic<bool> pending{false};
  std::mutex mutex;               // held by the one running checkpoint job
  sqlite3* connection = nullptr;  // guarded by mutex; opened on first use
  bool opened = false;            // guarded by mutex

  ~Checkpointer() { sqlite3_close_v2(connection); }

  void run() {
    std::lock_guard lock(mutex);
    pending = false;
    if (connection == nullptr &&
        sqlite3_open_v2(db_path.c_str(), &connection,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      sqlite3_close_v2(connection);
      connection = nullptr;
      return;  // the next long log tries again
    }
    if (!opened) {
      sqlite3_busy_timeout(connection, 5000);
      // Reads the file's header, so the connection knows it is in WAL mode;
      // until then a checkpoint would find no log.
      sqlite3_exec(connection, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      opened = true;
    }
    sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  // sqlite3_wal_hook callback: runs on the committing thread.
  static int on_commit(void* self_ptr, sqlite3*, const char*, int pages) {
    auto* self = static_cast<Checkpointer*>(self_ptr);
    if (pages >= kPages && !self->pending.exchange(true)) {
      asio::post(blocking_pool(), [keep = self->shared_from_this()] { keep->run(); });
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
      files_(std::move(files)) {
  if (db_.handle() == nullptr) return;
  const char* path = sqlite3_db_filename(db_.handle(), "main");
  if (path == nullptr || *path == '\0') return;  // in-memory: nothing to checkpoint
  checkpointer_ = std::make_shared<Checkpointer>();
  checkpointer_->db_path = path;
  // Replaces SQLite's automatic checkpoint on this connection.
  sqlite3_wal_hook(db_.handle(), &Checkpointer::on_commit, checkpointer_.get());
}

LayerState::~LayerState() {
  if (checkpointer_) sqlite3_wal_hook(db_.handle(), nullptr, nullptr);
}

std::string LayerState::tile_path(TileKey key) const {
  const bool needs_slash = !layer_dir_.empty() && layer_dir_.back() != '/';
  return fmt::format("{}{}{}/{}/{}.png", layer_dir_, needs_slash ? "/" : "", unsigned{key.z}, key.x,
                     key.y);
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

asio::awaitable<Result<LayerState::Lookup>> LayerState::lookup(TileKey key) {
  auto meta = with_db([&](db::Connection& c) { return db::get_tile_meta(c, key); });
  if (!meta) co_return pass_error(meta);
  if (!*meta) co_return Lookup{Lookup::Kind::Missing, nullptr};
  const std::int64_t now = now_secs();
  if (is_fresh(**meta, ttl_secs_, now)) {
    if (auto bytes = co_await read_earlier(key)) {
      // A row already marked in this second would only get the same value.
      if ((*meta)->last_accessed_at != now) {
        (void)with_db([&](db::Connection& c) { return db::touch_accessed(c, key, now); });
      }
      co_return Lookup{Lookup::Kind::Fresh, std::move(*bytes)};
    }
  }
  co_return Lookup{Lookup::Kind::Stale, nullptr};
}

asio::awaitable<std::optional<TileBytes>> LayerState::read_earlier(TileKey key) const {
  auto read = co_await read_tile(key);
  if (read && *read) co_return std::move(**read);
  co_return std::nullopt;
}

asio::awaitable<Result<std::optional<TileBytes>>> LayerState::read_tile(TileKey key) const {
  std::string path = tile_path(key);
  auto opened = files_->open(path);
  if (opened && !*opened) co_return std::optional<TileBytes>{};
  // A tile in the page cache is copied out right here; only one that needs
  // the disk goes to the blocking pool.
  if (opened) {
    if (auto bytes = files_->read_cached(**opened)) co_return std::move(bytes);
  }
  // The file seemed to exist but could not be opened: the job tries again
  // and reports what it meets.
  std::optional<FileDescriptor> file;
  if (opened) file = std::move(**opened);
  // Jobs are named, never built inside the co_await: GCC 12 destroys a
  // lambda (or any aggregate) temporary in a co_await expression twice.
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
  // Directory creation and the write share one job: one thread hop instead
  // of two, and nothing else happens in between anyway.
  auto job = [files = files_, path = tile_path(key), data = std::move(data)]() -> Result<void> {
    return files->write_atomically(path, *data);
  };
  auto written = co_await spawn_blocking(std::move(job));  // named: see read_tile
  if (!written) co_return written;
  const std::int64_t now = now_secs();
  co_return with_db([&](db::Connection& c) { return db::upsert_tile(c, key, now, now, size); });
}

asio::awaitable<Result<LayerState::EvictionPass>> LayerState::evict_lru_to_limit(
    std::uint64_t byte_limit) {
  auto total = with_db([](db::Connection& c) { return db::total_cache_bytes(c); });
  if (!total) co_return pass_error(total);
  const auto recorded = static_cast<std::uint64_t>(*total);
  if (recorded <= byte_limit) co_return EvictionPass{0, 0, recorded};
  const std::uint64_t to_free = recorded - byte_limit;

  auto candidates =
      with_db([](db::Connection& c) { return db::list_lru_candidates(c, kEvictionBatch); });
  if (!candidates) co_return pass_error(candidates);

  std::uint64_t freed = 0;
  std::uint64_t evicted = 0;
  for (const db::TileMeta& tile : *candidates) {
    if (freed >= to_free) break;
    // Whatever happens to the file (already gone, not removable, the job
    // failed), the row goes: the recorded size is what the limit is about.
    auto remove = [files = files_, path = tile_path(tile.key())]() -> Result<void> {
      (void)files->remove(path);
      return {};
    };
    (void)co_await spawn_blocking(std::move(remove));  // named: see read_tile
    auto deleted = with_db([&](db::Connection& c) { return db::delete_tile(c, tile.key()); });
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

}  // namespace gravlin
