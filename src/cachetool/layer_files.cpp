/*
 * Walks a layer's tree of <z>/<x>/<y>.png files and removes entries that block a tile's place.
 * scan_layer_files lists three levels with opendir and readdir. Regular files with tile names go
 * to on_tile, and temporary files go to on_temp. A non-regular entry with a tile name goes to
 * on_misplaced, an empty x or z directory goes to on_empty_dir, and everything else is counted in
 * other_files. A visitor's false ends the walk early without an error. remove_misplaced deletes a
 * non-regular entry at one tile's place by way of descriptors, never following links and never
 * leaving the layer's device.
 */
#include "cachetool/layer_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace gravlin::cachetool {
namespace {

// Closes a DIR from opendir or fdopendir when its DirPtr goes away, including on every early
// return below.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A plain decimal number: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> plain_number(std::string_view text, std::uint64_t max) {
  // Rejects a leading zero so that each number has one spelling: "07" is refused, while "0" and
  // "7" pass on to parse_decimal, which applies the bound `max`.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return parse_decimal(text, max);
}

// Opens a directory; nothing when it does not exist.
Result<std::optional<DirPtr>> open_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d != nullptr) return std::optional<DirPtr>(DirPtr(d));
  // A path that is missing, or that has a non-directory component, counts as no directory rather
  // than an error, so a layer without tiles walks as empty.
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<DirPtr>{};
  Error e = Error::from_errno(errno);
  e.message = fmt::format("{}: {}", path, e.message);
  return std::unexpected(std::move(e));
}

// Calls f(name) for each entry but "." and "..".
template <class F>
Result<bool> each_entry(const std::string& path, F&& f) {
  auto dir = open_dir(path);
  if (!dir) return pass_error(dir);
  // A directory that is not there has no entries: the walk succeeds with true and never calls f.
  if (!*dir) return true;
  // readdir returns null both at the end and on failure. Clearing errno before each call makes a
  // nonzero errno afterwards mean a read error, not a leftover value.
  errno = 0;
  while (const dirent* e = ::readdir(dir->value().get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      // The visitor's false stops the listing at once and comes back as false, not as an error.
      if (!f(name)) return false;
    }
    errno = 0;
  }
  if (errno != 0) {
    Error e = Error::from_errno(errno);
    e.message = fmt::format("{}: {}", path, e.message);
    return std::unexpected(std::move(e));
  }
  return true;
}

// Uses lstat, so a symbolic link to a directory is not a directory here and the scan never
// descends through it.
bool is_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives the words for messages about an entry at a tile's place that is not a regular file.
std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device node";
  return "not a regular file";
}

// The y of a tile file's name ("<y>.png"), if it is one.
std::optional<std::uint32_t> tile_row(std::string_view name) {
  // Example: "12.png" gives 12. "012.png" gives nothing because of the leading zero, and
  // "12.png.tmp.3" gives nothing because it does not end in .png.
  if (!name.ends_with(".png")) return std::nullopt;
  // Strips the four bytes of ".png". The number must fit in 32 bits, the width of TileKey's y.
  auto y = plain_number(name.substr(0, name.size() - 4), 0xffffffffu);
  if (!y) return std::nullopt;
  return static_cast<std::uint32_t>(*y);
}

// Takes the error number as an argument, so callers capture errno before another call can change
// it.
Error os_error(const std::string& what, int err) {
  Error e = Error::from_errno(err);
  e.message = fmt::format("{}: {}", what, e.message);
  return e;
}

// Directories nested deeper than this below a tile's place are not removed
// (each level holds a descriptor while its entries go).
constexpr int kMaxRemoveDepth = 32;

// Removes the entry `name` of the directory `parent` (shown as `shown`):
// anything but a directory is unlinked, a directory emptied first, entry by
// entry, each through a descriptor opened without following links. A
// directory on another device than `dev` is not entered.
Result<void> remove_entry(int parent, const std::string& name, const std::string& shown, dev_t dev,
                          int depth) {
  struct stat st;
  // Does not follow links, so the entry itself is examined. One that is already gone counts as
  // removed.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(shown, errno));
  }
  // Anything but a directory, including a symbolic link, is unlinked itself and never its target.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(os_error(shown, errno));
    return {};
  }
  // `dev` is the layer directory's device. Refusing to cross it keeps the removal inside the
  // layer's file system.
  if (st.st_dev != dev) return fail(fmt::format("{}: on another file system (a mount point): left alone", shown));
  if (depth >= kMaxRemoveDepth) return fail(fmt::format("{}: nested too deep to remove", shown));
  // O_NOFOLLOW with O_DIRECTORY makes the open fail if the entry became a link or a non-directory
  // after the fstatat.
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(shown, errno));
  // Replaced by something else since the fstatat: that is not entered.
  DirPtr dir(::fdopendir(fd));
  // fdopendir failed, so the descriptor is not yet owned by a DIR and is closed by hand. errno is
  // saved first because close may change it.
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(shown, err));
  }
  struct stat opened;
  // Compares the device and inode of the opened directory with those fstatat saw, so that only the
  // directory that was examined gets emptied.
  if (::fstat(::dirfd(dir.get()), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return fail(fmt::format("{}: replaced while being removed: left alone", shown));
  }
  // Collects the names before any removal. Whether readdir returns entries that are removed during
  // the listing is unspecified, so no deletion happens while the stream is being read.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(os_error(shown, errno));
  for (const std::string& n : names) {
    // Recurses through this directory's own descriptor, one level deeper. The first failure stops
    // the removal, and entries not yet reached stay.
    if (auto removed = remove_entry(::dirfd(dir.get()), n, shown + "/" + n, dev, depth + 1); !removed) {
      return removed;
    }
  }
  // Closes the directory's descriptor before the directory itself is removed.
  dir.reset();
  // AT_REMOVEDIR succeeds only on an empty directory. A directory that vanished in the meantime is
  // not an error.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(os_error(shown, errno));
  }
  return {};
}

}  // namespace

// Requires at least one byte before ".png.tmp.": "5.png.tmp.a" counts as temporary, while a name
// starting with ".png.tmp." gives at == 0 and does not.
bool is_temp_name(std::string_view name) {
  const std::size_t at = name.find(".png.tmp.");
  return at != std::string_view::npos && at > 0;
}

// Reports only regular files, seen through lstat. A link, or a path that is gone, gives nothing.
std::optional<FoundFile> stat_file(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FoundFile{path, static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)};
}

// Walks z directories (0 to 255) below the root, then x directories, then files. A visitor's false
// ends the walk and returns the totals so far. An error from a nested listing is held in `failure`
// and returned in place of the totals.
Result<ScanTotals> scan_layer_files(const std::string& layer_dir,
                                    const std::function<bool(const FoundTile&)>& on_tile,
                                    const std::function<bool(const FoundFile&)>& on_temp,
                                    const ScanExtras& extras) {
  ScanTotals totals;
  // Gives the root a trailing slash so that names can be appended directly.
  const std::string root = layer_dir.ends_with('/') ? layer_dir : layer_dir + "/";
  std::optional<Error> failure;
  // A directory found empty, to the visitor (its mtime from lstat).
  auto empty_dir = [&](const std::string& path) {
    struct stat st;
    // Checks the path again: an entry that is gone or no longer a directory is skipped, and the
    // walk goes on.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    return extras.on_empty_dir(FoundFile{path, 0, static_cast<std::int64_t>(st.st_mtime)});
  };
  auto walked = each_entry(root, [&](std::string_view z_name) {
    // Bounds z at 0xff so that the uint8_t cast in the TileKey below keeps its value.
    const auto z = plain_number(z_name, 0xff);
    const std::string z_dir = root + std::string(z_name);
    if (!z || !is_dir(z_dir)) return true;  // meta.db and its companions, and the like
    // Stays true while every entry of z is an x directory with no entries. A z with no entries at
    // all also counts as empty.
    bool only_empty_columns = true;
    auto in_z = each_entry(z_dir, [&](std::string_view x_name) {
      const auto x = plain_number(x_name, 0xffffffffu);
      const std::string x_dir = z_dir + "/" + std::string(x_name);
      if (!x || !is_dir(x_dir)) {
        // Anything at the x level that is not a numbered directory is counted, and it makes z not
        // empty.
        ++totals.other_files;
        only_empty_columns = false;
        return true;
      }
      // Counts every entry, tiles or not. Any entry at all keeps the column from being reported as
      // empty.
      std::int64_t entries = 0;
      auto in_x = each_entry(x_dir, [&](std::string_view name) {
        ++entries;
        const std::string path = x_dir + "/" + std::string(name);
        auto file = stat_file(path);
        if (!file) {
          struct stat st;
          const auto y = tile_row(name);
          // A tile name on something that is not a regular file is reported as misplaced when a
          // visitor wants it and lstat still finds it. Otherwise it is only counted.
          if (y && extras.on_misplaced && ::lstat(path.c_str(), &st) == 0) {
            const TileKey key{static_cast<std::uint8_t>(*z), static_cast<std::uint32_t>(*x), *y};
            return extras.on_misplaced(
                FoundMisplaced{key, path, kind_of(st.st_mode), static_cast<std::int64_t>(st.st_mtime)});
          }
          ++totals.other_files;
          return true;
        }
        // Temporary files are recognised whatever their size and handed over before the tile name
        // is checked.
        if (is_temp_name(name)) return on_temp(*file);
        if (const auto y = tile_row(name)) {
          const TileKey key{static_cast<std::uint8_t>(*z), static_cast<std::uint32_t>(*x), *y};
          return on_tile(FoundTile{key, std::move(*file)});
        }
        ++totals.other_files;
        return true;
      });
      // Keeps the error for the caller and returns false, because the listing of z expects only
      // true or false from this visitor.
      if (!in_x) {
        failure = std::move(in_x.error());
        return false;
      }
      // A column that had entries makes z not empty. An empty column is reported only when its
      // listing was not stopped by a visitor.
      if (entries > 0) {
        only_empty_columns = false;
      } else if (extras.on_empty_dir && *in_x) {
        return empty_dir(x_dir);
      }
      return *in_x;
    });
    if (!in_z) {
      failure = std::move(in_z.error());
      return false;
    }
    if (*in_z && only_empty_columns && extras.on_empty_dir) return empty_dir(z_dir);
    return *in_z;
  });
  // Checked first: a nested failure reaches the outer listing only as false.
  if (failure) return std::unexpected(std::move(*failure));
  // An error from listing the root itself.
  if (!walked) return pass_error(walked);
  return totals;
}

// Opens the root with links followed, and z and x below it without, so only the layer directory's
// own path may pass through a link.
Result<void> remove_misplaced(const std::string& layer_dir, TileKey key) {
  const FileDescriptor root(::open(layer_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::unexpected(os_error(layer_dir, errno));
  struct stat st;
  // The root's device becomes the bound that remove_entry will not cross.
  if (::fstat(root.get(), &st) != 0) return std::unexpected(os_error(layer_dir, errno));
  // Down to the tile's column without following a link on the way.
  const std::string z = std::to_string(unsigned{key.z});
  const std::string x = std::to_string(key.x);
  const FileDescriptor z_dir(::openat(root.get(), z.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A missing z or x directory means there is nothing at the tile's place, which counts as
  // success.
  if (!z_dir.valid()) return errno == ENOENT ? Result<void>{} : std::unexpected(os_error(z, errno));
  const FileDescriptor x_dir(::openat(z_dir.get(), x.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!x_dir.valid()) {
    return errno == ENOENT ? Result<void>{} : std::unexpected(os_error(fmt::format("{}/{}", z, x), errno));
  }
  const std::string name = fmt::format("{}.png", key.y);
  const std::string shown = fmt::format("{}/{}/{}", layer_dir, z, x) + "/" + name;
  struct stat here;
  if (::fstatat(x_dir.get(), name.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Result<void>{} : std::unexpected(os_error(shown, errno));
  }
  // A regular file is a tile and stays. Because the kind is checked here again, a file that became
  // regular since the scan is not removed.
  if (S_ISREG(here.st_mode)) return {};
  // Starts the depth count at 0 for the entry at the tile's place.
  return remove_entry(x_dir.get(), name, shown, st.st_dev, 0);
}

}  // namespace gravlin::cachetool
