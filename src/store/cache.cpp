#include "store/cache.hpp"

#include <boost/asio/post.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log.hpp"
#include "runtime.hpp"
#include "util/clock.hpp"

namespace gravlin {
namespace {

// Removes the tile files at `paths`, whatever happens to each, and then
// each column directory (and zoom directory) that this left empty, so that
// no directory outlives its last tile. Blocks.
void remove_files(TileFiles& files, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) (void)files.remove(path);
  // One try per column: the paths of a column share everything up to the
  // last '/'.
  std::vector<std::string_view> columns;
  columns.reserve(paths.size());
  for (const std::string& path : paths) columns.push_back(std::string_view(path).substr(0, path.rfind('/') + 1));
  std::vector<std::size_t> order(paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && columns[order[i]] == columns[order[i - 1]]) continue;
    files.remove_empty_dirs(paths[order[i]]);
  }
}

// The size of the open file when it is a regular file.
std::optional<std::uint64_t> regular_file_size(const FileDescriptor& file) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

TileStore::TileStore(db::Connection db, std::string layer_dir, std::int64_t ttl_secs, TileFilesPtr files,
                     ValidatorMemo::Clock files_clock)
    : reader_(std::make_shared<db::LookupConnection>(std::move(db))),
      dir_(std::move(layer_dir), std::move(files)),
      ttl_secs_(ttl_secs),
      validator_memo_(ValidatorMemo::kDefaultCapacity, std::move(files_clock)) {
  const std::string path = reader_->filename();
  if (path.empty()) return;  // no database file: paths and rules only
  // The server's commits all run on the second connection, on the blocking
  // pool, where a checkpoint right after the commit is harmless. A passive
  // checkpoint stops at the oldest read in the log, and the log only starts
  // over at a commit that finds it copied whole with no read left in it.
  // The lookups' shared read, begun after one commit, is still open at the
  // next: left alone it holds every checkpoint one commit short, and the log
  // grows for good. So the checkpoint runs between two ends of that read
  // (db::LookupConnection::around_checkpoint); with this connection's mutex
  // held, nothing of this process commits until it is done, and a read
  // begun meanwhile starts at the log's end. The reads begun after that read
  // the database file alone. Weak: the request path's connection holds the
  // second one (its own hook below), not the other way round.
  auto checkpoint = [reader = std::weak_ptr<db::LookupConnection>(reader_)](db::Connection& c) {
    const auto lookups = reader.lock();
    if (!lookups) {
      (void)db::checkpoint_passive(c);
      return;
    }
    lookups->around_checkpoint([&c] { (void)db::checkpoint_passive(c); });
  };
  writer_ = std::make_shared<db::LazyConnection>(
      path, [checkpoint, size = size_](db::Connection& c) -> Result<void> {
        c.on_long_log(kCheckpointPages, [checkpoint, &c] { checkpoint(c); });
        // A connection of its own, which the total's data_version is not of.
        size->forget();
        return {};
      });
  stores_ = std::make_shared<StoreQueue>(writer_, dir_.files(), [] { return now_secs(); }, size_);
  // Should a commit happen on the request path's connection all the same,
  // it must not checkpoint on the worker under the layer's lock: a passive
  // checkpoint on the blocking pool, which neither waits for nor blocks
  // readers and writers, goes instead.
  reader_->alone([&](db::Connection& c) {
    c.on_long_log(kCheckpointPages, [writer = writer_, pending = checkpoint_pending_] {
      if (pending->exchange(true)) return;
      asio::post(blocking_pool(), [writer, pending] {
        pending->store(false);
        (void)writer->run([](db::Connection& c) { return db::checkpoint_passive(c); });
      });
    });
  });
  log::debug(log::kCache,
             reader_->sharing() ? "Lookups share a read transaction while nothing commits"
                              : "Lookups read in a transaction each",
             {log::text("layer_dir", dir_.path())});
}

TileStore::~TileStore() = default;

bool TileStore::is_fresh(const db::TileMeta& meta, std::int64_t ttl_secs, std::int64_t now) {
  // Two's-complement wrap instead of undefined overflow for absurd rows.
  const auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                             static_cast<std::uint64_t>(meta.fetched_at));
  return age < ttl_secs;
}

TileState TileStore::judge_row(const std::optional<db::TileMeta>& row, std::int64_t ttl_secs,
                                std::int64_t now) {
  if (!row) return TileState::Missing;
  return is_fresh(*row, ttl_secs, now) ? TileState::Fresh : TileState::Expired;
}

TileState TileStore::judge_file(const db::TileMeta& row, std::optional<std::uint64_t> file_size) {
  // A file of another size than its row's was cut short or written to
  // behind the store's back: no usable copy.
  if (!file_size || *file_size != static_cast<std::uint64_t>(row.file_size)) return TileState::Damaged;
  return TileState::Fresh;
}

Result<TileState> TileStore::tile_state(const std::optional<db::TileMeta>& row, std::int64_t now) const {
  const TileState by_row = judge_row(row, ttl_secs_, now);
  if (by_row != TileState::Fresh) return by_row;
  std::string path;
  auto opened = dir_.open(row->key(), path);
  if (!opened) return pass_error(opened);
  std::optional<std::uint64_t> size;
  if (*opened) size = regular_file_size(**opened);
  return judge_file(*row, size);
}

template <class F>
asio::awaitable<std::invoke_result_t<F&, db::Connection&>> TileStore::in_background(F f) {
  using R = std::invoke_result_t<F&, db::Connection&>;
  auto job = [writer = writer_, f = std::move(f)]() mutable -> R { return writer->run(f); };
  co_return co_await spawn_blocking(std::move(job));  // named: see read_opened
}

void TileStore::end_idle_read() { reader_->end_idle_read(); }

asio::awaitable<Result<TileStore::Lookup>> TileStore::lookup(TileKey key, bool with_validators) {
  auto meta = reader_->lookup([&](db::Connection& c) { return db::get_tile_meta(c, key); });
  if (!meta) co_return pass_error(meta);
  const std::int64_t now = now_secs();
  const TileState by_row = judge_row(*meta, ttl_secs_, now);
  if (by_row == TileState::Missing) co_return Lookup{};
  const EarlierCopy earlier{key, static_cast<std::uint64_t>((*meta)->file_size)};
  auto stale = [earlier](TileState state) { return Lookup{state, nullptr, std::nullopt, earlier}; };
  if (by_row == TileState::Expired) co_return stale(TileState::Expired);

  Lookup found{TileState::Fresh};
  // A buffer of this thread's, used only before the first suspension.
  thread_local std::string path;
  auto opened = dir_.open(key, path);
  Residency held;
  if (opened && *opened) {
    const TileFilesPtr& files = dir_.files();
    if (with_validators) {
      // One status of the file serves both the validators and the
      // residency. The memo's clock is read before it: see ValidatorMemo.
      const std::int64_t seen_at = validator_memo_.now();
      if (const std::optional<struct stat> status = files->status(**opened)) {
        found.validators = answer_validators(**opened, *status, seen_at);
        held = files->residency(**opened, &*status);
      }
    } else {
      // The residency reads the status only where it can use it.
      held = files->residency(**opened, nullptr);
    }
    if (held.state == Residency::State::Resident) {
      if (judge_file(**meta, held.size) == TileState::Damaged) co_return stale(TileState::Damaged);
      found.file = OpenTile{std::move(**opened), held.size};
    }
  }
  if (!found.file) {
    // Known to need the disk: no read that would fail for want of it first.
    const bool try_page_cache = held.state != Residency::State::NotResident;
    auto read = co_await read_opened(std::string(path), std::move(opened), try_page_cache);
    std::optional<std::uint64_t> size;
    if (read && *read) size = (**read)->size();
    if (judge_file(**meta, size) == TileState::Damaged) co_return stale(TileState::Damaged);
    found.tile = std::move(**read);
  }
  // A row already marked in this second would only get the same value.
  if ((*meta)->last_accessed_at != now) access_times_.record(key, now);
  co_return found;
}

asio::awaitable<Result<void>> TileStore::flush_access_times() {
  auto batch = access_times_.take();
  if (batch.empty()) co_return Result<void>{};
  // Named, never a temporary inside the co_await: see read_opened.
  auto write = [batch = std::move(batch)](db::Connection& c) {
    return db::touch_accessed_batch(c, batch);
  };
  co_return co_await in_background(std::move(write));
}

asio::awaitable<std::optional<TileBytes>> TileStore::read_earlier(EarlierCopy copy) const {
  auto read = co_await read_tile(copy.key);
  if (!read || !*read) co_return std::nullopt;
  if ((**read)->size() != copy.size) co_return std::nullopt;
  co_return std::move(**read);
}

asio::awaitable<Result<std::optional<TileBytes>>> TileStore::read_tile(TileKey key) const {
  std::string path;
  auto opened = dir_.open(key, path);
  co_return co_await read_opened(std::move(path), std::move(opened), true);
}

asio::awaitable<Result<std::optional<TileBytes>>> TileStore::read_opened(
    std::string path, Result<std::optional<FileDescriptor>> opened, bool try_page_cache) const {
  // Jobs and lambdas are named, never built inside a co_await: GCC 12
  // destroys a lambda (or any aggregate) temporary in a co_await expression
  // twice.
  if (opened && !*opened) co_return std::optional<TileBytes>{};
  const TileFilesPtr& files = dir_.files();
  // A tile in the page cache is copied out right here; only one that needs
  // the disk goes to the blocking pool.
  if (opened && try_page_cache) {
    if (auto bytes = files->read_cached(**opened)) co_return std::move(bytes);
  }
  // Otherwise the disk is needed: a job on the pool reads the file (and when
  // the open failed although the file seemed to exist, opens it again and
  // reports what it meets).
  std::optional<FileDescriptor> file;
  if (opened) file = std::move(**opened);
  auto job = [files, path = std::move(path),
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

std::optional<OpenTile> TileStore::open_cached(TileKey key, std::uint64_t size) const {
  std::string path;
  auto opened = dir_.open(key, path);
  if (!opened || !*opened) return std::nullopt;
  const Residency held = residency_of(*dir_.files(), **opened);
  if (held.state != Residency::State::Resident || held.size != size) return std::nullopt;
  return OpenTile{std::move(**opened), size};
}

asio::awaitable<Result<void>> TileStore::store_tile(TileKey key, TileBytes data,
                                                   Validators validators, PriorFile prior) {
  co_return co_await stores_->store(key, std::move(data), tile_path(key), std::move(validators),
                                    prior);
}

asio::awaitable<Result<void>> TileStore::renew_tile(TileKey key, std::uint64_t size) {
  co_return co_await stores_->renew(key, size, tile_path(key));
}

Validators TileStore::source_validators(TileKey key) const {
  std::string path;
  auto opened = dir_.open(key, path);
  if (!opened || !*opened) return {};
  return dir_.files()->validators(**opened);
}

Validators TileStore::answer_validators(TileKey key) const {
  std::string path;
  auto opened = dir_.open(key, path);
  if (!opened || !*opened) return {};
  // Read before the file's status: see ValidatorMemo.
  const std::int64_t seen_at = validator_memo_.now();
  const auto status = dir_.files()->status(**opened);
  if (!status) return {};
  return answer_validators(**opened, *status, seen_at);
}

Validators TileStore::answer_validators(const FileDescriptor& file, const struct stat& st,
                                        std::int64_t seen_at) const {
  if (!S_ISREG(st.st_mode)) return {};
  const auto identity = ValidatorMemo::Identity::of(st);
  if (auto known = validator_memo_.find(identity)) return std::move(*known);
  Validators v = dir_.files()->validators(file);
  if (v.etag.empty()) {
    const auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    v.etag = fmt::format("\"{:x}-{:x}\"", nanos, static_cast<std::uint64_t>(st.st_size));
  }
  if (v.last_modified.empty()) v.last_modified = format_http_date(st.st_mtim.tv_sec);
  validator_memo_.remember(identity, seen_at, v);
  return v;
}

asio::awaitable<Result<std::uint64_t>> TileStore::read_recorded_size() {
  auto read = [size = size_](db::Connection& c) { return size->read(c); };
  auto total = co_await in_background(std::move(read));  // named: see read_opened
  if (!total) co_return pass_error(total);
  co_return static_cast<std::uint64_t>(*total);
}

asio::awaitable<Result<std::vector<db::TileMeta>>> TileStore::evict_batch(std::uint64_t to_free) {
  auto list = [](db::Connection& c) { return db::list_lru_candidates(c, kEvictionBatch); };
  auto candidates = co_await in_background(std::move(list));  // named: see read_opened
  if (!candidates) co_return pass_error(candidates);
  // The least recently accessed tiles that free the excess: the last one
  // may take the size below the limit by up to its own size.
  std::uint64_t freed = 0;
  std::size_t n = 0;
  while (n < candidates->size() && freed < to_free) {
    freed += static_cast<std::uint64_t>((*candidates)[n++].file_size);
  }
  candidates->resize(n);
  if (candidates->empty()) co_return std::move(*candidates);

  // Files first, then the rows in one transaction. Whatever happens to a
  // file (already gone, not removable), its row goes: the recorded size is
  // what the limit is about. The files are removed outside the second
  // connection's mutex, so stores and access times wait only for the rows.
  std::vector<std::string> paths;
  paths.reserve(candidates->size());
  for (const db::TileMeta& tile : *candidates) paths.push_back(tile_path(tile.key()));
  auto job = [files = dir_.files(), writer = writer_, size = size_, paths = std::move(paths),
              tiles = std::move(*candidates)]() mutable -> Result<std::vector<db::TileMeta>> {
    remove_files(*files, paths);
    auto deleted = writer->run([&](db::Connection& c) -> Result<void> {
      auto change = db::delete_tiles(c, tiles);
      if (!change) return pass_error(change);
      size->add(*change);
      return {};
    });
    if (!deleted) return pass_error(deleted);
    return std::move(tiles);
  };
  co_return co_await spawn_blocking(std::move(job));  // named: see read_opened
}

asio::awaitable<Result<TileStore::EvictionPass>> TileStore::evict_lru_to_limit(
    std::uint64_t byte_limit) {
  // Best effort like every access time: a failed flush does not stop the pass.
  (void)co_await flush_access_times();
  EvictionPass pass;
  auto recorded = co_await read_recorded_size();
  if (!recorded) co_return pass_error(recorded);
  pass.recorded_bytes = *recorded;
  if (*recorded <= byte_limit) co_return pass;
  std::uint64_t to_free = *recorded - byte_limit;
  while (to_free > 0) {
    auto batch = co_await evict_batch(to_free);
    if (!batch) co_return pass_error(batch);
    // No candidates while the total says too much: nothing left to delete.
    if (batch->empty()) break;
    std::uint64_t freed = 0;
    for (const db::TileMeta& tile : *batch) freed += static_cast<std::uint64_t>(tile.file_size);
    const std::uint64_t evicted = batch->size();
    log::info(log::kCache, "Evicted LRU tiles",
              {log::num("evicted", evicted), log::num("freed_mb", freed >> 20)});
    pass.evicted_tiles += evicted;
    pass.evicted_bytes += freed;
    to_free -= std::min(freed, to_free);
  }
  // The size it leaves, with whatever landed during the pass.
  auto after = co_await read_recorded_size();
  if (!after) co_return pass_error(after);
  pass.recorded_bytes = *after;
  co_return pass;
}

}  // namespace gravlin
