// Small POSIX file helpers shared by the tile store and the process entry.
// Each function works on the descriptor it is given and is safe to call from
// any thread; they block on the disk, so call them where blocking is allowed.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace gravlin {

// Owns a file descriptor and closes it when destroyed. -1 owns nothing.
// Movable, not copyable.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes what it owns (errors ignored) and takes `fd`.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it: the caller owns it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor and reports close()'s error, which some file
  // systems use to report failed write-back. Owns nothing afterwards.
  Result<void> close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short writes and EINTR. On failure the
// operating system's error; some bytes may have been written.
Result<void> write_all(int fd, std::string_view data);

// Reads from offset 0 to end of file. The size from fstat is only a hint for
// the first buffer: it reads until read returns 0.
Result<std::string> read_all(int fd);

// Raises the soft limit on open descriptors to the hard limit. Every
// connection holds a descriptor, and the usual soft limit (1024) is reached
// by a few hundred clients (or seed requests); busy servers run at the hard
// limit, and raising the soft limit up to it needs no privilege. Silent: on
// failure the process keeps the limit it was given.
void raise_open_files_limit();

}  // namespace gravlin
