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
#include <mutex>
#include <string>
#include <utility>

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

// The connection that a layer's lookups run on, the read they share on it
// (SharedRead) and the mutex that guards both: the one owner of the shared
// read, which every user of the connection goes through. Three things end
// the read: a lookup that finds it too old or outdated (SharedRead::begin),
// the other connection's checkpoint (around_checkpoint) and the access-time
// flush of a layer whose lookups stopped (end_idle_read).
//
// Thread-safe: every member takes the mutex, and holds it only for the one
// call it makes on the connection, never across a suspension. Lock order:
// around_checkpoint is called with the other connection's mutex held (from
// its commit hook); nothing that holds this mutex takes another one.
class LookupConnection {
 public:
  // Owns `db`; `now` is the shared read's clock (SharedRead).
  explicit LookupConnection(Connection db,
                            SharedRead::Clock now = [] { return std::chrono::steady_clock::now(); })
      : db_(std::move(db)), read_(db_, std::move(now)) {}
  LookupConnection(const LookupConnection&) = delete;
  LookupConnection& operator=(const LookupConnection&) = delete;

  // Runs f(Connection&) for a lookup: one statement that may share the
  // read (begun or kept by SharedRead::begin), and returns its result.
  // REQUIRES: f runs one statement, does not suspend and takes no lock.
  template <class F>
  auto lookup(F&& f) {
    std::lock_guard lock(mutex_);
    read_.begin();
    return std::forward<F>(f)(db_);
  }

  // Runs f(Connection&) outside the shared read (ended first), for work on
  // the connection other than lookups: setting it up, tests that inspect or
  // change rows. REQUIRES: as for lookup.
  template <class F>
  auto alone(F&& f) {
    std::lock_guard lock(mutex_);
    read_.end();
    return std::forward<F>(f)(db_);
  }

  // Runs checkpoint() (another connection's checkpoint of the log) between
  // two ends of the shared read: a passive checkpoint stops at the oldest
  // read in the log, so the read is ended before it; a lookup may begin a
  // read meanwhile (the mutex is not held during the checkpoint), and its
  // place in the log would keep the next commit from starting the log over,
  // so it is ended after it too.
  template <class F>
  void around_checkpoint(F&& checkpoint) {
    end();
    std::forward<F>(checkpoint)();
    end();
  }

  // Ends the shared read of a layer whose lookups may have stopped: a read
  // too old is otherwise ended only at the next lookup, and until then it
  // holds the log's checkpoints back. Called once per access-time flush.
  void end_idle_read() { end(); }

  // Whether reads are shared at all (SharedRead::watching).
  bool sharing() const { return read_.watching(); }
  // The database file's name; empty for a database without one.
  std::string filename() const {
    std::lock_guard lock(mutex_);
    return db_.filename();
  }

 private:
  void end() {
    std::lock_guard lock(mutex_);
    read_.end();
  }

  mutable std::mutex mutex_;
  Connection db_;    // guarded by mutex_
  SharedRead read_;  // guarded by mutex_; watches db_
};

}  // namespace gravlin::db
