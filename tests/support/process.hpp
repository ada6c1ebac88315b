// Runs the real gravlin binary (or any program) as a child process, with its
// standard output and error captured. Children are stopped by their own pid.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace gravlin::test {

struct ProcessOptions {
  std::vector<std::string> args;           // argv[1..]
  std::map<std::string, std::string> env;  // added to (or replacing) the parent's
  std::vector<std::string> unset_env;      // removed from the child's environment
  std::string cwd;                         // "" = the parent's
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
};

// Runs `program` to completion (killed after `timeout`).
ProcessResult run_process(const std::string& program, const ProcessOptions& options,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A child that runs in the background; killed (SIGKILL) and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const ProcessOptions& options);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Waits until standard output contains `text`; false on timeout or exit.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits for the process to exit on its own; its exit code, or nothing on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Sends `signal` and reaps the process.
  int kill_and_wait(int signal);
  std::string out() const;
  std::string err() const;

 private:
  void reader(int fd, std::string* sink);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  mutable std::mutex mutex_;
  std::string out_, err_;
  bool out_closed_ = false;
  std::thread out_thread_, err_thread_;
};

}  // namespace gravlin::test
