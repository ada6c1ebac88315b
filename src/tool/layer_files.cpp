#include "tool/layer_files.hpp"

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

#include "tool/layer_dir.hpp"
#include "store/tile_directory.hpp"
#include "util/text.hpp"

namespace gravlin::cachetool {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A plain decimal number: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> plain_number(std::string_view text, std::uint64_t max) {
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return parse_decimal(text, max);
}

enum class Kind { Missing, Directory, Link, Other };

// What stands at `name` in the directory `dir`, without following a link.
Kind kind_of(int dir, std::string_view name, struct stat& st) {
  const std::string n(name);
  if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Missing;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return S_ISDIR(st.st_mode) ? Kind::Directory : Kind::Other;
}

// Opens the directory at `relative` for reading its entries; nothing when
// it does not exist.
Result<std::optional<DirPtr>> open_dir(const LayerDir& layer, const std::string& relative) {
  auto fd = layer.open(relative, O_RDONLY | O_DIRECTORY);
  if (!fd) return pass_error(fd);
  if (!*fd) return std::optional<DirPtr>{};
  DIR* d = ::fdopendir((*fd)->get());
  if (d == nullptr) return std::unexpected(layer.error_at(relative, errno));
  (void)(*fd)->release();  // the DIR owns it now
  return std::optional<DirPtr>(DirPtr(d));
}

// Calls f(descriptor of the directory, name) for each entry but "." and "..".
template <class F>
Result<bool> each_entry(const LayerDir& layer, const std::string& relative, F&& f) {
  auto dir = open_dir(layer, relative);
  if (!dir) return pass_error(dir);
  if (!*dir) return true;
  DIR* d = dir->value().get();
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      if (!f(::dirfd(d), name)) return false;
    }
    errno = 0;
  }
  if (errno != 0) return std::unexpected(layer.error_at(relative, errno));
  return true;
}

std::string kind_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device node";
  return "not a regular file";
}

// The y of a tile file's name ("<y>.png"), if it is one.
std::optional<std::uint32_t> tile_row(std::string_view name) {
  if (!name.ends_with(".png")) return std::nullopt;
  auto y = plain_number(name.substr(0, name.size() - 4), 0xffffffffu);
  if (!y) return std::nullopt;
  return static_cast<std::uint32_t>(*y);
}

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
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(os_error(shown, errno));
    return {};
  }
  if (st.st_dev != dev) return fail(fmt::format("{}: on another file system (a mount point): left alone", shown));
  if (depth >= kMaxRemoveDepth) return fail(fmt::format("{}: nested too deep to remove", shown));
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(shown, errno));
  DirPtr dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(shown, err));
  }
  // Replaced by something else since the fstatat: that is not entered.
  struct stat opened;
  if (::fstat(::dirfd(dir.get()), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return fail(fmt::format("{}: replaced while being removed: left alone", shown));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(os_error(shown, errno));
  for (const std::string& n : names) {
    if (auto removed = remove_entry(::dirfd(dir.get()), n, shown + "/" + n, dev, depth + 1); !removed) {
      return removed;
    }
  }
  dir.reset();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(os_error(shown, errno));
  }
  return {};
}

}  // namespace

bool is_temp_name(std::string_view name) {
  const std::size_t at = name.find(".png.tmp.");
  return at != std::string_view::npos && at > 0;
}

std::string tile_relative_path(TileKey key) { return tile_path("", key); }

Result<ScanTotals> scan_layer_files(const LayerDir& layer, const std::function<bool(const FoundTile&)>& on_tile,
                                    const std::function<bool(const FoundFile&)>& on_temp,
                                    const ScanExtras& extras) {
  ScanTotals totals;
  std::optional<Error> failure;
  // A directory found empty (`st` from its parent's fstatat), to the visitor.
  auto empty_dir = [&](const std::string& relative, const struct stat& st) {
    return extras.on_empty_dir(
        FoundFile{layer.path_of(relative), relative, 0, static_cast<std::int64_t>(st.st_mtime)});
  };
  // A zoom or column directory that is a link ends the walk: LayerDir
  // records it, and the command refuses.
  auto refuse_link = [&](const std::string& relative) {
    failure = layer.error_at(relative, ELOOP);
    return false;
  };
  auto walked = each_entry(layer, "", [&](int root, std::string_view z_name) {
    const auto z = plain_number(z_name, 0xff);
    if (!z) return true;  // meta.db and its companions, and the like
    struct stat st;
    const std::string z_rel(z_name);
    const Kind z_kind = kind_of(root, z_name, st);
    if (z_kind == Kind::Link) return refuse_link(z_rel);
    if (z_kind != Kind::Directory) return true;
    const struct stat z_st = st;
    bool only_empty_columns = true;
    auto in_z = each_entry(layer, z_rel, [&](int z_dir, std::string_view x_name) {
      const auto x = plain_number(x_name, 0xffffffffu);
      const std::string x_rel = z_rel + "/" + std::string(x_name);
      const Kind x_kind = kind_of(z_dir, x_name, st);
      if (x && x_kind == Kind::Link) return refuse_link(x_rel);
      if (!x || x_kind != Kind::Directory) {
        ++totals.other_files;
        only_empty_columns = false;
        return true;
      }
      const struct stat x_st = st;
      std::int64_t entries = 0;
      auto in_x = each_entry(layer, x_rel, [&](int x_dir, std::string_view name) {
        ++entries;
        const std::string rel = x_rel + "/" + std::string(name);
        const Kind kind = kind_of(x_dir, name, st);
        if (kind == Kind::Missing) return true;  // gone since the listing
        if (kind != Kind::Other || !S_ISREG(st.st_mode)) {
          const auto y = tile_row(name);
          if (y && extras.on_misplaced) {
            const TileKey key{static_cast<std::uint8_t>(*z), static_cast<std::uint32_t>(*x), *y};
            return extras.on_misplaced(FoundMisplaced{key, layer.path_of(rel), rel, kind_name(st.st_mode),
                                                      static_cast<std::int64_t>(st.st_mtime)});
          }
          ++totals.other_files;
          return true;
        }
        FoundFile file{layer.path_of(rel), rel, static_cast<std::int64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtime)};
        if (is_temp_name(name)) return on_temp(file);
        if (const auto y = tile_row(name)) {
          const TileKey key{static_cast<std::uint8_t>(*z), static_cast<std::uint32_t>(*x), *y};
          return on_tile(FoundTile{key, std::move(file)});
        }
        ++totals.other_files;
        return true;
      });
      if (!in_x) {
        failure = std::move(in_x.error());
        return false;
      }
      if (entries > 0) {
        only_empty_columns = false;
      } else if (extras.on_empty_dir && *in_x) {
        return empty_dir(x_rel, x_st);
      }
      return *in_x;
    });
    if (!in_z) {
      failure = std::move(in_z.error());
      return false;
    }
    if (*in_z && only_empty_columns && extras.on_empty_dir) return empty_dir(z_rel, z_st);
    return *in_z;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (!walked) return pass_error(walked);
  return totals;
}

Result<void> remove_misplaced(const LayerDir& layer, TileKey key) {
  if (!layer.exists()) return {};
  struct stat root;
  if (::fstat(layer.fd(), &root) != 0) return std::unexpected(os_error(layer.path(), errno));
  // Down to the tile's column without following a link on the way.
  const std::string column = fmt::format("{}/{}", unsigned{key.z}, key.x);
  auto x_dir = layer.open(column, O_RDONLY | O_DIRECTORY);
  if (!x_dir) return pass_error(x_dir);
  if (!*x_dir) return {};
  const std::string name = fmt::format("{}.png", key.y);
  const std::string shown = layer.path_of(column + "/" + name);
  struct stat here;
  if (::fstatat((*x_dir)->get(), name.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Result<void>{} : std::unexpected(os_error(shown, errno));
  }
  if (S_ISREG(here.st_mode)) return {};
  return remove_entry((*x_dir)->get(), name, shown, root.st_dev, 0);
}

}  // namespace gravlin::cachetool
