// A TileFiles that passes every call on to another, the real files unless
// told otherwise: a test double derives from it and overrides only the calls
// it changes. open_at and open_directory keep TileFiles' defaults, which go
// through open(path), so that an override of open() sees every open the
// store makes. As thread-safe as the files it passes to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/tile_files.hpp"

namespace gravlin::test {

class TileFilesWrapper : public TileFiles {
 public:
  explicit TileFilesWrapper(TileFilesPtr target = posix_tile_files()) : target_(std::move(target)) {}

  // The files every call goes to.
  const TileFilesPtr& target() const { return target_; }

  // Implementations of the TileFiles interface.
  Result<std::optional<FileDescriptor>> open(const std::string& path) override {
    return target_->open(path);
  }
  std::optional<struct stat> status(const FileDescriptor& file) override { return target_->status(file); }
  Residency residency(const FileDescriptor& file, const struct stat* status) override {
    return target_->residency(file, status);
  }
  std::optional<TileBytes> read_cached(const FileDescriptor& file) override {
    return target_->read_cached(file);
  }
  Result<TileBytes> read(const FileDescriptor& file) override { return target_->read(file); }
  Result<void> write_atomically(const std::string& path, std::string_view data) override {
    return target_->write_atomically(path, data);
  }
  Result<void> remove(const std::string& path) override { return target_->remove(path); }
  Result<std::optional<std::string>> keep(const std::string& path) override {
    return target_->keep(path);
  }
  Result<void> restore(const std::string& kept, const std::string& path) override {
    return target_->restore(kept, path);
  }
  void remove_empty_dirs(const std::string& path) override { target_->remove_empty_dirs(path); }
  Result<void> set_validators(const std::string& path, const Validators& validators) override {
    return target_->set_validators(path, validators);
  }
  Validators validators(const FileDescriptor& file) override { return target_->validators(file); }

 private:
  const TileFilesPtr target_;
};

}  // namespace gravlin::test
