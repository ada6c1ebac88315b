/*
 * Remembers a file's validators keyed by device and inode, along with the size, mtime and ctime
 * seen then. find() returns them only while the stored identity equals the current one. All access
 * to the map goes through mutex_.
 */
#include "store/validator_memo.hpp"

#include <time.h>

#include <utility>

namespace gravlin {
namespace {

std::int64_t nanos(const struct timespec& t) {
  // For example, 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

ValidatorMemo::Identity ValidatorMemo::Identity::of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

ValidatorMemo::ValidatorMemo(std::size_t capacity, Clock now)
    : capacity_(capacity), now_(std::move(now)) {}

std::int64_t ValidatorMemo::now() const {
  // The injected clock wins when set; otherwise CLOCK_REALTIME in nanoseconds, the same scale as
  // the ctime in Identity.
  if (now_) return now_();
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

std::optional<Validators> ValidatorMemo::find(const Identity& file) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Place{file.dev, file.ino});
  // An entry for the same inode whose stored identity differs is treated as a changed file, and
  // nothing is returned.
  if (it == entries_.end() || !(it->second.file == file)) return std::nullopt;
  return it->second.validators;
}

void ValidatorMemo::remember(const Identity& file, std::int64_t seen_at,
                             const Validators& validators) {
  // A capacity of 0 turns remembering off; a file whose ctime lies within kSettled before seen_at,
  // or after it, is not stored.
  if (capacity_ == 0 || file.ctime_ns > seen_at - kSettled) return;
  std::lock_guard lock(mutex_);
  const Place place{file.dev, file.ino};
  // When the map is full and the place is new, the whole map is dropped; an existing place is
  // overwritten without growing it.
  if (entries_.size() >= capacity_ && !entries_.contains(place)) entries_.clear();
  entries_.insert_or_assign(place, Entry{file, validators});
}

std::size_t ValidatorMemo::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace gravlin
