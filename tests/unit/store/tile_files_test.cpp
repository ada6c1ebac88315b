#include "store/tile_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "temp_dir.hpp"

namespace gravlin {
namespace {

using test::TempDir;
using State = Residency::State;

#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif

// Whether this kernel (and any sandbox around the test) answers cachestat;
// without it every answer is Unknown.
bool kernel_answers_cachestat(int fd) {
  std::uint64_t range[2] = {0, 0};
  std::uint64_t stat[5] = {};
  if (::syscall(SYS_cachestat, fd, range, stat, 0) == 0) return true;
  return errno != ENOSYS && errno != EPERM;
}

// For readable failures.
std::string_view name(State state) {
  switch (state) {
    case State::Unknown: return "Unknown";
    case State::Resident: return "Resident";
    case State::NotResident: return "NotResident";
  }
  return "?";
}

FileDescriptor open_read_only(const std::string& path, int flags = 0) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
}

// A regular file in memory of `size` bytes, the first `written` of them
// written (the rest a hole, which holds no page). In memory rather than in
// the temp dir: on some file systems (overlayfs) cachestat sees none of a
// file's pages, which belong to the file underneath.
FileDescriptor memory_file(std::size_t size, std::size_t written) {
  FileDescriptor fd(::memfd_create("tile", MFD_CLOEXEC));
  if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return {};
  const std::string bytes(written, 't');
  if (::pwrite(fd.get(), bytes.data(), written, 0) != static_cast<ssize_t>(written)) return {};
  return fd;
}

class ResidencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(tile_.valid());
  }

  TempDir dir_;
  const TileFilesPtr files_ = posix_tile_files();
  const FileDescriptor tile_ = memory_file(10'000, 10'000);
};

TEST_F(ResidencyTest, SaysWhatThePageCacheHoldsOrThatItIsNoRegularFile) {
  struct Case {
    const char* name;
    FileDescriptor file;
    State state;
    std::uint64_t size;
  };
  Case cases[] = {
      {"a file in memory", memory_file(10'000, 10'000), State::Resident, 10'000},
      {"an empty file", memory_file(0, 0), State::Resident, 0},
      {"a file of holes", memory_file(1 << 20, 0), State::NotResident, 0},
      {"a file with a page, then holes", memory_file(1 << 20, 4096), State::NotResident, 0},
      {"a directory", open_read_only(dir_.str(), O_DIRECTORY), State::NotResident, 0},
      {"a FIFO", open_read_only((dir_.path() / "fifo").string()), State::NotResident, 0},
  };
  if (!kernel_answers_cachestat(tile_.get())) {
    GTEST_SKIP() << "cachestat is not available here: every answer is Unknown";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.file.valid());
    const Residency r = residency_of(*files_, c.file);
    EXPECT_EQ(name(r.state), name(c.state));
    EXPECT_EQ(r.size, c.size);
  }
}

// Refuses cachestat with `err` on the calling thread from now on, as a
// kernel without it (ENOSYS) or a sandbox (EPERM) would.
bool refuse_cachestat(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_cachestat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(ResidencyTest, WithoutTheCallTheAnswerIsUnknownAndTheCallIsNotTriedAgain) {
  // In a child process, where cachestat is refused: the file that is
  // resident reads as Unknown, so a lookup falls back to a non-blocking
  // read. A kernel without the call, or a sandbox that forbids it, is not
  // asked again: afterwards a directory too is Unknown (it was told apart
  // by fstat alone). Any other error is not taken for a missing call.
  if (!kernel_answers_cachestat(tile_.get())) GTEST_SKIP() << "cachestat is not available here";
  const FileDescriptor directory = open_read_only(dir_.str(), O_DIRECTORY);
  ASSERT_TRUE(directory.valid());
  struct Case {
    const char* name;
    int err;
    State directory_after;
  };
  const Case cases[] = {
      {"a kernel without the call", ENOSYS, State::Unknown},
      {"a sandbox that forbids it", EPERM, State::Unknown},
      {"a file system that cannot tell", EOPNOTSUPP, State::NotResident},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child makes no call that is unsafe after fork in a process with
    // threads: fstat, the system call, sysconf.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (residency_of(*files_, directory).state != State::NotResident) ::_exit(10);
      if (!refuse_cachestat(c.err)) ::_exit(11);
      if (residency_of(*files_, tile_).state != State::Unknown) ::_exit(12);
      if (residency_of(*files_, directory).state != c.directory_after) ::_exit(13);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 11) GTEST_SKIP() << "no seccomp filter can be installed here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: a directory was not NotResident, 12: the file was "
                                         "not Unknown, 13: the directory afterwards was not "
                                      << name(c.directory_after);
  }
  // This process was not touched: the file still reads as resident.
  EXPECT_EQ(name(residency_of(*files_, tile_).state), "Resident");
}

}  // namespace
}  // namespace gravlin
