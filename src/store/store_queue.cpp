#include "store/store_queue.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "runtime.hpp"

namespace gravlin {

StoreQueue::StoreQueue(std::shared_ptr<db::LazyConnection> rows, TileFilesPtr files,
                       std::function<std::int64_t()> now, std::shared_ptr<db::FileSizeTotal> total)
    : rows_(std::move(rows)), files_(std::move(files)), now_(std::move(now)), total_(std::move(total)) {}

asio::awaitable<Result<void>> StoreQueue::store(TileKey key, TileBytes data, std::string path,
                                                Validators validators, PriorFile prior) {
  auto store = std::make_unique<Store>(Store{.key = key, .data = std::move(data),
                                             .path = std::move(path),
                                             .validators = std::move(validators),
                                             .prior = prior});
  co_return co_await submit(std::move(store));
}

asio::awaitable<Result<void>> StoreQueue::renew(TileKey key, std::uint64_t size, std::string path) {
  auto store = std::make_unique<Store>(
      Store{.key = key, .data = nullptr, .path = std::move(path), .renew_size = size});
  co_return co_await submit(std::move(store));
}

asio::awaitable<Result<void>> StoreQueue::submit(std::unique_ptr<Store> store) {
  auto initiate = [self = shared_from_this()](auto handler, std::unique_ptr<Store> store) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    // As in spawn_blocking, the work guard ends on the awaiting side.
    auto done = [handler = std::move(handler), work = std::move(work)](Result<void> r) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), r = std::move(r),
                      work = std::move(work)]() mutable { std::move(handler)(std::move(r)); });
    };
    store->done = std::move(done);
    self->enqueue(std::move(*store));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
      initiate, asio::use_awaitable, std::move(store));
}

bool StoreQueue::holds(const std::string& path, std::uint64_t size) {
  auto opened = files_->open(path);
  if (!opened || !*opened) return false;
  struct stat st;
  return ::fstat((*opened)->get(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

void StoreQueue::enqueue(Store store) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(store));
    start = !std::exchange(draining_, true);
  }
  if (start) asio::post(blocking_pool(), [self = shared_from_this()] { self->drain(); });
}

void StoreQueue::drain() {
  std::vector<Store> batch;
  for (;;) {
    batch.clear();
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(queue_);
    }
    std::vector<Result<void>> results;
    try {
      results = write(batch);
    } catch (...) {
      // As for any job on the pool that throws; the queue goes on.
      results.assign(batch.size(), std::unexpected(Error::background_task_failed()));
    }
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(results[i]));
  }
}

bool StoreQueue::join_queued(std::vector<Store>& batch) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return false;
  const std::size_t n = std::min(queue_.size(), kMaxJoined - batch.size());
  std::move(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n),
            std::back_inserter(batch));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

std::vector<Result<void>> StoreQueue::write(std::vector<Store>& batch) {
  std::vector<Result<void>> results;
  results.reserve(batch.size());
  std::vector<db::TileMeta> rows;
  rows.reserve(batch.size());
  // The file each store replaces, kept under a second name until its row
  // is in: should the row fail, the earlier copy (and its row) stay, so an
  // expired tile can still be served stale.
  std::vector<std::optional<std::string>> kept(batch.size());
  // Stores queued while this batch's files were written join it before its
  // rows go in: one commit instead of two, each of which writes the pages
  // that every row touches (the ends of both time indexes) to the log again.
  for (std::size_t i = 0; i < batch.size() || (batch.size() < kMaxJoined && join_queued(batch));
       ++i) {
    kept.resize(batch.size());
    Store& s = batch[i];
    if (!s.data) {
      // A renewal: the row only, and only over the file it was meant for.
      s.at = now_();
      if (holds(s.path, s.renew_size)) {
        results.emplace_back();
        rows.push_back({s.key.z, s.key.x, s.key.y, s.at, s.at, static_cast<std::int64_t>(s.renew_size)});
      } else {
        results.push_back(fail("tile file changed"));
      }
      continue;
    }
    // Best effort: a file that cannot be kept is replaced as it would be
    // without this.
    if (s.prior == PriorFile::Possible) {
      if (auto k = files_->keep(s.path)) kept[i] = std::move(*k);
    }
    results.push_back(files_->write_atomically(s.path, *s.data));
    s.at = now_();
    if (results.back()) {
      // Best effort too: without them the next refresh downloads the tile.
      if (!s.validators.empty()) (void)files_->set_validators(s.path, s.validators);
      const auto size = static_cast<std::int64_t>(s.data->size());
      rows.push_back({s.key.z, s.key.x, s.key.y, s.at, s.at, size});
    }
  }
  // Every store's earlier copy is settled below, with rows or without.
  Result<void> written;
  if (!rows.empty()) {
    written = rows_->run([&](db::Connection& c) -> Result<void> {
      auto change = db::upsert_tiles(c, rows);
      if (!change) return pass_error(change);
      if (total_) total_->add(*change);
      return {};
    });
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::string& path = batch[i].path;
    if (results[i]) {
      results[i] = written;
      if (!written && batch[i].data) {
        // The earlier file goes back in place, beside its row that the
        // rollback kept; a new file without its row would be disk that
        // the size limit never counts.
        if (kept[i] && files_->restore(*kept[i], path)) continue;
        (void)files_->remove(path);
        // Nor does the column stay behind empty when the file was its only one.
        if (!kept[i]) files_->remove_empty_dirs(path);
      }
    }
    if (kept[i]) (void)files_->remove(*kept[i]);
  }
  return results;
}

}  // namespace gravlin
