// The tile files of a layer as the store sees them: open and read one, write
// one atomically, remove one. An interface, so that tests can put a
// fault-injecting double between the store and the disk.
//
// Every member is safe to call from any thread. Which calls may block is
// stated on each: the store runs those on the blocking pool.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "error.hpp"
#include "util/fd.hpp"
#include "validators.hpp"

namespace gravlin {

// A tile file held open for sending. A store renames a new file into place
// and eviction unlinks, so the open file stays whole and readable while it
// is sent.
struct OpenTile {
  FileDescriptor fd;
  std::uint64_t size = 0;
};

// What the page cache holds of an open file, as TileFiles::residency tells.
struct Residency {
  enum class State : std::uint8_t {
    Unknown,      // the system cannot tell (no such call, or it failed)
    Resident,     // every page: sending it never waits for the disk
    NotResident,  // some page is missing, or it is no regular file
  };
  State state = State::Unknown;
  std::uint64_t size = 0;  // Resident only: the file's size
};

class TileFiles {
 public:
  virtual ~TileFiles() = default;

  // Opens the file at `path` for reading: a metadata lookup, no data read.
  // Nothing when the tile is not there (missing, a directory on the way
  // missing or not searchable, a symbolic link, which is never followed); an
  // Error when it seems to exist but cannot be opened now (out of
  // descriptors, say). Anything else opens, a directory or a FIFO too (never
  // waiting for a writer); the calls below treat it as no tile file.
  virtual Result<std::optional<FileDescriptor>> open(const std::string& path) = 0;

  // The same as open(path) with a shorter lookup: `dir` is a descriptor of a
  // directory that held the file at path.substr(relative_from). Nothing when
  // the file is not there relative to `dir`, even if the directory was
  // replaced since and `path` now leads elsewhere. By default, open(path).
  virtual Result<std::optional<FileDescriptor>> open_at(int dir, const std::string& path,
                                                        std::size_t relative_from) {
    (void)dir, (void)relative_from;
    return open(path);
  }

  // Opens the directory at `path` (O_PATH) for open_at; invalid when it
  // cannot be opened. By default by path, following links.
  virtual FileDescriptor open_directory(const std::string& path);

  // The open file's status (fstat): nothing when it cannot be read. Does
  // not wait for the disk. A hit reads it once and hands it to the calls
  // that need it (residency, the answer's validators).
  virtual std::optional<struct stat> status(const FileDescriptor& file);

  // Whether the page cache holds every page of the file, so that sending it
  // never waits for the disk (Resident, with the file's size). NotResident
  // when some page is missing or for anything but a regular file: the
  // caller goes to read(). Unknown when the system cannot tell: read_cached
  // may still find the whole file. `status`, when given, is the file's
  // status as status(file) read it, and the call reads no other; when null,
  // the call reads the status itself, and only if the system can tell
  // residency at all. Does not wait for the disk.
  virtual Residency residency(const FileDescriptor& file, const struct stat* status) = 0;

  // The whole file if the page cache holds all of it, read without waiting
  // for the disk; nothing otherwise (also for anything but a regular file).
  virtual std::optional<TileBytes> read_cached(const FileDescriptor& file) = 0;

  // The whole file from its start. Blocks on the disk. An error (EISDIR, or
  // EINVAL for a FIFO and the like) for anything but a regular file.
  virtual Result<TileBytes> read(const FileDescriptor& file) = 0;

  // Writes `data` to a new file beside `path` and renames it over `path`, so
  // readers and concurrent writers see the old file or the new one, never a
  // partial one. Creates missing parent directories, and makes them once
  // more when they vanish before the file is in place (eviction removes a
  // column's directory with its last tile). On failure the temporary file
  // is removed and `path` is untouched. Blocks.
  virtual Result<void> write_atomically(const std::string& path, std::string_view data) = 0;

  // Removes the file at `path`. Blocks.
  virtual Result<void> remove(const std::string& path) = 0;

  // Gives the file at `path`, if there is one, a second name beside it (a
  // temporary file's name, "<name>.tmp.<pid>.<n>"), so that it outlives a
  // write_atomically over `path`: restore() puts it back in place, remove()
  // of the second name drops it. Nothing when there is no file at `path`
  // (or the file system has no second names for a file). Blocks.
  virtual Result<std::optional<std::string>> keep(const std::string& path);

  // Renames `kept` (from keep()) over `path`. Blocks.
  virtual Result<void> restore(const std::string& kept, const std::string& path);

  // Keeps a source's validators with the tile file at `path`, as extended
  // attributes user.gravlin.etag and user.gravlin.last_modified (an empty
  // one is not written); a file written anew (write_atomically) has none.
  // An error when the file system refuses them (ENOTSUP on one without
  // user attributes, EPERM, ENOSPC, ...): the tile then has no validators.
  // Does not follow a symbolic link. Blocks.
  virtual Result<void> set_validators(const std::string& path, const Validators& validators);

  // The validators kept with the open file; empty ones where there are none
  // or the file system cannot tell. Does not wait for the disk in the usual
  // case (the attributes sit in the file's inode).
  virtual Validators validators(const FileDescriptor& file);

  // Removes the directories that held the tile file at `path` (its column,
  // then its zoom directory) while each is empty; one that is not (a store
  // wrote there meanwhile) or is gone is left as it is. Blocks.
  virtual void remove_empty_dirs(const std::string& path);
};

using TileFilesPtr = std::shared_ptr<TileFiles>;

// The real files, through POSIX calls. Stateless; one instance serves all.
TileFilesPtr posix_tile_files();

// TileFiles::residency of a file whose status has not been read.
Residency residency_of(TileFiles& files, const FileDescriptor& file);

// TileFiles::remove_empty_dirs on the real files: rmdir of the parent of
// `tile_path`, then of its parent, each only after the one before was
// removed; "not empty" and "gone" end it quietly. Blocks.
void remove_empty_tile_dirs(const std::string& tile_path);

}  // namespace gravlin
