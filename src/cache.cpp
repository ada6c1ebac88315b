#include "cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <sqlite3.h>

#include <boost/asio/post.hpp>

#include "log.hpp"
#include "runtime.hpp"

namespace gravlin {
namespace {

// Makes each temporary file name unique within the process; the pid in the
// name separates processes sharing a cache directory.
std::atomic<std::uint64_t> temp_counter{0};

// Closes a file descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the whole file behind `fd` from its start. The size from fstat is
// only a hint: we read until end of file.
Result<TileBytes> read_whole_fd(int fd) {
  struct stat st;
  std::string buf;
  buf.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1
                                                     : 4096);
  std::size_t len = 0;
  for (;;) {
    if (len == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n =
        ::pread(fd, buf.data() + len, buf.size() - len, static_cast<off_t>(len));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  buf.resize(len);
  return std::make_shared<const std::string>(std::move(buf));
}

// The whole file if the page cache holds all of it, read without blocking
// (RWF_NOWAIT fails instead of waiting for the disk); nothing otherwise.
std::optional<TileBytes> read_cached(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  // Stores rename a complete new file into place, so the file behind this
  // descriptor does not change size while we read it.
  bool whole = true;
  std::string buf;
  buf.resize_and_overwrite(size, [&](char* p, std::size_t n) {
    if (n == 0) return n;
    iovec iov{p, n};
    whole = ::preadv2(fd, &iov, 1, 0, RWF_NOWAIT) == static_cast<ssize_t>(n);
    return whole ? n : 0;
  });
  if (!whole) return std::nullopt;
  return std::make_shared<const std::string>(std::move(buf));
}

// Open failures that mean the tile is not there (or cannot be reached).
bool is_absent(int err) {
  return err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP ||
         err == ENAMETOOLONG;
}

// Writes `data` to a new file beside `path` and renames it over `path`, so
// the tile appears whole or not at all. On failure the temporary file is
// removed and `path` is untouched.
// Missing parent directories are created first (the file's directory
// usually exists already, so that costs nothing on the common path).
Result<void> write_file_atomically(const std::string& path, const std::string& data) {
  static const pid_t pid = ::getpid();
  const std::string temp = fmt::format("{}.tmp.{}.{}", path, pid,
                                       temp_counter.fetch_add(1, std::memory_order_relaxed));
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = ::open(temp.c_str(), kFlags, 0666);
  if (fd < 0 && errno == ENOENT) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (auto made = create_dir_all(parent); !made) return made;
    fd = ::open(temp.c_str(), kFlags, 0666);
  }
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  auto give_up = [&](int err) {
    ::unlink(temp.c_str());
    return std::unexpected(Error::from_errno(err));
  };
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return give_up(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // No fsync: a tile is a cache entry that can be fetched again, and the
  // metadata database runs with synchronous=NORMAL too. close() still
  // reports write-back errors some file systems only detect here.
  if (::close(fd) != 0) return give_up(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);
  return {};
}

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
  std::mutex mutex;              // held by the one running checkpoint job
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

LayerState::LayerState(db::Connection db, std::string layer_dir, LayerConfig config)
    : db_(std::move(db)), layer_dir_(std::move(layer_dir)), config_(std::move(config)) {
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

std::string LayerState::tile_path(std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
  const bool needs_slash = !layer_dir_.empty() && layer_dir_.back() != '/';
  return fmt::format("{}{}{}/{}/{}.png", layer_dir_, needs_slash ? "/" : "", unsigned{z}, x, y);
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

boost::asio::awaitable<Result<std::optional<TileBytes>>> LayerState::read_tile(
    std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
  const std::string path = tile_path(z, x, y);
  // Opening the file is the existence check (a metadata lookup, like stat).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (is_absent(errno)) co_return std::optional<TileBytes>{};
    // Out of descriptors or similar: the file may well exist, so let the
    // blocking job try again and report what it meets.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) co_return std::optional<TileBytes>{};
  }
  FileDescriptor file(fd);
  // A tile in the page cache is copied out right here; only one that needs
  // the disk goes to the blocking pool.
  if (file.get() >= 0) {
    if (auto bytes = read_cached(file.get())) co_return std::move(bytes);
  }
  // Jobs are named, never built inside the co_await: GCC 12 destroys a
  // lambda (or any aggregate) temporary in a co_await expression twice.
  auto job = [path, file = std::move(file)]() -> Result<TileBytes> {
    if (file.get() >= 0) return read_whole_fd(file.get());
    const int retry = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (retry < 0) return std::unexpected(Error::from_errno(errno));
    const FileDescriptor owned(retry);
    return read_whole_fd(owned.get());
  };
  auto bytes = co_await spawn_blocking(std::move(job));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return std::optional<TileBytes>(std::move(*bytes));
}

boost::asio::awaitable<Result<void>> LayerState::store_tile(std::uint8_t z, std::uint32_t x,
                                                            std::uint32_t y, TileBytes data) {
  const auto size = static_cast<std::int64_t>(data->size());
  // Directory creation and the write share one job: one thread hop instead
  // of two, and nothing else happens in between anyway.
  auto job = [path = tile_path(z, x, y), data = std::move(data)]() -> Result<void> {
    return write_file_atomically(path, *data);
  };
  auto written = co_await spawn_blocking(std::move(job));  // named: see read_tile
  if (!written) co_return written;
  const std::int64_t now = now_secs();
  co_return with_db([&](db::Connection& c) {
    return c.execute(db::kUpsertTileSql, {z, x, y, now, now, size});
  });
}

boost::asio::awaitable<Result<void>> LayerState::evict_lru_to_limit(std::uint64_t byte_limit) {
  auto total = with_db([](db::Connection& c) { return db::total_cache_bytes(c); });
  if (!total) co_return std::unexpected(std::move(total.error()));
  const auto recorded = static_cast<std::uint64_t>(*total);
  if (recorded <= byte_limit) co_return Result<void>{};
  const std::uint64_t to_free = recorded - byte_limit;

  auto candidates =
      with_db([](db::Connection& c) { return db::list_lru_candidates(c, kEvictionBatch); });
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));

  std::uint64_t freed = 0;
  std::uint64_t evicted = 0;
  for (const db::TileMeta& tile : *candidates) {
    if (freed >= to_free) break;
    // Whatever happens to the file (already gone, not removable, the job
    // failed), the row goes: the recorded size is what the limit is about.
    auto remove = [path = tile_path(tile.z, tile.x, tile.y)]() -> Result<void> {
      ::unlink(path.c_str());
      return {};
    };
    (void)co_await spawn_blocking(std::move(remove));  // named: see read_tile
    auto deleted = with_db([&](db::Connection& c) {
      return c.execute(db::kDeleteTileSql, {tile.z, tile.x, tile.y});
    });
    if (!deleted) co_return deleted;
    freed += static_cast<std::uint64_t>(tile.file_size);
    ++evicted;
  }
  if (evicted > 0) {
    log::info(log::kCache, "Evicted LRU tiles",
              {log::num("evicted", evicted), log::num("freed_mb", freed >> 20)});
  }
  co_return Result<void>{};
}

// --- AppState ----------------------------------------------------------------

Result<AppState> AppState::create(std::shared_ptr<const Config> config,
                                  std::shared_ptr<HttpClient> client) {
  auto layers = std::make_shared<LayerMap>();
  for (const auto& [name, layer_config] : config->layers) {
    std::string layer_dir = config->layer_cache_dir(name);
    if (auto made = create_dir_all(layer_dir); !made) {
      return std::unexpected(std::move(made.error()));
    }
    auto db = db::open_db(config->layer_db_path(name));
    if (!db) return std::unexpected(std::move(db.error()));
    layers->emplace(name, std::make_shared<LayerState>(std::move(*db), std::move(layer_dir),
                                                       layer_config));
    log::info(log::kCache,
              fmt::format("Layer '{}': upstream={}", name, layer_config.upstream_url));
  }
  return AppState{std::move(layers), std::move(config), std::move(client)};
}

std::shared_ptr<LayerState> AppState::find_layer(std::string_view name) const {
  const auto it = layers->find(name);
  return it == layers->end() ? nullptr : it->second;
}

}  // namespace gravlin
