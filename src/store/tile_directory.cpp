/*
 * Builds tile paths of the form "<dir>/<z>/<x>/<y>.png" and opens tile files through a directory
 * descriptor that is kept open. open() tries that descriptor first and falls back to the full
 * path. A hit by full path means the descriptor is stale, so reopen() replaces it. fd_ is read
 * without the lock, and reopen() changes it under mutex_.
 */
#include "store/tile_directory.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <utility>

namespace gravlin {
namespace {

std::size_t relative_from(std::string_view dir) {
  // Adds one for the '/' that is still to be appended: "tiles" gives 6 and "tiles/" gives 6, while
  // "" gives 0.
  return dir.size() + (!dir.empty() && dir.back() != '/' ? 1 : 0);
}

void write_tile_path(std::string_view dir, std::size_t relative_from, TileKey key,
                     std::string& out) {
  // "<z>/<x>/<y>.png": at most 3 + 1 + 10 + 1 + 10 + 4 characters.
  char name[32];
  const char* end = fmt::format_to(name, FMT_COMPILE("{}/{}/{}.png"), unsigned{key.z}, key.x, key.y);
  out.assign(dir);
  // True only when dir is non-empty and lacks a trailing slash, the one case in which
  // relative_from counted a '/'.
  if (out.size() < relative_from) out.push_back('/');
  out.append(name, static_cast<std::size_t>(end - name));
}

}  // namespace

std::string tile_path(std::string_view layer_dir, TileKey key) {
  std::string out;
  write_tile_path(layer_dir, relative_from(layer_dir), key, out);
  return out;
}

TileDirectory::TileDirectory(std::string dir, TileFilesPtr files)
    : dir_(std::move(dir)), files_(std::move(files)), relative_from_(relative_from(dir_)) {
  // fd_ starts at -1, so the seen check passes; if the directory cannot be opened, fd_ stays -1
  // and every open goes by full path.
  reopen(-1);
}

void TileDirectory::tile_path_into(TileKey key, std::string& out) const {
  write_tile_path(dir_, relative_from_, key, out);
}

std::string TileDirectory::tile_path(TileKey key) const {
  std::string out;
  tile_path_into(key, out);
  return out;
}

Result<std::optional<FileDescriptor>> TileDirectory::open(TileKey key, std::string& path) const {
  tile_path_into(key, path);
  const int dir = fd_.load(std::memory_order_acquire);
  if (dir >= 0) {
    auto opened = files_->open_at(dir, path, relative_from_);
    // Only "no file below the descriptor" falls through; an error or a hit is final.
    if (!opened || *opened) return opened;
  }
  auto opened = files_->open(path);
  // dir is the value read before the lookup, so when several threads race here, only the first one
  // reopens.
  if (opened && *opened) reopen(dir);
  return opened;
}

void TileDirectory::reopen(int seen) const {
  std::lock_guard lock(mutex_);
  if (fd_.load(std::memory_order_relaxed) != seen) return;  // done by another thread
  // Once kMaxReopens descriptors are held, fd_ becomes -1 and later reopen calls stop at this
  // check.
  if (fds_.size() >= kMaxReopens) {
    fd_.store(-1, std::memory_order_release);
    return;
  }
  FileDescriptor dir = files_->open_directory(dir_);
  if (!dir.valid()) return;
  fd_.store(dir.get(), std::memory_order_release);
  // Earlier descriptors stay open, because a concurrent open() may still be using the int it
  // loaded.
  fds_.push_back(std::move(dir));
}

}  // namespace gravlin
