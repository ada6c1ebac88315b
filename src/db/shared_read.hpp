// One read transaction shared by a run of lookups on one connection, for as
// long as nobody commits to the database: beginning and ending a read per
// lookup costs more than the lookup itself.
//
// Whether anybody committed shows in the wal-index header
// (db::wal_index_header), which every commit, by any connection of any
// process, rewrites. So SharedRead depends on what that function depends on
// (SQLite's unix VFS mapping the wal-index through xShmMap, and the header
// layout of SQLite 3.7.0 and later). Where the header cannot be had (another
// journal mode, exclusive locking, an in-memory database, a VFS without
// shared memory), watching() is false and begin() does nothing: each
// statement then runs in a read of its own, as SQLite does by default.
//
// Thread-safety: none of its own; the caller serialises every call with
// every other use of the connection (the layer's lock).
#pragma once

#include <array>
#include <chrono>
#include <functional>

#include "db/db.hpp"

namespace gravlin::db {

class SharedRead {
 public:
  // A read is ended after this long even while nothing commits, so that it
  // never holds the log's checkpoints back for long.
  static constexpr std::chrono::seconds kReadReuse{1};

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Watches `db`, which must outlive this object. `now` is the clock that
  // kReadReuse is measured on.
  explicit SharedRead(Connection& db,
                      Clock now = [] { return std::chrono::steady_clock::now(); });
  SharedRead(const SharedRead&) = delete;
  SharedRead& operator=(const SharedRead&) = delete;

  // Whether the wal-index header could be had (see above).
  bool watching() const { return header_ != nullptr; }

  // Call before each statement that may share the read. Keeps the open read
  // while the header is unchanged and the read younger than kReadReuse;
  // otherwise ends it, and begins a new one only when the header held still
  // since the previous call (while commits keep coming, a shared read would
  // end at the very next call: statements then read alone). A read that
  // cannot begin is no error: the statement reads alone.
  void begin();

  // Ends the open read, if any; the next begin() may start a new one.
  void end();

 private:
  using Header = std::array<unsigned char, kWalIndexHeaderBytes>;

  Connection& db_;
  const Clock now_;
  const volatile unsigned char* const header_;
  Header seen_{};       // the header the previous begin() saw
  bool reading_ = false;
  Header read_header_{};  // the header when the open read began
  std::chrono::steady_clock::time_point read_since_;
};

}  // namespace gravlin::db
