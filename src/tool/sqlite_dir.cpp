/*
 * Lets SQLite open database files inside directories held as open descriptors. sqlite_name_in
 * keeps one close-on-exec copy of each directory, keyed by device and inode, and names a file
 * "/proc/self/fd/<copy>/<name>". install registers a copy of the "unix" VFS as the default, with a
 * full-pathname call that keeps such names as given. It also swaps the unix layer's open, stat,
 * access and unlink for versions that resolve the rest of the path beneath the copy. Other paths,
 * and every path while redirect is off, go to the saved system calls.
 */
#include "tool/sqlite_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "util/beneath.hpp"

namespace gravlin::cachetool {
namespace {

constexpr std::string_view kPrefix = "/proc/self/fd/";
constexpr const char* kVfsName = "gravlin-dir";

// The registered directories' descriptors: read by the calls below without
// a lock (SQLite may hold its own while it calls them), appended under
// `registry_mutex`.
constexpr std::size_t kMaxDirs = 256;
// Each slot below dir_count is filled before the count is stored with release, so a reader that
// loads the count with acquire sees every slot below it. Entries are only ever appended here.
std::array<std::atomic<int>, kMaxDirs> dirs;
std::atomic<std::size_t> dir_count{0};
std::mutex registry_mutex;
std::map<std::pair<dev_t, ino_t>, int> by_identity;  // guarded by registry_mutex

sqlite3_vfs* unix_vfs = nullptr;
sqlite3_vfs dir_vfs;
std::atomic<bool> redirect{false};

using OpenCall = int (*)(const char*, int, int);
using StatCall = int (*)(const char*, struct stat*);
using AccessCall = int (*)(const char*, int);
using UnlinkCall = int (*)(const char*);
OpenCall system_open = nullptr;
StatCall system_stat = nullptr;
AccessCall system_access = nullptr;
UnlinkCall system_unlink = nullptr;

bool is_registered(int fd) {
  const std::size_t n = dir_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    if (dirs[i].load(std::memory_order_relaxed) == fd) return true;
  }
  return false;
}

// For "/proc/self/fd/<N>" and "/proc/self/fd/<N>/<rest>" with N registered:
// N, and the rest ("" for the directory itself).
bool match(const char* path, int& dir, const char*& rest) {
  // E.g. "/proc/self/fd/7/tiles.db" gives dir 7 and rest "tiles.db", while "/proc/self/fd/7" gives
  // rest "".
  if (path == nullptr || std::strncmp(path, kPrefix.data(), kPrefix.size()) != 0) return false;
  const char* p = path + kPrefix.size();
  long n = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9' && n < 1'000'000'000) n = n * 10 + (*p++ - '0');
  if (p == digits || (*p != '/' && *p != '\0')) return false;
  // An unregistered number goes to the system call, so other descriptor paths behave as before.
  if (!is_registered(static_cast<int>(n))) return false;
  dir = static_cast<int>(n);
  rest = *p == '/' ? p + 1 : p;
  return true;
}

// --- The replaced calls ---------------------------------------------------------

int dir_open(const char* path, int flags, int mode) {
  int dir;
  const char* rest;
  if (!redirect.load(std::memory_order_relaxed) || !match(path, dir, rest)) return system_open(path, flags, mode);
  // O_NONBLOCK: a FIFO in a database's place must not hold the open.
  const int fd = open_beneath(dir, rest, flags | O_NONBLOCK, static_cast<mode_t>(mode));
  if (fd < 0) return -1;
  struct stat st;
  const bool itself = *rest == '\0';  // the directory, opened to sync it
  // Accepts only a regular file, or the directory itself when the rest is empty; a directory under
  // another name fails with EISDIR, anything else with EINVAL.
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || (itself && S_ISDIR(st.st_mode)))) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = err;
    return -1;
  }
  // O_NONBLOCK is taken off again unless the caller asked for it, so later reads and writes block
  // as usual.
  if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int dir_stat(const char* path, struct stat* st) {
  int dir;
  const char* rest;
  if (!redirect.load(std::memory_order_relaxed) || !match(path, dir, rest)) return system_stat(path, st);
  return stat_beneath(dir, rest, *st);
}

int dir_access(const char* path, int mode) {
  int dir;
  const char* rest;
  if (!redirect.load(std::memory_order_relaxed) || !match(path, dir, rest)) return system_access(path, mode);
  std::string leaf;
  const int parent = open_parent_beneath(dir, rest, leaf);
  if (parent < 0) return -1;
  // The directory itself is checked as ".", and a final symbolic link is not followed.
  const int rc = ::faccessat(parent, leaf.empty() ? "." : leaf.c_str(), mode, AT_SYMLINK_NOFOLLOW);
  // errno is saved across close so the caller sees the error from the check.
  const int err = errno;
  ::close(parent);
  errno = err;
  return rc;
}

int dir_unlink(const char* path) {
  int dir;
  const char* rest;
  if (!redirect.load(std::memory_order_relaxed) || !match(path, dir, rest)) return system_unlink(path);
  std::string leaf;
  const int parent = open_parent_beneath(dir, rest, leaf);
  if (parent < 0) return -1;
  // The directory itself cannot be unlinked this way.
  const int rc = leaf.empty() ? (errno = EISDIR, -1) : ::unlinkat(parent, leaf.c_str(), 0);
  const int err = errno;
  ::close(parent);
  errno = err;
  return rc;
}

// --- The file layer ----------------------------------------------------------------

// Keeps a registered directory's names as they are; the rest as "unix" does.
int dir_full_pathname(sqlite3_vfs*, const char* name, int n_out, char* out) {
  int dir;
  const char* rest;
  if (match(name, dir, rest)) {
    const std::size_t len = std::strlen(name);
    // A buffer too small for the name and its terminator fails the open instead of truncating the
    // name.
    if (n_out <= 0 || len + 1 > static_cast<std::size_t>(n_out)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, len + 1);
    return SQLITE_OK;
  }
  return unix_vfs->xFullPathname(unix_vfs, name, n_out, out);
}

template <class Call>
bool replace(const char* name, Call replacement, Call& original) {
  auto current = unix_vfs->xGetSystemCall(unix_vfs, name);
  if (current == nullptr) return false;
  original = reinterpret_cast<Call>(current);
  return unix_vfs->xSetSystemCall(unix_vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(replacement)) == SQLITE_OK;
}

bool install() {
  if (sqlite3_initialize() != SQLITE_OK) return false;
  unix_vfs = sqlite3_vfs_find("unix");
  // Version 3 of the VFS structure is the one with the system-call hooks used below.
  if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xSetSystemCall == nullptr) return false;
  dir_vfs = *unix_vfs;
  dir_vfs.zName = kVfsName;
  dir_vfs.pNext = nullptr;
  dir_vfs.xFullPathname = dir_full_pathname;
  // Registered as the default, so databases opened without naming a VFS use it.
  if (sqlite3_vfs_register(&dir_vfs, /*makeDflt=*/1) != SQLITE_OK) return false;
  const bool replaced = replace("open", &dir_open, system_open) && replace("stat", &dir_stat, system_stat) &&
                        replace("access", &dir_access, system_access) &&
                        replace("unlink", &dir_unlink, system_unlink);
  if (!replaced) {
    // All or nothing: back to SQLite's own calls.
    for (const char* name : {"open", "stat", "access", "unlink"}) (void)unix_vfs->xSetSystemCall(unix_vfs, name, nullptr);
    return false;
  }
  redirect.store(true);
  return true;
}

}  // namespace

bool install_sqlite_dir_vfs() {
  // The function-local static runs install once, even under concurrent first calls, and every
  // later call returns that first answer.
  static const bool redirected = install();
  return redirected;
}

Result<std::string> sqlite_name_in(int dir, std::string_view name) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return std::unexpected(Error::from_errno(errno));
  std::lock_guard lock(registry_mutex);
  // One copy per device and inode: a second descriptor for the same directory gets the first
  // copy's name.
  auto [it, added] = by_identity.try_emplace({st.st_dev, st.st_ino}, -1);
  if (added) {
    const std::size_t n = dir_count.load(std::memory_order_relaxed);
    // The copy is descriptor 3 or above and closes on exec; a full table reports EMFILE.
    const int copy = n < kMaxDirs ? ::fcntl(dir, F_DUPFD_CLOEXEC, 3) : -1;
    if (copy < 0) {
      const int err = n < kMaxDirs ? errno : EMFILE;
      // The reserved entry is removed on failure, so a later call can try again.
      by_identity.erase(it);
      return std::unexpected(Error::from_errno(err));
    }
    dirs[n].store(copy, std::memory_order_relaxed);
    dir_count.store(n + 1, std::memory_order_release);
    it->second = copy;
  }
  return fmt::format("{}{}/{}", kPrefix, it->second, name);
}

// Turning redirection on installs the VFS if needed; turning it off leaves the VFS installed but
// sends every call to the system.
void redirect_sqlite_calls_for_test(bool on) { redirect.store(on && install_sqlite_dir_vfs()); }

}  // namespace gravlin::cachetool
