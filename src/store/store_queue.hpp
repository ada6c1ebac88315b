// A layer's store queue: every tile the server stores goes through it, file
// first, then row. One job on the blocking pool at a time drains the queue:
// it writes the files of every store queued (and of those queued while it
// does, up to kMaxJoined), then all their rows in one transaction, hands
// each store its result, and goes on while stores keep arriving. Misses that
// come while a batch is being written thus share a transaction and the pool
// thread's wake-up instead of each paying for both.
//
// Thread-safety: store() may be called from any thread and coroutine; a
// mutex, held only to touch the queue, guards it. Owned by shared_ptr: the
// drain job holds the queue while it runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "db/db.hpp"
#include "error.hpp"
#include "store/tile_files.hpp"
#include "geo/tile_key.hpp"

namespace gravlin {

// What a store knows of the tile's file before it: whether an earlier one
// may be there to keep until the new row is in (TileFiles::keep).
enum class PriorFile : std::uint8_t {
  Possible,  // an expired or damaged copy, or nobody looked: keep it
  None,      // a lookup just found no row for the tile: nothing to keep
};

class StoreQueue : public std::enable_shared_from_this<StoreQueue> {
 public:
  // Rows go in through `rows` (a connection of the blocking pool's); files
  // through `files`. `now` gives the second a row records (fetched_at and
  // last_accessed_at), read once the tile's file is written. `total`, when
  // given, is told each batch's change of the summed file_size, under the
  // connection's lock right after the commit.
  StoreQueue(std::shared_ptr<db::LazyConnection> rows, TileFilesPtr files,
             std::function<std::int64_t()> now, std::shared_ptr<db::FileSizeTotal> total = nullptr);

  // Writes `data` to `path` atomically (TileFiles::write_atomically), then
  // upserts the tile's row (fetched and accessed now, file_size =
  // data->size()), batched with whatever else is queued. Completes once the
  // row is committed, so a reader of the database who saw the answer finds
  // it; on the awaiting coroutine's executor.
  // Errors: the operating system's message (nothing has been written at
  // `path` and no row), "background task failed", or the database's message
  // (the whole batch's rows are rolled back, and every new file of the batch
  // is removed again, so that no file lies outside what the size limit
  // counts; a tile stored before keeps its row and its file, which the
  // store kept under a second name until the row was in, TileFiles::keep).
  // REQUIRES: data is not null.
  // With `validators` (not empty), the file keeps them
  // (TileFiles::set_validators; best effort: a file system that refuses
  // them leaves the tile without).
  // With `prior` None, no earlier file is looked for (no keep()): a miss
  // pays for no failing hard link. Should another writer have stored the
  // tile meanwhile and this batch's rows fail, that writer's file is
  // removed with this one's, and its row finds no file (a damaged copy,
  // fetched again at the next request).
  boost::asio::awaitable<Result<void>> store(TileKey key, TileBytes data, std::string path,
                                             Validators validators = {},
                                             PriorFile prior = PriorFile::Possible);

  // Renews the tile's row (fetched and accessed now, file_size = `size`)
  // without writing its file, batched with the stores: the source said the
  // copy at `path` is still current. Only while that file is a regular file
  // of `size` bytes; otherwise nothing is written and the error is
  // "tile file changed". Database errors as for store().
  boost::asio::awaitable<Result<void>> renew(TileKey key, std::uint64_t size, std::string path);

 private:
  struct Store {
    TileKey key;
    TileBytes data;  // null for a renewal
    std::string path;
    Validators validators;
    std::uint64_t renew_size = 0;  // a renewal: the size its file must have
    PriorFile prior = PriorFile::Possible;
    std::move_only_function<void(Result<void>)> done;  // posts to the awaiting coroutine
    std::int64_t at = 0;                               // set when the file is written
  };

  // Queues `store` and completes with its result. (Held by a unique_ptr:
  // GCC 12 destroys an aggregate argument of a co_await expression twice.)
  boost::asio::awaitable<Result<void>> submit(std::unique_ptr<Store> store);
  void enqueue(Store store);
  // Whether the file at `path` is a regular file of `size` bytes. Blocks.
  bool holds(const std::string& path, std::uint64_t size);
  // The drain job. Blocking: runs on the blocking pool.
  void drain();
  // Files, then rows, of one batch; each store's result. Stores queued
  // meanwhile join the batch (up to kMaxJoined stores in all) before its rows
  // are written.
  std::vector<Result<void>> write(std::vector<Store>& batch);
  // Moves queued stores onto `batch`, up to kMaxJoined in all; false when
  // none were queued. REQUIRES: batch.size() < kMaxJoined.
  bool join_queued(std::vector<Store>& batch);

  static constexpr std::size_t kMaxJoined = 64;

  const std::shared_ptr<db::LazyConnection> rows_;
  const TileFilesPtr files_;
  const std::function<std::int64_t()> now_;
  const std::shared_ptr<db::FileSizeTotal> total_;  // may be null
  std::mutex mutex_;
  std::vector<Store> queue_;  // guarded by mutex_
  bool draining_ = false;     // guarded by mutex_: a drain job is queued or running
};

}  // namespace gravlin
