// A layer's tile store: tile files on disk (one per tile,
// <layer_dir>/<z>/<x>/<y>.png) and the layer's metadata database. TileStore
// owns the cache protocol: how a lookup decides between a fresh copy, an
// earlier copy and nothing, how a tile is stored, and how a layer is trimmed
// to its size limit. Callers only act on the outcome. The workings it
// delegates to live beside it: TileDirectory (the files' paths and opens),
// StoreQueue (group-committed stores), AccessTimes (batched access times),
// db::SharedRead (one read shared by lookups) and db::LazyConnection (the
// connection of the blocking pool).
//
// Threads: a TileStore is built once at start-up and read from every
// thread. The request path's database connection is used only through its
// owner (db::LookupConnection), under its lock, held for exactly one
// statement and never across a co_await; the second connection's checkpoint
// takes it while holding that connection's mutex (to end the lookups'
// shared read), and nothing takes the two the other way round. No code holds two layers' locks at once. On
// the workers it runs only the lookup, one indexed read; every write
// (stores, access times, eviction) runs on the layer's second connection in
// jobs on the blocking pool, so a worker never waits for SQLite's write
// lock.
//
// File work goes through TileFiles. Opening a tile and reading one that the
// page cache holds happen on the calling thread (neither waits for the disk);
// reads that need the disk, writes, directory creation and removals run as
// jobs on blocking_pool() (see runtime.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "store/access_times.hpp"
#include "bytes.hpp"
#include "db/db.hpp"
#include "db/shared_read.hpp"
#include "error.hpp"
#include "store/store_queue.hpp"
#include "store/tile_directory.hpp"
#include "store/tile_files.hpp"
#include "store/validator_memo.hpp"
#include "geo/tile_key.hpp"

namespace gravlin {

// What the store holds of one tile, by the one rule that the server, the
// cache tool's seed and its import all go by (TileStore::judge_row and
// judge_file):
enum class TileState : std::uint8_t {
  Fresh,    // a row younger than the time-to-live, and its file: a regular
            // file, opened and read, of the row's file_size
  Expired,  // a row as old as the time-to-live or older (its file aside)
  Damaged,  // a row younger than the time-to-live whose file is missing,
            // cannot be opened or read, is not a regular file or holds
            // another number of bytes than the row says
  Missing,  // no row
};

// One layer's tiles: its tile directory and its database.
// Shared (std::shared_ptr) by every request for the layer and by the
// eviction task; all members are safe to call from any thread. The
// coroutines borrow `this`: the caller keeps the TileStore alive until they
// complete.
class TileStore {
 public:
  // Most candidate rows one eviction batch considers.
  static constexpr std::int64_t kEvictionBatch = 500;
  // A commit that leaves the log this long checkpoints it: on the second
  // connection, right after the commit, with the lookups' shared read
  // ended before and after (so that the next commit starts the log over);
  // on the request path's connection, a passive checkpoint on the blocking
  // pool.
  static constexpr int kCheckpointPages = 1000;

  // A tile's file as a lookup found it under a row: the copy to fall back
  // on when the sources fail, as long as it still holds the row's file_size
  // bytes (read_earlier).
  struct EarlierCopy {
    TileKey key;
    std::uint64_t size = 0;
  };
  // What a lookup found, by the rule of TileState.
  struct Lookup {
    TileState kind = TileState::Missing;
    // Fresh only: the bytes, or the open file when the page cache holds it
    // whole.
    TileBytes tile;
    std::optional<OpenTile> file;
    // Expired and Damaged (there is a row): the earlier copy to fall back on.
    std::optional<EarlierCopy> earlier;
    // Fresh, when asked for: the copy's validators as answer_validators
    // gives them, from the file that was read.
    Validators validators;
  };
  // `db`: the layer's database; the store opens a second connection to its
  // file for every write. `ttl_secs`: how long a fetched tile counts as
  // fresh. A store built on a connection without a database file (or on
  // none) knows its paths and judges rows, and nothing more: lookups,
  // stores, flushes and eviction REQUIRE a database file. `files_clock`:
  // the clock that answer_validators compares files' times with
  // (ValidatorMemo); null for the system's.
  TileStore(db::Connection db, std::string layer_dir, std::int64_t ttl_secs,
            TileFilesPtr files = posix_tile_files(), ValidatorMemo::Clock files_clock = {});
  TileStore(const TileStore&) = delete;
  TileStore& operator=(const TileStore&) = delete;
  ~TileStore();

  const std::string& layer_dir() const { return dir_.path(); }
  const TileFilesPtr& files() const { return dir_.files(); }

  // <layer_dir>/<z>/<x>/<y>.png (see tile_path in tile_directory.hpp).
  std::string tile_path(TileKey key) const { return dir_.tile_path(key); }

  // True when the tile's age at `now` (seconds since the epoch),
  // now - meta.fetched_at, is strictly less than ttl_secs. A fetched_at in
  // the future always counts as fresh.
  static bool is_fresh(const db::TileMeta& meta, std::int64_t ttl_secs, std::int64_t now);

  // The rule of TileState, first from the row alone: Missing, Expired, or
  // Fresh, which means that the file decides (judge_file).
  static TileState judge_row(const std::optional<db::TileMeta>& row, std::int64_t ttl_secs,
                             std::int64_t now);
  // Then, for a row that judge_row found fresh, from its file: `file_size`
  // is the size of the tile's file when it is a regular file that could be
  // opened (and, where its bytes are read, read), nothing otherwise.
  static TileState judge_file(const db::TileMeta& row, std::optional<std::uint64_t> file_size);
  // Both steps at `now` with this layer's time-to-live, for the cache tool:
  // `row` is the tile's row as the caller read it; the file is opened
  // through the layer's TileFiles (as a lookup opens it) and its status
  // read, on the calling thread, only for a fresh row. Blocks on the file
  // system. An error as TileFiles::open gives it (a file that seems to be
  // there but cannot be opened now; for the cache tool, a link on the way).
  Result<TileState> tile_state(const std::optional<db::TileMeta>& row, std::int64_t now) const;

  // Looks the tile up: its row, then, for a fresh row, its file, and
  // answers by the rule of TileState. A fresh hit also
  // records the access: unless the row already holds this second, the tile
  // and the second join the pending access times, which
  // flush_access_times() writes (best effort: a failed write changes
  // nothing). The error is the database's, when reading the row fails.
  // A fresh copy that the page cache holds whole comes as an open file
  // (Lookup::file) to be sent without copying; otherwise as bytes.
  // With `with_validators`, a fresh copy comes with its validators
  // (Lookup::validators).
  boost::asio::awaitable<Result<Lookup>> lookup(TileKey key, bool with_validators = false);

  // The validators a source sent with the tile's current file
  // (TileFiles::validators); empty when there is no file or none were kept.
  // Opens the file on the calling thread.
  Validators source_validators(TileKey key) const;
  // The validators to answer clients with for the tile's current file: the
  // source's entity tag, or one derived from the file (its modification
  // time in nanoseconds and its size, so the same file gives the same tag
  // across restarts and a file written anew another), and the source's
  // Last-Modified, or the file's modification time. Empty when there is no
  // file. Opens the file on the calling thread. The validators of a file
  // that has not changed for a while are remembered (ValidatorMemo): asked
  // again for the same file, they come without reading its attributes.
  Validators answer_validators(TileKey key) const;

  // Writes the pending access times in one transaction on the second
  // connection, on the blocking pool; the request path's lock is not taken.
  // On a database error the batch is dropped (access times are best effort)
  // and the error returned.
  boost::asio::awaitable<Result<void>> flush_access_times();

  // The earlier copy as its file is now. Nothing when it is gone or cannot
  // be read, or holds another number of bytes than the row said.
  boost::asio::awaitable<std::optional<TileBytes>> read_earlier(EarlierCopy copy) const;
  // The tile's bytes. Nothing when the file is not there. An error with the
  // operating system's message when it exists but reading fails, or
  // "background task failed" when the blocking job ended abnormally.
  // Takes no lock and does not touch the database.
  boost::asio::awaitable<Result<std::optional<TileBytes>>> read_tile(TileKey key) const;

  // The tile's file, open, when it holds `size` bytes and the page cache
  // holds all of them, so that it can be sent without waiting for the disk
  // (right after a store, in place of the bytes stored). Nothing otherwise.
  // Opens on the calling thread, as lookup() does; does not touch the
  // database.
  std::optional<OpenTile> open_cached(TileKey key, std::uint64_t size) const;

  // Stores the tile through the layer's StoreQueue: the file atomically,
  // then the row (fetched and accessed now, file_size = data->size()).
  // Completes once the row is committed. Errors as for StoreQueue::store.
  // REQUIRES: data is not null.
  // With `validators` (a source's), the file keeps them
  // (StoreQueue::store). `prior` None when a lookup has just found no row
  // for the tile (StoreQueue::store).
  boost::asio::awaitable<Result<void>> store_tile(TileKey key, TileBytes data,
                                                  Validators validators = {},
                                                  PriorFile prior = PriorFile::Possible);

  // Renews the tile's row as if `size` bytes had been stored just now,
  // without writing its file (StoreQueue::renew): the source said the
  // copy is current. Errors as for StoreQueue::renew.
  boost::asio::awaitable<Result<void>> renew_tile(TileKey key, std::uint64_t size);

  // What an eviction pass did.
  struct EvictionPass {
    std::uint64_t evicted_tiles = 0;
    std::uint64_t evicted_bytes = 0;   // recorded bytes of the deleted tiles
    std::uint64_t recorded_bytes = 0;  // the layer's recorded size after the pass
  };

  // One eviction pass: brings the layer's recorded size (the sum of
  // file_size over its rows, kept in memory as db::FileSizeTotal says: summed
  // again only when another connection has written) to byte_limit. First
  // flushes the
  // pending access times, so that the LRU order is exact; then everything
  // below runs on the second connection, off the workers and without the
  // request path's lock. While the recorded size exceeds byte_limit, takes
  // a batch of at most kEvictionBatch least recently accessed tiles, as
  // many as free the excess, removes their files, deletes their rows in one
  // transaction and logs "Evicted LRU tiles" for the batch; batch after
  // batch until the excess the pass began with is freed, or no candidate is
  // left. Stores that land meanwhile (this server's or another process's)
  // are in the total the next pass reads: a pass under a steady stream of
  // misses ends instead of chasing each arrival with ever smaller batches.
  // A file that cannot be removed is ignored (its row still goes). A
  // column directory left empty goes too, and then its zoom directory if
  // that is left empty (TileFiles::remove_empty_dirs); a store that finds
  // its directory gone makes it again.
  // A database error ends the pass at once with that error: the failed
  // batch's rows stay (its files may be gone), earlier batches stay deleted
  // and logged, and the failed batch is not logged.
  boost::asio::awaitable<Result<EvictionPass>> evict_lru_to_limit(std::uint64_t byte_limit);

  // Runs f(db::Connection&) on the request path's connection, outside the
  // lookups' shared read, for tests that set up or inspect rows directly.
  // REQUIRES: as for db::LookupConnection::alone.
  template <class F>
  auto with_db_for_test(F&& f) {
    return reader_->alone(std::forward<F>(f));
  }

  // How many times the recorded size was summed over the rows.
  std::uint64_t size_sums_for_test() const { return size_->sums(); }

  // Ends the read that lookups share, if any, once their stream may have
  // stopped (db::LookupConnection::end_idle_read); the access-time flush
  // calls it.
  void end_idle_read();

 private:
  // The recorded size (size_), read on the connection of the layer's own
  // writes.
  boost::asio::awaitable<Result<std::uint64_t>> read_recorded_size();

  // One eviction batch for an excess of `to_free` bytes: the tiles it
  // deleted, file and row (none when the table is empty).
  boost::asio::awaitable<Result<std::vector<db::TileMeta>>> evict_batch(std::uint64_t to_free);

  // read_tile after the open of `path` was tried: `opened` is its outcome.
  // Without `try_page_cache` (the page cache is known to lack part of the
  // file), straight to the blocking pool.
  boost::asio::awaitable<Result<std::optional<TileBytes>>> read_opened(
      std::string path, Result<std::optional<FileDescriptor>> opened, bool try_page_cache) const;

  // Runs f(db::Connection&) on the second connection in a job on the
  // blocking pool and completes with its result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, db::Connection&>> in_background(F f);

  // The request path's connection and the read its lookups share.
  const std::shared_ptr<db::LookupConnection> reader_;
  const TileDirectory dir_;
  const std::int64_t ttl_secs_;
  // The sum of file_size: every write of the layer's that changes it (the
  // store queue's and eviction's, on the second connection) reports its
  // change here under that connection's lock.
  const std::shared_ptr<db::FileSizeTotal> size_ = std::make_shared<db::FileSizeTotal>();
  // The second connection and the store queue on it; null only for a store
  // built without a database file (REQUIRES of the constructor).
  std::shared_ptr<db::LazyConnection> writer_;
  std::shared_ptr<StoreQueue> stores_;
  // Set while a checkpoint job is queued.
  std::shared_ptr<std::atomic<bool>> checkpoint_pending_ = std::make_shared<std::atomic<bool>>(false);
  AccessTimes access_times_;
  // answer_validators for a file already open whose status `st` was read
  // (TileFiles::status) after the memo's clock read `seen_at`.
  Validators answer_validators(const FileDescriptor& file, const struct stat& st,
                               std::int64_t seen_at) const;

  // What answer_validators gave for files that had settled.
  mutable ValidatorMemo validator_memo_;
};

}  // namespace gravlin
