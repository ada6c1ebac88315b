// A layer's directory as gravlin-cache works on it: held open, and every
// file below it reached through that descriptor without following a link
// (util/beneath.hpp), so that neither a link in the cache nor a directory
// swapped above it can steer the tool into another directory. A link met on
// the way to a file is recorded in the run's LinksMet and ends the command
// with exit status 2; a link in a tile's own place is no tile file, as for
// the server.
//
// Thread-safety: every member may be called from any thread (the store
// writes tiles through tile_files() on the blocking pool).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "store/tile_files.hpp"
#include "util/fd.hpp"

namespace gravlin::cachetool {

struct FoundFile;

// The links met inside the cache during one run. Thread-safe.
class LinksMet {
 public:
  // Records the link at `path` (as shown to the user); the first one calls
  // the callback given to on_first().
  void add(const std::string& path);
  std::optional<std::string> first() const;
  // REQUIRES: called before anything may call add().
  void on_first(std::function<void()> callback) { on_first_ = std::move(callback); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> first_;  // guarded by mutex_
  std::function<void()> on_first_;
};

// How gravlin-cache refuses a link inside the cache, naming it.
std::string link_refusal(std::string_view path);

// Held by std::shared_ptr (tile_files() shares it).
class LayerDir : public std::enable_shared_from_this<LayerDir> {
 public:
  // Makes the directory and opens it (CacheRoot gives it).
  using Maker = std::function<Result<FileDescriptor>()>;

  // `path`: the directory as configured, for messages and for the paths the
  // store builds (TileDirectory); `dir`: the directory, open (O_PATH will
  // do), or invalid when it does not exist; `maker`: how make() makes it.
  LayerDir(std::string path, FileDescriptor dir, std::shared_ptr<LinksMet> links, Maker maker = {});
  LayerDir(const LayerDir&) = delete;
  LayerDir& operator=(const LayerDir&) = delete;

  // Makes the directory when it does not exist yet (with the directories
  // above it up to cache_dir), and holds it open. An error as the maker
  // gives it (a link on the way is refused and recorded).
  // REQUIRES: no other thread uses this LayerDir meanwhile.
  Result<void> make();

  const std::string& path() const { return path_; }
  bool exists() const { return dir_.valid(); }
  int fd() const { return dir_.get(); }
  const std::shared_ptr<LinksMet>& links() const { return links_; }

  // path() joined with `relative`, for messages.
  std::string path_of(std::string_view relative) const;

  // The regular file at `relative`. Nothing when there is none (missing, or
  // anything else in its place, a link included). An error for a link on
  // the way (recorded) or another failure of the system.
  Result<std::optional<FoundFile>> stat(std::string_view relative) const;

  // Opens `relative` with `flags` (O_NONBLOCK is added, but to O_PATH,
  // which takes no other flags). Nothing when it is
  // missing. An error for a link in any place (recorded: opening a
  // directory to walk it, its own place is on the way too) or another
  // failure.
  Result<std::optional<FileDescriptor>> open(std::string_view relative, int flags) const;

  // Removes the file at `relative`: false when it was not there. Errors as
  // for stat().
  Result<bool> remove(std::string_view relative) const;

  // Renames `from` to `to`, both below the directory.
  Result<void> rename(std::string_view from, std::string_view to) const;

  // Removes the directory at `relative` when it is empty: false when it is
  // not there, not empty, or not a directory (a link in its place is not
  // followed and stays). Errors as for stat().
  Result<bool> remove_empty_dir(std::string_view relative) const;

  // Removes the column directory of the tile file at `relative`
  // ("<z>/<x>/<y>.png"), then its zoom directory, each only while empty:
  // the first that is not removed ends it quietly. Nothing else is touched.
  void remove_empty_dirs(std::string_view relative) const;

  // The name SQLite opens the database `name` of this directory under
  // (tool/sqlite_dir.hpp), after checking that the database and its
  // -wal, -shm and -journal files are regular files or missing: a link
  // there is refused (recorded), anything else is an error naming it.
  Result<std::string> database(std::string_view name) const;

  // The store's files, reached through this directory: for a TileStore
  // whose directory is path().
  TileFilesPtr tile_files() const;

  // The error for `err`, met at `relative`: for ELOOP, the refusal of the
  // link found on the way (recorded); otherwise the system's message with
  // the path.
  Error error_at(std::string_view relative, int err) const;

  // For ELOOP at `relative`: whether the link stands on the way (true,
  // recorded) or in its last place only (false).
  bool link_on_the_way(std::string_view relative) const;

 private:
  const std::string path_;
  FileDescriptor dir_;  // set once, by the constructor or make()
  const std::shared_ptr<LinksMet> links_;
  const Maker maker_;
};

}  // namespace gravlin::cachetool
