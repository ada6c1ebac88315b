#include "tool/layer_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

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

}  // namespace

bool is_temp_name(std::string_view name) {
  const std::size_t at = name.find(".png.tmp.");
  return at != std::string_view::npos && at > 0;
}

std::string tile_relative_path(TileKey key) { return tile_path("", key); }

Result<ScanTotals> scan_layer_files(const LayerDir& layer, const std::function<bool(const FoundTile&)>& on_tile,
                                    const std::function<bool(const FoundFile&)>& on_temp) {
  ScanTotals totals;
  std::optional<Error> failure;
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
    auto in_z = each_entry(layer, z_rel, [&](int z_dir, std::string_view x_name) {
      const auto x = plain_number(x_name, 0xffffffffu);
      const std::string x_rel = z_rel + "/" + std::string(x_name);
      const Kind x_kind = kind_of(z_dir, x_name, st);
      if (x && x_kind == Kind::Link) return refuse_link(x_rel);
      if (!x || x_kind != Kind::Directory) {
        ++totals.other_files;
        return true;
      }
      auto in_x = each_entry(layer, x_rel, [&](int x_dir, std::string_view name) {
        if (kind_of(x_dir, name, st) != Kind::Other || !S_ISREG(st.st_mode)) {
          ++totals.other_files;
          return true;
        }
        const std::string rel = x_rel + "/" + std::string(name);
        FoundFile file{layer.path_of(rel), rel, static_cast<std::int64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtime)};
        if (is_temp_name(name)) return on_temp(file);
        if (name.ends_with(".png")) {
          if (auto y = plain_number(name.substr(0, name.size() - 4), 0xffffffffu)) {
            const TileKey key{static_cast<std::uint8_t>(*z), static_cast<std::uint32_t>(*x),
                              static_cast<std::uint32_t>(*y)};
            return on_tile(FoundTile{key, std::move(file)});
          }
        }
        ++totals.other_files;
        return true;
      });
      if (!in_x) {
        failure = std::move(in_x.error());
        return false;
      }
      return *in_x;
    });
    if (!in_z) {
      failure = std::move(in_z.error());
      return false;
    }
    return *in_z;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (!walked) return pass_error(walked);
  return totals;
}

}  // namespace gravlin::cachetool
