// Sends the process's log lines to an unlinked temp file for the life of the
// object (the default filter unless given another, no colours), so tests can
// read what was logged.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log.hpp"

namespace gravlin::test {

class LogCapture {
 public:
  explicit LogCapture(log::Filter filter = log::Filter::default_filter()) {
    char name[] = "/tmp/gravlin-log-XXXXXX";
    fd_ = ::mkstemp(name);
    if (fd_ < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(name);
    log::install(log::Options{.filter = std::move(filter), .color = false, .fd = fd_});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    log::install(log::Options{.filter = log::Filter::default_filter(), .color = false, .fd = 1});
    ::close(fd_);
  }

  // Every line so far, as written.
  std::vector<std::string> lines() const {
    std::string all;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Every line so far without its time stamp, e.g.
  // " INFO gravlin::cache: Evicted LRU tiles evicted=1 freed_mb=0".
  std::vector<std::string> untimed_lines() const {
    std::vector<std::string> out = lines();
    for (auto& line : out) {
      const auto stamp_end = line.find("Z ");
      if (stamp_end != std::string::npos) line = line.substr(stamp_end + 2);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

}  // namespace gravlin::test
