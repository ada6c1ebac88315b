#include "tool/layer_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tool/layer_files.hpp"
#include "tool/sqlite_dir.hpp"
#include "util/beneath.hpp"

namespace gravlin::cachetool {
namespace {

Error os_error(std::string_view path, int err) {
  Error e = Error::from_errno(err);
  e.message = fmt::format("{}: {}", path, e.message);
  return e;
}

// The directory that holds `relative`, opened below `dir`, and in `leaf`
// the last part's name. Nothing when that directory is not there (`dir`
// itself missing, or something else than a directory on the way); an error
// as LayerDir::error_at gives it (a link on the way is refused).
Result<std::optional<FileDescriptor>> open_parent(const LayerDir& dir, std::string_view relative, std::string& leaf) {
  if (!dir.exists()) return std::optional<FileDescriptor>{};
  FileDescriptor parent(open_parent_beneath(dir.fd(), relative, leaf));
  if (parent.valid()) return std::optional<FileDescriptor>(std::move(parent));
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return std::optional<FileDescriptor>{};
  return std::unexpected(dir.error_at(relative, err));
}

// The tile files of a LayerDir: the store's paths (<path>/<z>/<x>/<y>.png)
// are taken apart and resolved below the directory's descriptor.
class TileFilesBelow final : public TileFiles {
 public:
  explicit TileFilesBelow(std::shared_ptr<const LayerDir> dir)
      : holder_(std::move(dir)),
        dir_(*holder_),
        prefix_(dir_.path().size() + (dir_.path().empty() || dir_.path().ends_with('/') ? 0 : 1)) {}

  // Implementations of the TileFiles interface.
  Result<std::optional<FileDescriptor>> open(const std::string& path) override;
  Result<std::optional<FileDescriptor>> open_at(int, const std::string& path, std::size_t) override {
    return open(path);
  }
  FileDescriptor open_directory(const std::string&) override {
    return FileDescriptor(dir_.exists() ? ::fcntl(dir_.fd(), F_DUPFD_CLOEXEC, 0) : -1);
  }
  Residency residency(const FileDescriptor& file, const struct stat* status) override {
    return posix_tile_files()->residency(file, status);
  }
  std::optional<TileBytes> read_cached(const FileDescriptor& file) override {
    return posix_tile_files()->read_cached(file);
  }
  Result<TileBytes> read(const FileDescriptor& file) override { return posix_tile_files()->read(file); }
  Result<void> write_atomically(const std::string& path, std::string_view data) override;
  Result<void> remove(const std::string& path) override;
  Result<std::optional<std::string>> keep(const std::string& path) override;
  Result<void> restore(const std::string& kept, const std::string& path) override;
  void remove_empty_dirs(const std::string& path) override {
    if (auto rel = relative(path)) dir_.remove_empty_dirs(*rel);
  }

 private:
  // The part of a store's path below the directory.
  Result<std::string_view> relative(const std::string& path) const {
    if (path.size() <= prefix_ || path.compare(0, dir_.path().size(), dir_.path()) != 0) {
      return fail(fmt::format("{}: not in {}", path, dir_.path()));
    }
    return std::string_view(path).substr(prefix_);
  }

  const std::shared_ptr<const LayerDir> holder_;
  const LayerDir& dir_;
  const std::size_t prefix_;
};

// Makes each temporary file name unique within the process; the pid in the
// name keeps it apart from the server's.
std::atomic<std::uint64_t> temp_counter{0};

// Times a store's directory is made again when it vanishes under it (see
// write_atomically).
constexpr int kDirectoryRemakes = 2;

Result<std::optional<FileDescriptor>> TileFilesBelow::open(const std::string& path) {
  auto rel = relative(path);
  if (!rel) return pass_error(rel);
  if (!dir_.exists()) return std::optional<FileDescriptor>{};
  // As the server's open: O_NONBLOCK keeps a FIFO in a tile's place from
  // blocking, and whether it is a regular file is left to the fstat of
  // every later call.
  const int fd = open_beneath(dir_.fd(), *rel, O_RDONLY | O_NONBLOCK);
  if (fd >= 0) return std::optional<FileDescriptor>(FileDescriptor(fd));
  const int err = errno;
  if (err == ELOOP && !dir_.link_on_the_way(*rel)) return std::optional<FileDescriptor>{};  // a link in its place
  if (err == ENOENT || err == ENOTDIR || err == EACCES || err == ENAMETOOLONG) {
    return std::optional<FileDescriptor>{};
  }
  return std::unexpected(dir_.error_at(*rel, err));
}

Result<void> TileFilesBelow::write_atomically(const std::string& path, std::string_view data) {
  auto rel = relative(path);
  if (!rel) return pass_error(rel);
  if (!dir_.exists()) return std::unexpected(os_error(dir_.path(), ENOENT));
  const std::size_t slash = rel->rfind('/');
  const std::string_view parent_rel = slash == std::string_view::npos ? std::string_view() : rel->substr(0, slash);
  const std::string leaf(slash == std::string_view::npos ? *rel : rel->substr(slash + 1));
  static const pid_t pid = ::getpid();
  const std::string temp =
      fmt::format("{}.tmp.{}.{}", leaf, pid, temp_counter.fetch_add(1, std::memory_order_relaxed));
  FileDescriptor parent;
  FileDescriptor file;
  // The directory usually exists already: made only after a failed open.
  // Should it vanish between its open and the file's creation (the server's
  // eviction, or `purge`, removing a column that has just lost its last
  // tile), it is made once more, as the server's store does.
  for (int remade = 0;; ++remade) {
    parent.reset(open_beneath(dir_.fd(), parent_rel, O_PATH | O_DIRECTORY));
    if (!parent.valid() && errno == ENOENT) {
      if (make_dirs_beneath(dir_.fd(), parent_rel) != 0) return std::unexpected(dir_.error_at(parent_rel, errno));
      parent.reset(open_beneath(dir_.fd(), parent_rel, O_PATH | O_DIRECTORY));
    }
    if (!parent.valid()) return std::unexpected(dir_.error_at(parent_rel, errno));
    file.reset(::openat(parent.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.valid() || errno != ENOENT || remade == kDirectoryRemakes) break;
  }
  if (!file.valid()) return std::unexpected(Error::from_errno(errno));
  auto give_up = [&](Error error) {
    ::unlinkat(parent.get(), temp.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(file.get(), data); !written) return give_up(written.error());
  if (auto closed = file.close(); !closed) return give_up(closed.error());
  // renameat replaces whatever stands in the tile's place, a link too,
  // without following it.
  if (::renameat(parent.get(), temp.c_str(), parent.get(), leaf.c_str()) != 0) {
    return give_up(Error::from_errno(errno));
  }
  return {};
}

Result<std::optional<std::string>> TileFilesBelow::keep(const std::string& path) {
  auto rel = relative(path);
  if (!rel) return pass_error(rel);
  std::string leaf;
  auto opened = open_parent(dir_, *rel, leaf);
  if (!opened) return pass_error(opened);
  if (!*opened) return std::optional<std::string>{};
  const FileDescriptor& parent = **opened;
  static const pid_t pid = ::getpid();
  const std::string kept =
      fmt::format("{}.tmp.{}.{}", leaf, pid, temp_counter.fetch_add(1, std::memory_order_relaxed));
  // linkat without AT_SYMLINK_FOLLOW: a link in the tile's place is given a
  // second name itself, never what it points to.
  if (::linkat(parent.get(), leaf.c_str(), parent.get(), kept.c_str(), 0) == 0) {
    return std::optional<std::string>(path.substr(0, path.size() - leaf.size()) + kept);
  }
  const int err = errno;
  // As TileFiles::keep: nothing there, or nothing that can have a second name.
  if (err == ENOENT || err == ENOTDIR || err == EPERM || err == EXDEV || err == EMLINK || err == ENOTSUP) {
    return std::optional<std::string>{};
  }
  return std::unexpected(Error::from_errno(err));
}

Result<void> TileFilesBelow::restore(const std::string& kept, const std::string& path) {
  auto from = relative(kept);
  if (!from) return pass_error(from);
  auto to = relative(path);
  if (!to) return pass_error(to);
  return dir_.rename(*from, *to);
}

Result<void> TileFilesBelow::remove(const std::string& path) {
  auto rel = relative(path);
  if (!rel) return pass_error(rel);
  auto removed = dir_.remove(*rel);
  if (!removed) return pass_error(removed);
  if (!*removed) return std::unexpected(Error::from_errno(ENOENT));
  return {};
}

}  // namespace

// --- LinksMet ------------------------------------------------------------------

void LinksMet::add(const std::string& path) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (!first_) {
      first_ = path;
      first = true;
    }
  }
  if (first && on_first_) on_first_();
}

std::optional<std::string> LinksMet::first() const {
  std::lock_guard lock(mutex_);
  return first_;
}

std::string link_refusal(std::string_view path) {
  return fmt::format(
      "{} is a symbolic link: gravlin-cache follows no link inside the cache, since whoever made it could steer the "
      "tool into any directory. Replace the link with the directory it leads to, or remove it.",
      path);
}

// --- LayerDir --------------------------------------------------------------------

LayerDir::LayerDir(std::string path, FileDescriptor dir, std::shared_ptr<LinksMet> links, Maker maker)
    : path_(std::move(path)), dir_(std::move(dir)), links_(std::move(links)), maker_(std::move(maker)) {}

Result<void> LayerDir::make() {
  if (exists()) return {};
  if (!maker_) return std::unexpected(os_error(path_, ENOENT));
  auto made = maker_();
  if (!made) return pass_error(made);
  if (!made->valid()) return std::unexpected(os_error(path_, ENOENT));
  dir_ = std::move(*made);
  return {};
}

std::string LayerDir::path_of(std::string_view relative) const {
  if (relative.empty()) return path_;
  return path_.empty() || path_.ends_with('/') ? fmt::format("{}{}", path_, relative)
                                               : fmt::format("{}/{}", path_, relative);
}

bool LayerDir::link_on_the_way(std::string_view relative) const {
  const auto link = first_link_beneath(dir_.get(), relative);
  if (!link) return false;
  std::string_view rest = relative;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (*link == rest) return false;
  links_->add(path_of(*link));
  return true;
}

Error LayerDir::error_at(std::string_view relative, int err) const {
  if (err == ELOOP) {
    if (const auto link = first_link_beneath(dir_.get(), relative)) {
      const std::string path = path_of(*link);
      links_->add(path);
      return Error{link_refusal(path), {}};
    }
  }
  return os_error(path_of(relative), err);
}

Result<std::optional<FoundFile>> LayerDir::stat(std::string_view relative) const {
  if (!exists()) return std::optional<FoundFile>{};
  struct stat st;
  if (stat_beneath(dir_.get(), relative, st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<FoundFile>{};
    return std::unexpected(error_at(relative, err));
  }
  if (!S_ISREG(st.st_mode)) return std::optional<FoundFile>{};
  return std::optional<FoundFile>(FoundFile{path_of(relative), std::string(relative),
                                            static_cast<std::int64_t>(st.st_size),
                                            static_cast<std::int64_t>(st.st_mtime)});
}

Result<std::optional<FileDescriptor>> LayerDir::open(std::string_view relative, int flags) const {
  if (!exists()) return std::optional<FileDescriptor>{};
  // O_PATH takes no other flags.
  const int fd = open_beneath(dir_.get(), relative, (flags & O_PATH) != 0 ? flags : flags | O_NONBLOCK);
  if (fd >= 0) return std::optional<FileDescriptor>(FileDescriptor(fd));
  const int err = errno;
  if (err == ENOENT) return std::optional<FileDescriptor>{};
  return std::unexpected(error_at(relative, err));
}

Result<bool> LayerDir::remove(std::string_view relative) const {
  std::string leaf;
  auto parent = open_parent(*this, relative, leaf);
  if (!parent) return pass_error(parent);
  if (!*parent) return false;
  if (leaf.empty()) return std::unexpected(os_error(path_of(relative), EISDIR));
  if (::unlinkat((*parent)->get(), leaf.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_error(path_of(relative), errno));
}

Result<void> LayerDir::rename(std::string_view from, std::string_view to) const {
  if (!exists()) return std::unexpected(os_error(path_, ENOENT));
  std::string from_leaf, to_leaf;
  FileDescriptor from_dir(open_parent_beneath(dir_.get(), from, from_leaf));
  if (!from_dir.valid()) return std::unexpected(error_at(from, errno));
  FileDescriptor to_dir(open_parent_beneath(dir_.get(), to, to_leaf));
  if (!to_dir.valid()) return std::unexpected(error_at(to, errno));
  if (::renameat(from_dir.get(), from_leaf.c_str(), to_dir.get(), to_leaf.c_str()) != 0) {
    Error e = Error::from_errno(errno);
    e.message = fmt::format("renaming {} to {}: {}", path_of(from), path_of(to), e.message);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<bool> LayerDir::remove_empty_dir(std::string_view relative) const {
  std::string leaf;
  auto parent = open_parent(*this, relative, leaf);
  if (!parent) return pass_error(parent);
  if (!*parent) return false;
  if (leaf.empty()) return false;  // the layer directory itself stays
  if (::unlinkat((*parent)->get(), leaf.c_str(), AT_REMOVEDIR) == 0) return true;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ENOTEMPTY || err == EEXIST) return false;
  return std::unexpected(os_error(path_of(relative), err));
}

void LayerDir::remove_empty_dirs(std::string_view relative) const {
  std::string_view dir = relative;
  // The column, then the zoom directory.
  for (int level = 0; level < 2; ++level) {
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return;
    dir = dir.substr(0, slash);
    auto removed = remove_empty_dir(dir);
    if (!removed || !*removed) return;
  }
}

Result<std::string> LayerDir::database(std::string_view name) const {
  if (!exists()) return std::unexpected(os_error(path_, ENOENT));
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = fmt::format("{}{}", name, suffix);
    struct stat st;
    if (stat_beneath(dir_.get(), file, st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(error_at(file, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      links_->add(path_of(file));
      return fail(link_refusal(path_of(file)));
    }
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path_of(file)));
  }
  return sqlite_name_in(dir_.get(), name);
}

TileFilesPtr LayerDir::tile_files() const { return std::make_shared<TileFilesBelow>(shared_from_this()); }

}  // namespace gravlin::cachetool
