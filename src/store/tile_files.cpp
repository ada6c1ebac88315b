#include "store/tile_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "util/fs.hpp"

namespace gravlin {
namespace {

// Makes each temporary file name unique within the process; the pid in the
// name separates processes sharing a cache directory.
std::atomic<std::uint64_t> temp_counter{0};

// Open failures that mean the tile is not there (or cannot be reached).
bool is_absent(int err) {
  return err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP || err == ENAMETOOLONG;
}

// cachestat(2), Linux 6.5 and later; glibc 2.36 has no wrapper.
#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif
struct CachestatRange {
  std::uint64_t off;
  std::uint64_t len;  // 0: to the end of the file
};
struct Cachestat {
  std::uint64_t nr_cache;
  std::uint64_t nr_dirty;
  std::uint64_t nr_writeback;
  std::uint64_t nr_evicted;
  std::uint64_t nr_recently_evicted;
};
// Cleared for good when the kernel (or a sandbox) refuses the call.
std::atomic<bool> cachestat_works{true};

class PosixTileFiles final : public TileFiles {
 public:
  // Implementations of the TileFiles interface.
  Result<std::optional<FileDescriptor>> open(const std::string& path) override;
  Result<std::optional<FileDescriptor>> open_at(int dir, const std::string& path,
                                                std::size_t relative_from) override;
  Residency residency(const FileDescriptor& file, const struct stat* status) override;
  std::optional<TileBytes> read_cached(const FileDescriptor& file) override;
  Result<TileBytes> read(const FileDescriptor& file) override;
  Result<void> write_atomically(const std::string& path, std::string_view data) override;
  Result<void> remove(const std::string& path) override;
};

// openat(dir, name) with the outcome sorted as TileFiles::open says. A
// symbolic link in a tile's place is not followed (ELOOP: no tile), and
// O_NONBLOCK keeps a FIFO there from blocking the open; whether the file is
// a regular one is left to the fstat that every later call makes anyway, so
// a hit costs no second one. O_NONBLOCK changes nothing for reads of a
// regular file.
Result<std::optional<FileDescriptor>> open_file(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) return std::optional<FileDescriptor>(FileDescriptor(fd));
  const int err = errno;
  if (is_absent(err)) return std::optional<FileDescriptor>{};
  // Out of descriptors or similar: the file may well exist.
  struct stat st;
  if (::fstatat(dir, name, &st, 0) != 0) return std::optional<FileDescriptor>{};
  return std::unexpected(Error::from_errno(err));
}

Result<std::optional<FileDescriptor>> PosixTileFiles::open(const std::string& path) {
  return open_file(AT_FDCWD, path.c_str());
}

Result<std::optional<FileDescriptor>> PosixTileFiles::open_at(int dir, const std::string& path,
                                                              std::size_t relative_from) {
  return open_file(dir, path.c_str() + relative_from);
}

Residency PosixTileFiles::residency(const FileDescriptor& file, const struct stat* status) {
  using State = Residency::State;
  if (!cachestat_works.load(std::memory_order_relaxed)) return {};
  struct stat own;
  if (status == nullptr) {
    if (::fstat(file.get(), &own) != 0) return {};
    status = &own;
  }
  const struct stat& st = *status;
  if (!S_ISREG(st.st_mode)) return {State::NotResident};
  CachestatRange range{0, 0};
  Cachestat cs{};
  if (::syscall(SYS_cachestat, file.get(), &range, &cs, 0) != 0) {
    if (errno == ENOSYS || errno == EPERM) cachestat_works = false;
    return {};
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (cs.nr_cache < (size + page - 1) / page) return {State::NotResident};
  return {State::Resident, size};
}

std::optional<TileBytes> PosixTileFiles::read_cached(const FileDescriptor& file) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  // Stores rename a complete new file into place, so the file behind this
  // descriptor does not change size while we read it.
  bool whole = true;
  std::string buf;
  buf.resize_and_overwrite(size, [&](char* p, std::size_t n) {
    if (n == 0) return n;
    iovec iov{p, n};
    // RWF_NOWAIT fails instead of waiting for the disk.
    whole = ::preadv2(file.get(), &iov, 1, 0, RWF_NOWAIT) == static_cast<ssize_t>(n);
    return whole ? n : 0;
  });
  if (!whole) return std::nullopt;
  return std::make_shared<const std::string>(std::move(buf));
}

Result<TileBytes> PosixTileFiles::read(const FileDescriptor& file) {
  // Only a regular file is a tile: a directory or a FIFO in its place
  // cannot be read as one.
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::unexpected(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  auto data = read_all(file.get());
  if (!data) return pass_error(data);
  return std::make_shared<const std::string>(std::move(*data));
}

// A new name beside `path` for a temporary file: "<path>.tmp.<pid>.<n>".
std::string temp_name(const std::string& path) {
  static const pid_t pid = ::getpid();
  return fmt::format("{}.tmp.{}.{}", path, pid, temp_counter.fetch_add(1, std::memory_order_relaxed));
}

// Times the directories of a store are made again when they vanish under it
// (eviction, `purge` or `check --repair` removing a column that has just
// lost its last tile): each vanishing needs another removal of an empty
// directory at that very moment, so two remakes are plenty.
constexpr int kDirectoryRemakes = 2;

Result<void> PosixTileFiles::write_atomically(const std::string& path, std::string_view data) {
  const std::string temp = temp_name(path);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  FileDescriptor file(::open(temp.c_str(), kFlags, 0666));
  for (int remade = 0; !file.valid() && errno == ENOENT && remade < kDirectoryRemakes; ++remade) {
    // The file's directory usually exists already, so creating it only after
    // a failed open costs nothing on the common path.
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (auto made = create_dir_all(parent); !made) return made;
    file.reset(::open(temp.c_str(), kFlags, 0666));
  }
  if (!file.valid()) return std::unexpected(Error::from_errno(errno));
  auto give_up = [&](Error error) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(file.get(), data); !written) return give_up(written.error());
  // No fsync: a tile is a cache entry that can be fetched again, and the
  // metadata database runs with synchronous=NORMAL too. close() still
  // reports write-back errors some file systems only detect here.
  if (auto closed = file.close(); !closed) return give_up(closed.error());
  // The temporary file keeps its directory from being removed as empty, so
  // the rename finds it.
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(Error::from_errno(errno));
  return {};
}

Result<void> PosixTileFiles::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(Error::from_errno(errno));
  return {};
}

}  // namespace

Result<std::optional<std::string>> TileFiles::keep(const std::string& path) {
  std::string kept = temp_name(path);
  if (::link(path.c_str(), kept.c_str()) == 0) return std::optional<std::string>(std::move(kept));
  const int err = errno;
  // No file there, or one that cannot have a second name (a directory, a
  // file system without hard links): nothing to keep.
  if (err == ENOENT || err == ENOTDIR || err == EPERM || err == EXDEV || err == EMLINK || err == ENOTSUP) {
    return std::optional<std::string>{};
  }
  return std::unexpected(Error::from_errno(err));
}

Result<void> TileFiles::restore(const std::string& kept, const std::string& path) {
  if (::rename(kept.c_str(), path.c_str()) != 0) return std::unexpected(Error::from_errno(errno));
  return {};
}

void TileFiles::remove_empty_dirs(const std::string& path) { remove_empty_tile_dirs(path); }

namespace {

constexpr const char* kEtagAttribute = "user.gravlin.etag";
constexpr const char* kLastModifiedAttribute = "user.gravlin.last_modified";
// Longer values are not a source's validators worth keeping.
constexpr std::size_t kMaxValidatorBytes = 512;

std::string read_attribute(int fd, const char* name) {
  std::array<char, kMaxValidatorBytes> buf;
  const ssize_t n = ::fgetxattr(fd, name, buf.data(), buf.size());
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

Result<void> TileFiles::set_validators(const std::string& path, const Validators& validators) {
  const std::pair<const char*, const std::string*> attributes[] = {
      {kEtagAttribute, &validators.etag}, {kLastModifiedAttribute, &validators.last_modified}};
  for (const auto& [name, value] : attributes) {
    if (value->empty()) continue;
    if (value->size() > kMaxValidatorBytes) return std::unexpected(Error::from_errno(E2BIG));
    if (::lsetxattr(path.c_str(), name, value->data(), value->size(), 0) != 0) {
      return std::unexpected(Error::from_errno(errno));
    }
  }
  return {};
}

Validators TileFiles::validators(const FileDescriptor& file) {
  return {read_attribute(file.get(), kEtagAttribute),
          read_attribute(file.get(), kLastModifiedAttribute)};
}

void remove_empty_tile_dirs(const std::string& tile_path) {
  std::filesystem::path dir = std::filesystem::path(tile_path).parent_path();
  // The column, then the zoom directory; rmdir never removes a directory
  // that holds anything, nor follows a symbolic link in its place.
  for (int level = 0; level < 2 && !dir.empty(); ++level) {
    if (::rmdir(dir.c_str()) != 0) return;
    dir = dir.parent_path();
  }
}

std::optional<struct stat> TileFiles::status(const FileDescriptor& file) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::nullopt;
  return st;
}

Residency residency_of(TileFiles& files, const FileDescriptor& file) {
  return files.residency(file, nullptr);
}

FileDescriptor TileFiles::open_directory(const std::string& path) {
  return FileDescriptor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

TileFilesPtr posix_tile_files() {
  static const TileFilesPtr files = std::make_shared<PosixTileFiles>();
  return files;
}

}  // namespace gravlin
