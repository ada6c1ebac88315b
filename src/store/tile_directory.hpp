// A layer's directory of tile files: where each tile's file lies
// (<dir>/<z>/<x>/<y>.png) and opening it by way of a descriptor of the
// directory kept open, which spares the kernel the walk from the root on
// every lookup.
//
// Thread-safety: every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "store/tile_files.hpp"
#include "geo/tile_key.hpp"
#include "util/fd.hpp"

namespace gravlin {

// <layer_dir>/<z>/<x>/<y>.png, numbers in plain decimal, one '/' after
// layer_dir unless it ends with one (none for an empty layer_dir). Touches
// nothing on disk.
std::string tile_path(std::string_view layer_dir, TileKey key);

class TileDirectory {
 public:
  TileDirectory(std::string dir, TileFilesPtr files);
  TileDirectory(const TileDirectory&) = delete;
  TileDirectory& operator=(const TileDirectory&) = delete;

  const std::string& path() const { return dir_; }
  const TileFilesPtr& files() const { return files_; }

  // tile_path(path(), key), written into `out` (which keeps its capacity).
  void tile_path_into(TileKey key, std::string& out) const;
  std::string tile_path(TileKey key) const;

  // Opens the tile's file (TileFiles::open_at, by way of the directory's
  // descriptor); `path` receives its full path. When the file is not there
  // below the descriptor, the full path is tried too: the directory may have
  // been removed and made again since it was opened (the descriptor then
  // leads to the old, empty one), and a file found that way makes the
  // directory be opened again. Outcomes as for TileFiles::open.
  Result<std::optional<FileDescriptor>> open(TileKey key, std::string& path) const;

 private:
  // Opens the directory again after it was found replaced, unless another
  // thread did so since `seen` was read.
  void reopen(int seen) const;

  const std::string dir_;
  const TileFilesPtr files_;
  // Length of dir_ with its trailing slash: tile paths relative to the
  // directory start there.
  const std::size_t relative_from_;
  // The directory, open; -1 while it could not be opened. Descriptors
  // replaced after the directory was found replaced stay open in fds_ (a
  // lookup may still use one), up to kMaxReopens; after that, opens use
  // full paths.
  static constexpr std::size_t kMaxReopens = 16;
  mutable std::atomic<int> fd_{-1};
  mutable std::mutex mutex_;
  mutable std::vector<FileDescriptor> fds_;  // guarded by mutex_
};

}  // namespace gravlin
