#include "cachetool/layer_files.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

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

// Opens a directory; nothing when it does not exist.
Result<std::optional<DirPtr>> open_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d != nullptr) return std::optional<DirPtr>(DirPtr(d));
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
  if (!*dir) return true;
  errno = 0;
  while (const dirent* e = ::readdir(dir->value().get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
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

bool is_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool is_temp_name(std::string_view name) {
  const std::size_t at = name.find(".png.tmp.");
  return at != std::string_view::npos && at > 0;
}

std::optional<FoundFile> stat_file(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FoundFile{path, static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)};
}

Result<ScanTotals> scan_layer_files(const std::string& layer_dir,
                                    const std::function<bool(const FoundTile&)>& on_tile,
                                    const std::function<bool(const FoundFile&)>& on_temp) {
  ScanTotals totals;
  const std::string root = layer_dir.ends_with('/') ? layer_dir : layer_dir + "/";
  std::optional<Error> failure;
  auto walked = each_entry(root, [&](std::string_view z_name) {
    const auto z = plain_number(z_name, 0xff);
    const std::string z_dir = root + std::string(z_name);
    if (!z || !is_dir(z_dir)) return true;  // meta.db and its companions, and the like
    auto in_z = each_entry(z_dir, [&](std::string_view x_name) {
      const auto x = plain_number(x_name, 0xffffffffu);
      const std::string x_dir = z_dir + "/" + std::string(x_name);
      if (!x || !is_dir(x_dir)) {
        ++totals.other_files;
        return true;
      }
      auto in_x = each_entry(x_dir, [&](std::string_view name) {
        const std::string path = x_dir + "/" + std::string(name);
        auto file = stat_file(path);
        if (!file) {
          ++totals.other_files;
          return true;
        }
        if (is_temp_name(name)) return on_temp(*file);
        if (name.ends_with(".png")) {
          if (auto y = plain_number(name.substr(0, name.size() - 4), 0xffffffffu)) {
            const TileKey key{static_cast<std::uint8_t>(*z), static_cast<std::uint32_t>(*x),
                              static_cast<std::uint32_t>(*y)};
            return on_tile(FoundTile{key, std::move(*file)});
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
