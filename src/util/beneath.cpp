/*
 * Opens, stats and creates paths strictly below a held directory descriptor without following any
 * symbolic link. split turns the relative path into plain names and rejects absolute paths and
 * "..". open_names then either hands the joined names to openat2 with RESOLVE_BENEATH |
 * RESOLVE_NO_SYMLINKS or walks them one at a time; it walks when a test forces it or after the
 * kernel has answered ENOSYS. Step holds the directory reached so far and closes what the walk
 * opened, never the caller's descriptor.
 */
#include "util/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace gravlin {
namespace {

// Set by a test, or once the kernel answered ENOSYS.
std::atomic<bool> forced_walk{false};
// Stays true once stored. Relaxed loads suffice because a thread that still reads false only makes
// one more openat2 call, which fails with ENOSYS and falls back.
std::atomic<bool> no_openat2{false};

// Closes what it holds unless that is the caller's directory.
class Step {
 public:
  explicit Step(int dir) : fd_(dir) {}
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  ~Step() { release(); }
  int get() const { return fd_; }
  // Closes the descriptor held before, if this object opened it, so a walk keeps at most one
  // intermediate descriptor open.
  void advance(int next) {
    release();
    fd_ = next;
    owned_ = true;
  }
 private:
  void release() {
    if (owned_) ::close(fd_);
  }
  int fd_;
  bool owned_ = false;
};

// The names of `relative`, without empty ones and "."; false (errno EXDEV)
// for an absolute path or a "..".
bool split(std::string_view relative, std::vector<std::string>& names) {
  if (relative.starts_with('/')) {
    errno = EXDEV;
    return false;
  }
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    // For "a//./b/" the loop takes "a", "", "." and "b", then finds the rest empty, so names gets
    // only a and b.
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      errno = EXDEV;
      return false;
    }
    names.emplace_back(name);
  }
  return true;
}

std::string join(const std::vector<std::string>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out;
}

bool is_link(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A directory on the way, never a link: O_DIRECTORY | O_NOFOLLOW answers
// ENOTDIR for a link, which is told apart here.
int open_step(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR && is_link(dir, name)) errno = ELOOP;
  return fd;
}

int walk(int dir, const std::vector<std::string>& names, int flags, mode_t mode) {
  Step at(dir);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = open_step(at.get(), names[i]);
    if (next < 0) return -1;
    at.advance(next);
  }
  const std::string& last = names.back();
  // O_NOFOLLOW makes the kernel refuse a link in the last place with ELOOP. The O_PATH case, where
  // it opens the link instead, is checked below.
  const int fd = ::openat(at.get(), last.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    if (errno == ENOTDIR && (flags & O_DIRECTORY) != 0 && is_link(at.get(), last)) errno = ELOOP;
    return -1;
  }
  if ((flags & O_PATH) != 0) {
    // O_PATH | O_NOFOLLOW opens a link itself instead of failing.
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
  }
  return fd;
}

int open_names(int dir, const std::vector<std::string>& names, int flags, mode_t mode) {
  // No names means the directory itself, reopened as "." with O_CREAT dropped, since there is no
  // name to create.
  if (names.empty()) return ::openat(dir, ".", (flags & ~O_CREAT) | O_CLOEXEC);
  if (!forced_walk.load(std::memory_order_relaxed) && !no_openat2.load(std::memory_order_relaxed)) {
    const std::string path = join(names, names.size());
    // Without O_NOFOLLOW, RESOLVE_NO_SYMLINKS refuses a link in the last
    // place too (with it, an O_PATH open would return the link).
    open_how how{};
    how.flags = static_cast<std::uint64_t>((flags & ~O_NOFOLLOW) | O_CLOEXEC);
    // openat2 rejects a nonzero mode unless the open can create a file, so the mode is passed only
    // with O_CREAT or O_TMPFILE.
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    // A success or any error but ENOSYS is final. Only ENOSYS falls back to the walk, and the flag
    // stops later calls from trying openat2 again.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    no_openat2.store(true, std::memory_order_relaxed);
  }
  return walk(dir, names, flags, mode);
}

}  // namespace

int open_beneath(int dir, std::string_view relative, int flags, mode_t mode) {
  std::vector<std::string> names;
  if (!split(relative, names)) return -1;
  return open_names(dir, names, flags, mode);
}

int open_parent_beneath(int dir, std::string_view relative, std::string& leaf) {
  std::vector<std::string> names;
  leaf.clear();
  if (!split(relative, names)) return -1;
  if (!names.empty()) {
    leaf = std::move(names.back());
    names.pop_back();
  }
  return open_names(dir, names, O_PATH | O_DIRECTORY, 0);
}

int make_dirs_beneath(int dir, std::string_view relative) {
  std::vector<std::string> names;
  if (!split(relative, names)) return -1;
  Step at(dir);
  for (const std::string& name : names) {
    // An existing entry passes here, and open_step then refuses it unless it is a real directory.
    // A link of that name therefore ends the walk with ELOOP before anything is created beneath
    // it.
    if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    const int next = open_step(at.get(), name);
    if (next < 0) return -1;
    at.advance(next);
  }
  return 0;
}

int stat_beneath(int dir, std::string_view relative, struct stat& st) {
  std::string leaf;
  const int parent = open_parent_beneath(dir, relative, leaf);
  if (parent < 0) return -1;
  const int rc = leaf.empty() ? ::fstat(parent, &st) : ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  // Saved because close may change errno after a failed fstatat.
  const int err = errno;
  ::close(parent);
  errno = err;
  return rc;
}

std::optional<std::string> first_link_beneath(int dir, std::string_view relative) {
  std::vector<std::string> names;
  if (!split(relative, names)) return std::nullopt;
  Step at(dir);
  for (std::size_t i = 0; i < names.size(); ++i) {
    struct stat st;
    if (::fstatat(at.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // The first link ends the search, and the answer is the path up to and including that link.
    if (S_ISLNK(st.st_mode)) return join(names, i + 1);
    if (!S_ISDIR(st.st_mode) || i + 1 == names.size()) return std::nullopt;
    const int next = open_step(at.get(), names[i]);
    if (next < 0) return std::nullopt;
    at.advance(next);
  }
  return std::nullopt;
}

void force_name_by_name_walk_for_test(bool on) { forced_walk.store(on, std::memory_order_relaxed); }

}  // namespace gravlin
