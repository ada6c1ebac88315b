// The validators a tile file was answered with, remembered by the file's
// identity (device, inode, size, modification and status-change times), so
// that a hit on a file seen before reads no extended attributes again.
//
// Why an identity is enough: every change to a file's contents or extended
// attributes moves its status-change time (ctime), and a file written anew
// is another inode. The one gap is a change within the same tick of the
// file system's clock as the status the memo was given; so only files whose
// ctime lies at least kSettled before the moment the caller began looking
// (the `seen_at` it read from the same clock before its fstat) are
// remembered: a change after that moment carries a later ctime. A file whose
// inode number is reused after it was removed also gets a later ctime,
// unless the system clock is stepped back past it.
//
// Bounded: at most `capacity` files; a memo that is full is emptied and
// fills again with the files asked for next.
//
// Thread-safety: every member is safe to call from any thread (one mutex,
// held for a lookup or an insertion).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "validators.hpp"

namespace gravlin {

class ValidatorMemo {
 public:
  // One version of one file, as fstat tells it.
  struct Identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    static Identity of(const struct stat& st);
    bool operator==(const Identity&) const = default;
  };

  // Nanoseconds since the epoch by the clock of files' times (the system's
  // real-time clock).
  using Clock = std::function<std::int64_t()>;

  // How long before `seen_at` a file must have last changed to be remembered.
  static constexpr std::int64_t kSettled =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(1)).count();
  // The default capacity: at most some 4 MB (about 250 bytes a file).
  static constexpr std::size_t kDefaultCapacity = 16384;

  // `now`: null for the system's real-time clock.
  explicit ValidatorMemo(std::size_t capacity = kDefaultCapacity, Clock now = {});
  ValidatorMemo(const ValidatorMemo&) = delete;
  ValidatorMemo& operator=(const ValidatorMemo&) = delete;

  // The clock's reading; callers take it before they fstat the file they
  // will find or remember.
  std::int64_t now() const;

  // The validators remembered for exactly this version of the file.
  std::optional<Validators> find(const Identity& file) const;

  // Remembers `validators` for the file, when its last change lies at least
  // kSettled before `seen_at` (see above); otherwise does nothing.
  void remember(const Identity& file, std::int64_t seen_at, const Validators& validators);

  // How many files are remembered.
  std::size_t size() const;

 private:
  struct Place {
    std::uint64_t dev;
    std::uint64_t ino;
    bool operator==(const Place&) const = default;
  };
  struct PlaceHash {
    std::size_t operator()(const Place& p) const {
      return std::hash<std::uint64_t>()(p.ino * 0x9e3779b97f4a7c15ull ^ p.dev);
    }
  };
  struct Entry {
    Identity file;
    Validators validators;
  };

  const std::size_t capacity_;
  const Clock now_;
  mutable std::mutex mutex_;
  std::unordered_map<Place, Entry, PlaceHash> entries_;
};

}  // namespace gravlin
