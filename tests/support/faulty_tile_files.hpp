// A TileFiles double that passes every call to the real files unless a test
// has armed a fault for that kind of call, which then fails with the given
// error. Faults stay armed until cleared. A test may also hold the next call
// of a kind at its start (hold()), to let something else happen right then,
// and release it (release()). It counts the calls of keep() (keeps()).
// Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "tile_files_wrapper.hpp"

namespace gravlin::test {

class FaultyTileFiles final : public TileFilesWrapper {
 public:
  // Validators: set_validators fails, and validators() finds none, as on a
  // file system without extended attributes.
  enum class Op { Open, Read, Write, Remove, Validators };

  // Makes every call of `op` fail with `message` from now on.
  void fail(Op op, std::string message) {
    std::lock_guard lock(mutex_);
    fault(op) = std::move(message);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    open_.reset(), read_.reset(), write_.reset(), remove_.reset(), validators_.reset();
  }

  // The next call of `op` waits at its start, before it touches anything,
  // until release().
  void hold(Op op) {
    std::lock_guard lock(mutex_);
    hold_ = op;
    holding_ = false;
  }
  // Waits until a call is held (true), at most `timeout`.
  bool wait_until_held(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return holding_; });
  }
  // Lets the held call (or the next one, if none has come yet) go on.
  void release() {
    std::lock_guard lock(mutex_);
    hold_.reset();
    changed_.notify_all();
  }

  // How many times a store asked to keep an earlier file (keep()).
  int keeps() const { return keeps_.load(); }

  // Implementations of the TileFiles interface.
  Result<std::optional<FileDescriptor>> open(const std::string& path) override {
    if (auto e = armed(Op::Open)) return fail_with(*e);
    return TileFilesWrapper::open(path);
  }
  // A failing read must reach read(), so nothing counts as cached then.
  Residency residency(const FileDescriptor& file, const struct stat* status) override {
    if (armed(Op::Read)) return {Residency::State::NotResident};
    return TileFilesWrapper::residency(file, status);
  }
  std::optional<TileBytes> read_cached(const FileDescriptor& file) override {
    if (armed(Op::Read)) return std::nullopt;
    return TileFilesWrapper::read_cached(file);
  }
  Result<TileBytes> read(const FileDescriptor& file) override {
    if (auto e = armed(Op::Read)) return fail_with(*e);
    return TileFilesWrapper::read(file);
  }
  Result<void> write_atomically(const std::string& path, std::string_view data) override {
    wait_if_held(Op::Write);
    if (auto e = armed(Op::Write)) return fail_with(*e);
    return TileFilesWrapper::write_atomically(path, data);
  }
  Result<void> remove(const std::string& path) override {
    wait_if_held(Op::Remove);
    if (auto e = armed(Op::Remove)) return fail_with(*e);
    return TileFilesWrapper::remove(path);
  }
  Result<std::optional<std::string>> keep(const std::string& path) override {
    ++keeps_;
    return TileFilesWrapper::keep(path);
  }
  Result<void> set_validators(const std::string& path, const Validators& validators) override {
    if (auto e = armed(Op::Validators)) return fail_with(*e);
    return TileFilesWrapper::set_validators(path, validators);
  }
  Validators validators(const FileDescriptor& file) override {
    if (armed(Op::Validators)) return {};
    return TileFilesWrapper::validators(file);
  }

 private:
  std::optional<std::string>& fault(Op op) {
    switch (op) {
      case Op::Open: return open_;
      case Op::Read: return read_;
      case Op::Write: return write_;
      case Op::Remove: return remove_;
      case Op::Validators: return validators_;
    }
    return open_;
  }
  std::optional<std::string> armed(Op op) {
    std::lock_guard lock(mutex_);
    return fault(op);
  }
  void wait_if_held(Op op) {
    std::unique_lock lock(mutex_);
    if (hold_ != op) return;
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return hold_ != op; });
  }
  static std::unexpected<Error> fail_with(std::string message) { return gravlin::fail(message); }

  std::mutex mutex_;
  std::optional<std::string> open_, read_, write_, remove_, validators_;  // guarded by mutex_
  std::optional<Op> hold_;                                   // guarded by mutex_
  bool holding_ = false;                                     // guarded by mutex_
  std::condition_variable changed_;
  std::atomic<int> keeps_{0};
};

}  // namespace gravlin::test
