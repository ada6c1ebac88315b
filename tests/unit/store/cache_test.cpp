#include "store/cache.hpp"

#include "server/app_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exposition.hpp"
#include "manual_sleeper.hpp"
#include "metrics.hpp"
#include "runtime.hpp"
#include "store_support.hpp"
#include "temp_dir.hpp"
#include "tile_files_wrapper.hpp"

namespace gravlin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::run_sync;
using test::TempDir;
using test::TestLayer;

TileBytes bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// --- Paths and freshness -------------------------------------------------------

TEST(TilePathTest, DecimalSegmentsUnderTheLayerDir) {
  struct Case {
    std::string layer_dir;
    std::uint8_t z;
    std::uint32_t x, y;
    std::string path;
  };
  const Case cases[] = {
      {"/c/osm", 0, 0, 0, "/c/osm/0/0/0.png"},
      {"/c/osm", 10, 523, 341, "/c/osm/10/523/341.png"},
      {"/c/osm", 7, 5, 9, "/c/osm/7/5/9.png"},
      {"/c/osm", 255, 4294967295u, 4294967295u, "/c/osm/255/4294967295/4294967295.png"},
      {"/c/osm/", 3, 5, 12, "/c/osm/3/5/12.png"},
      {"rel", 1, 2, 3, "rel/1/2/3.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const TileStore layer(db::Connection{}, c.layer_dir, 86400);
    EXPECT_EQ(layer.tile_path({c.z, c.x, c.y}), c.path);
  }
}

TEST(IsFreshTest, FreshExactlyWhileAgeIsBelowTtl) {
  constexpr std::int64_t kNow = 1'700'000'000;
  constexpr std::int64_t kDay = 86400;
  struct Case {
    const char* name;
    std::int64_t fetched_at, ttl, now;
    bool fresh;
  };
  const Case cases[] = {
      {"age equals ttl", kNow - kDay, kDay, kNow, false},
      {"age one below ttl", kNow - kDay + 1, kDay, kNow, true},
      {"just fetched", kNow, kDay, kNow, true},
      {"ttl 0, fetched now", kNow, 0, kNow, false},
      {"ttl 0, fetched earlier", kNow - 5, 0, kNow, false},
      {"ttl 0, fetched in the future", kNow + 1, 0, kNow, true},
      {"clock before the epoch reads 0", 5, 0, 0, true},
      {"thirty days", kNow - 30 * kDay, 30 * kDay, kNow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::TileMeta meta;
    meta.fetched_at = c.fetched_at;
    EXPECT_EQ(TileStore::is_fresh(meta, c.ttl, c.now), c.fresh);
  }
}

// --- Tile files ----------------------------------------------------------------

class TileFileTest : public ::testing::Test {
 protected:
  TestLayer layer_;
  asio::io_context io_;

  Result<void> store(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::string data) {
    return run_sync(io_, layer_->store_tile({z, x, y}, bytes(std::move(data))));
  }
  Result<std::optional<TileBytes>> read(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    return run_sync(io_, layer_->read_tile({z, x, y}));
  }
};

TEST_F(TileFileTest, StoreThenReadRoundTripsBytesAndWritesTheRow) {
  std::string payload;
  for (int i = 0; i < 100'000; ++i) payload.push_back(static_cast<char>(i * 7));
  ASSERT_FALSE(fs::exists(layer_.dir().path() / "3"));

  const std::int64_t before = now_secs();
  auto stored = store(3, 5, 12, payload);
  const std::int64_t after = now_secs();
  ASSERT_TRUE(stored.has_value()) << stored.error().message;

  EXPECT_EQ(read_file(layer_.dir().path() / "3" / "5" / "12.png"), payload);
  auto got = read(3, 5, 12);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(***got, payload);

  auto meta = layer_.meta(3, 5, 12);
  ASSERT_TRUE(meta.has_value());
  EXPECT_GE(meta->fetched_at, before);
  EXPECT_LE(meta->fetched_at, after);
  EXPECT_EQ(meta->last_accessed_at, meta->fetched_at);
  EXPECT_EQ(meta->file_size, 100'000);
}

TEST_F(TileFileTest, ConcurrentStoresAllCommitTheirOwnRows) {
  // Stores that reach the database together share transactions; each must
  // still find exactly its own row committed when it completes.
  constexpr std::uint32_t kTiles = 64;
  std::atomic<std::uint32_t> committed{0};
  std::atomic<std::uint32_t> rows_seen{0};
  for (std::uint32_t x = 0; x < kTiles; ++x) {
    auto store_one = [](TestLayer& layer, std::uint32_t x, std::atomic<std::uint32_t>& committed,
                        std::atomic<std::uint32_t>& rows_seen) -> asio::awaitable<void> {
      auto r = co_await layer->store_tile({9, x, 1}, bytes(std::string(x + 1, 'a')));
      if (!r) co_return;
      ++committed;
      const auto row = layer.meta(9, x, 1);
      if (row && row->file_size == static_cast<std::int64_t>(x + 1)) ++rows_seen;
    };
    asio::co_spawn(io_, store_one(layer_, x, committed, rows_seen), asio::detached);
  }
  io_.run();
  EXPECT_EQ(committed.load(), kTiles);
  EXPECT_EQ(rows_seen.load(), kTiles);
  EXPECT_EQ(layer_.rows().size(), kTiles);
}

TEST_F(TileFileTest, StoresWrittenTogetherGetTheirOwnOutcomes) {
  // Stores queued together share a batch; a file that cannot be written
  // fails its own store only.
  layer_.dir().write("3", "a file where the zoom directory belongs");
  constexpr std::uint32_t kTiles = 32;
  std::vector<std::optional<Result<void>>> outcomes(kTiles);
  for (std::uint32_t x = 0; x < kTiles; ++x) {
    auto store_one = [](TestLayer& layer, std::uint32_t x,
                        std::optional<Result<void>>& outcome) -> asio::awaitable<void> {
      const std::uint8_t z = x % 2 == 0 ? 3 : 9;
      outcome = co_await layer->store_tile({z, x, 1}, bytes(std::string(x + 1, 'a')));
    };
    asio::co_spawn(io_, store_one(layer_, x, outcomes[x]), asio::detached);
  }
  io_.run();
  for (std::uint32_t x = 0; x < kTiles; ++x) {
    SCOPED_TRACE(x);
    ASSERT_TRUE(outcomes[x].has_value());
    const auto row = layer_.meta(x % 2 == 0 ? 3 : 9, x, 1);
    if (x % 2 == 0) {
      ASSERT_FALSE(outcomes[x]->has_value());
      EXPECT_EQ(outcomes[x]->error().message, Error::from_errno(ENOTDIR).message);
      EXPECT_FALSE(row.has_value());
    } else {
      EXPECT_TRUE(outcomes[x]->has_value()) << outcomes[x]->error().message;
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(row->file_size, static_cast<std::int64_t>(x + 1));
    }
  }
}

TEST_F(TileFileTest, ZeroByteTileIsAnEmptyFileNotAMissingOne) {
  auto stored = store(0, 0, 0, "");
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(fs::file_size(layer_.dir().path() / "0" / "0" / "0.png"), 0u);
  auto got = read(0, 0, 0);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(***got, "");
  auto meta = layer_.meta(0, 0, 0);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->file_size, 0);
}

TEST_F(TileFileTest, StoringAgainReplacesFileAndAllRowValues) {
  ASSERT_TRUE(store(4, 1, 2, std::string(5000, 'a')).has_value());
  layer_.put_row(4, 1, 2, 5, 6, 5000);  // make the old times recognisable

  const std::int64_t before = now_secs();
  auto stored = store(4, 1, 2, "short");
  ASSERT_TRUE(stored.has_value()) << stored.error().message;

  EXPECT_EQ(read_file(layer_.dir().path() / "4" / "1" / "2.png"), "short");
  auto meta = layer_.meta(4, 1, 2);
  ASSERT_TRUE(meta.has_value());
  EXPECT_GE(meta->fetched_at, before);
  EXPECT_GE(meta->last_accessed_at, before);
  EXPECT_EQ(meta->file_size, 5);
  EXPECT_EQ(layer_.rows().size(), 1u);
  // The temporary files were renamed away.
  EXPECT_EQ(names_in(layer_.dir().path() / "4" / "1"), std::set<std::string>{"2.png"});
}

TEST_F(TileFileTest, NeverStoredTileIsNoTile) {
  ASSERT_TRUE(store(9, 9, 9, "x").has_value());
  struct Tile {
    std::uint8_t z;
    std::uint32_t x, y;
  };
  for (const Tile t : {Tile{1, 1, 1}, Tile{9, 9, 8}, Tile{9, 8, 9}}) {
    SCOPED_TRACE(layer_->tile_path({t.z, t.x, t.y}));
    auto got = read(t.z, t.x, t.y);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_FALSE(got->has_value());
  }
}

TEST_F(TileFileTest, ALayerDirectoryRemovedAndMadeAgainIsFollowed) {
  // Lookups open tiles relative to the layer directory's descriptor; once
  // the directory is removed, that descriptor leads to a dead directory.
  ASSERT_TRUE(store(5, 1, 1, "old").has_value());
  auto before = read(5, 1, 1);
  ASSERT_TRUE(before && *before);
  EXPECT_EQ(***before, "old");

  fs::remove_all(layer_.dir().path());
  auto gone = read(5, 1, 1);
  ASSERT_TRUE(gone.has_value()) << gone.error().message;
  EXPECT_FALSE(gone->has_value());

  ASSERT_TRUE(store(5, 1, 1, "new").has_value());
  for (int i = 0; i < 2; ++i) {  // the second read goes through the new descriptor
    auto got = read(5, 1, 1);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(***got, "new");
    auto found = run_sync(io_, layer_->lookup({5, 1, 1}));
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->kind, TileState::Fresh);
  }
}

// Stores a tile, then changes its row through another connection between
// lookups: each change must show in the very next lookup.
void expect_lookups_follow_other_commits(asio::io_context& io, TileStore& layer,
                                         const fs::path& db_path) {
  ASSERT_TRUE(run_sync(io, layer.store_tile({6, 2, 3}, bytes("tile"))).has_value());
  auto other = db::open_existing_db(db_path.string());
  ASSERT_TRUE(other.has_value()) << other.error().message;
  using Kind = TileState;
  auto kind = [&] {
    auto found = run_sync(io, layer.lookup({6, 2, 3}));
    EXPECT_TRUE(found.has_value()) << found.error().message;
    return found ? found->kind : Kind::Missing;
  };
  struct Step {
    const char* sql;
    Kind expected;
  };
  const Step steps[] = {
      {nullptr, Kind::Fresh},
      {"UPDATE tiles SET fetched_at = 0", Kind::Expired},
      {"UPDATE tiles SET fetched_at = strftime('%s', 'now')", Kind::Fresh},
      {"DELETE FROM tiles", Kind::Missing},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql ? step.sql : "as stored");
    if (step.sql) {
      ASSERT_TRUE(other->execute_batch(step.sql).has_value());
    }
    EXPECT_EQ(kind(), step.expected);
    EXPECT_EQ(kind(), step.expected);  // again, in the same read
  }
}

TEST_F(TileFileTest, LookupsSeeWhatAnotherConnectionCommittedBetweenThem) {
  // Lookups share a read transaction while the database is unchanged; a
  // commit from elsewhere (another process, here another connection) must
  // still show in the very next lookup.
  expect_lookups_follow_other_commits(io_, *layer_.layer(), layer_.dir().path() / "meta.db");
}

TEST(SharedReadTest, WithoutAWalIndexToWatchEachLookupReadsAlone) {
  // A database in another journal mode has no wal-index: nothing tells
  // when somebody committed, so no read may be shared.
  TempDir dir;
  auto conn = db::open_db((dir.path() / "meta.db").string());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  ASSERT_TRUE(conn->execute_batch("PRAGMA journal_mode=DELETE").has_value());
  ASSERT_EQ(db::wal_index_header(*conn), nullptr);
  TileStore layer(std::move(*conn), dir.str(), 30 * 86400);
  asio::io_context io;
  expect_lookups_follow_other_commits(io, layer, dir.path() / "meta.db");
}

TEST_F(TileFileTest, TheDatabaseStaysMarkedInUseWhileLookupsShareAReadTransaction) {
  // SQLite's unix VFS marks a database's shared memory as in use with a
  // read lock on byte 128 of its "-shm" file. A process that can lock that
  // byte for writing takes itself for the database's only user and
  // reinitialises the shared memory, under the feet of every process that
  // still maps it. POSIX locks are the process's: closing any descriptor of
  // the file, anywhere in the process, drops them.
  ASSERT_TRUE(store(6, 2, 3, "tile").has_value());
  for (int i = 0; i < 3; ++i) {
    auto found = run_sync(io_, layer_->lookup({6, 2, 3}));
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->kind, TileState::Fresh);
  }
  const std::string shm = (layer_.dir().path() / "meta.db-shm").string();
  // Locks are only seen from another process; the child makes no call that
  // is unsafe after fork in a process with threads.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 128;
    probe.l_len = 1;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: nobody holds the shared memory, 2: the probe failed";
}

TEST_F(TileFileTest, UnreadableTileIsAnErrorWithTheOsMessage) {
  fs::create_directories(layer_->tile_path({2, 2, 2}));  // a directory where the file belongs
  auto got = read(2, 2, 2);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, Error::from_errno(EISDIR).message);
}

TEST_F(TileFileTest, FailedFileWritesLeaveNoRowAndNoTemporaryFile) {
  layer_.dir().write("3", "a file where the zoom directory belongs");
  fs::create_directories(layer_->tile_path({4, 5, 6}));
  struct Case {
    const char* name;
    std::uint8_t z;
    std::uint32_t x, y;
    std::string message;
  };
  const Case cases[] = {
      {"zoom path is a file", 3, 5, 6, Error::from_errno(ENOTDIR).message},
      {"tile path is a directory", 4, 5, 6, Error::from_errno(EISDIR).message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = store(c.z, c.x, c.y, "payload");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message, c.message);
    EXPECT_FALSE(layer_.meta(c.z, c.x, c.y).has_value());
  }
  EXPECT_EQ(names_in(layer_.dir().path() / "4" / "5"), std::set<std::string>{"6.png"});
}

TEST_F(TileFileTest, AFailedRowWriteKeepsTheEarlierCopyAndLeavesNoNewFile) {
  // A refresh whose row cannot be written leaves the tile as it was, file
  // and row, so that it can still be served stale.
  ASSERT_TRUE(store(1, 2, 3, "first").has_value());
  const auto before = layer_.meta(1, 2, 3);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(layer_.exec("CREATE TRIGGER no_update BEFORE UPDATE ON tiles "
                        "BEGIN SELECT RAISE(ABORT, 'rows are locked'); END"),
            "");
  auto stored = store(1, 2, 3, "second");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message, "rows are locked");
  EXPECT_EQ(read_file(layer_->tile_path({1, 2, 3})), "first");
  EXPECT_EQ(names_in(layer_.dir().path() / "1" / "2"), std::set<std::string>{"3.png"});
  ASSERT_TRUE(layer_.meta(1, 2, 3).has_value());
  EXPECT_EQ(layer_.meta(1, 2, 3)->file_size, 5);
  EXPECT_EQ(layer_.meta(1, 2, 3)->fetched_at, before->fetched_at);
  auto earlier = run_sync(io_, layer_->read_earlier({{1, 2, 3}, 5}));
  ASSERT_TRUE(earlier.has_value());
  EXPECT_EQ(**earlier, "first");

  // A refresh that succeeds leaves only the new file.
  ASSERT_EQ(layer_.exec("DROP TRIGGER no_update"), "");
  ASSERT_TRUE(store(1, 2, 3, "second").has_value());
  EXPECT_EQ(read_file(layer_->tile_path({1, 2, 3})), "second");
  EXPECT_EQ(names_in(layer_.dir().path() / "1" / "2"), std::set<std::string>{"3.png"});

  // A new tile without its row would be disk that the size limit never
  // counts: its file goes.
  ASSERT_EQ(layer_.exec("DROP TABLE tiles"), "");
  stored = store(4, 5, 6, "never counted");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message, "no such table: tiles");
  EXPECT_FALSE(fs::exists(layer_.dir().path() / "4"));
}

// The real tile files, except for what the page cache is said to hold:
// residency() answers `says` (Resident with the file's size), and
// read_cached() finds the whole file only when `cached`. Whether a read
// waits for the pool is decided by what TileFiles says; asking the kernel
// instead is not reliable (preadv2 with RWF_NOWAIT may return every byte of
// a file that mincore has just called not resident). Counts the reads of
// both kinds; read() runs only in jobs on the blocking pool.
class PageCacheSays final : public test::TileFilesWrapper {
 public:
  PageCacheSays(Residency::State says, bool cached) : says_(says), cached_(cached) {}

  Residency residency(const FileDescriptor& file, const struct stat*) override {
    if (says_ != Residency::State::Resident) return {says_};
    auto bytes = target()->read(file);
    if (!bytes) return {Residency::State::NotResident};
    return {Residency::State::Resident, (*bytes)->size()};
  }
  std::optional<TileBytes> read_cached(const FileDescriptor& file) override {
    ++cached_reads;
    if (!cached_) return std::nullopt;
    auto bytes = target()->read(file);
    return bytes ? std::optional<TileBytes>(std::move(*bytes)) : std::nullopt;
  }
  Result<TileBytes> read(const FileDescriptor& file) override {
    ++reads;
    return TileFilesWrapper::read(file);
  }

  std::atomic<int> cached_reads{0};
  std::atomic<int> reads{0};

 private:
  const Residency::State says_;
  const bool cached_;
};

TEST(DamagedTileTest, AFileThatIsNotWhatItsRowSaysIsNoCopy) {
  // Cut short by a crash, written to by hand, replaced by something else: a
  // fresh row does not make such a file a hit, nor an earlier copy to fall
  // back on; the tile is fetched again instead. The cache tool's judgement
  // (tile_state) is the lookup's.
  const std::string good(1000, 'g');
  const std::string same_size(1000, 's');
  struct Case {
    const char* name;
    std::function<void(const fs::path& tile, const fs::path& elsewhere)> damage;
    bool usable;
  };
  const Case cases[] = {
      {"as stored", [](const fs::path&, const fs::path&) {}, true},
      {"emptied", [](const fs::path& t, const fs::path&) { std::ofstream(t, std::ios::trunc); }, false},
      {"cut short", [](const fs::path& t, const fs::path&) { fs::resize_file(t, 400); }, false},
      {"appended to", [](const fs::path& t, const fs::path&) { std::ofstream(t, std::ios::app) << "more"; },
       false},
      {"a symbolic link to a file of the same size",
       [&](const fs::path& t, const fs::path& e) {
         std::ofstream(e) << same_size;
         fs::remove(t);
         fs::create_symlink(e, t);
       },
       false},
      {"a directory",
       [](const fs::path& t, const fs::path&) {
         fs::remove(t);
         fs::create_directory(t);
       },
       false},
      {"a FIFO",
       [](const fs::path& t, const fs::path&) {
         fs::remove(t);
         ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0);
       },
       false},
  };
  using State = Residency::State;
  const std::pair<const char*, TileFilesPtr> ways[] = {
      {"as the page cache holds it", posix_tile_files()},
      {"read from disk", std::make_shared<PageCacheSays>(State::NotResident, false)},
      {"the page cache cannot be asked; a non-blocking read finds it",
       std::make_shared<PageCacheSays>(State::Unknown, true)},
  };
  for (const auto& [way, files] : ways) {
    SCOPED_TRACE(way);
    TestLayer layer(30 * 86400, files);
    asio::io_context io;
    std::uint32_t x = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const TileKey key{10, x, 7};
      const fs::path elsewhere = layer.dir().path() / fmt::format("elsewhere-{}", x++);
      ASSERT_TRUE(run_sync(io, layer->store_tile(key, bytes(good))).has_value());
      c.damage(layer->tile_path(key), elsewhere);

      auto found = run_sync(io, layer->lookup(key));
      ASSERT_TRUE(found.has_value()) << found.error().message;
      // The copy the row stands for, as the handler would fall back on it.
      auto earlier = run_sync(io, layer->read_earlier({key, good.size()}));
      EXPECT_EQ(layer->tile_state(layer.meta(key.z, key.x, key.y), now_secs()).value(),
                c.usable ? TileState::Fresh : TileState::Damaged);
      if (c.usable) {
        EXPECT_EQ(found->kind, TileState::Fresh);
        ASSERT_TRUE(earlier.has_value());
        EXPECT_EQ(**earlier, good);
      } else {
        EXPECT_EQ(found->kind, TileState::Damaged);
        ASSERT_TRUE(found->earlier.has_value());
        EXPECT_EQ(found->earlier->key, key);
        EXPECT_EQ(found->earlier->size, good.size());
        EXPECT_FALSE(earlier.has_value());
      }
    }
    // No row, or a row as old as the time-to-live: the file does not count.
    const std::int64_t now = now_secs();
    EXPECT_EQ(layer->tile_state(std::nullopt, now).value(), TileState::Missing);
    db::TileMeta row{10, 99, 7, now - 30 * 86400, now, 5};  // no file at all
    EXPECT_EQ(layer->tile_state(row, now).value(), TileState::Expired);
    ++row.fetched_at;
    EXPECT_EQ(layer->tile_state(row, now).value(), TileState::Damaged);
  }
}

// Takes every thread of the blocking pool until open() (or destruction): the
// pool runs jobs in the order they were posted, so any job posted meanwhile
// waits behind these.
class PoolGate {
 public:
  PoolGate() {
    for (int i = 0; i < kJobs; ++i) {
      asio::post(blocking_pool(), [s = state_] {
        std::unique_lock lock(s->mutex);
        s->cv.wait(lock, [&] { return s->open; });
      });
    }
  }
  PoolGate(const PoolGate&) = delete;
  PoolGate& operator=(const PoolGate&) = delete;
  ~PoolGate() { open(); }

  void open() {
    {
      std::lock_guard lock(state_->mutex);
      state_->open = true;
    }
    state_->cv.notify_all();
  }

 private:
  static constexpr int kJobs = 1024;  // far more than the pool has threads
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

asio::awaitable<void> read_into(TileStore& layer, Result<std::optional<TileBytes>>& out) {
  out = co_await layer.read_tile({1, 2, 3});
}
asio::awaitable<void> store_into(TileStore& layer, Result<void>& out) {
  out = co_await layer.store_tile({1, 2, 3}, bytes("stored"));
}
asio::awaitable<void> evict_into(TileStore& layer, Result<TileStore::EvictionPass>& out) {
  out = co_await layer.evict_lru_to_limit(0);
}

// File reads, writes and removals must run as jobs on the blocking pool, never
// on the calling worker thread: with the pool taken, none of them may finish
// or touch the disk.
TEST_F(TileFileTest, FileWorkWaitsForTheBlockingPool) {
  constexpr std::int64_t kMonth = 30 * 86400;
  const fs::path file = layer_->tile_path({1, 2, 3});
  auto expect_waits = [&](asio::awaitable<void> op, const std::function<void()>& while_blocked) {
    PoolGate gate;
    bool done = false;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr) { done = true; });
    io_.restart();
    io_.run_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << "finished while the blocking pool was taken";
    while_blocked();
    gate.open();
    io_.run();
    EXPECT_TRUE(done);
  };

  {
    SCOPED_TRACE("read_tile of a tile that must come from the disk");
    TestLayer uncached(kMonth,
                       std::make_shared<PageCacheSays>(Residency::State::NotResident, false));
    uncached.dir().write("1/2/3.png", std::string(64 * 1024, 'd'));
    Result<std::optional<TileBytes>> got = fail("not run");
    expect_waits(read_into(*uncached.layer(), got), [] {});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(***got, std::string(64 * 1024, 'd'));
  }
  {
    SCOPED_TRACE("read_tile of a tile in the page cache");
    // Its bytes are copied out without waiting for anything: no pool job.
    TestLayer cached(kMonth, std::make_shared<PageCacheSays>(Residency::State::Resident, true));
    cached.dir().write("1/2/3.png", std::string(64 * 1024, 'c'));
    PoolGate gate;
    Result<std::optional<TileBytes>> got = fail("not run");
    bool done = false;
    asio::co_spawn(io_, read_into(*cached.layer(), got), [&](std::exception_ptr) { done = true; });
    io_.restart();
    // Returns as soon as the read is done; only a read waiting for the
    // taken pool keeps it for the whole bound.
    io_.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done);
    gate.open();
    io_.run();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(***got, std::string(64 * 1024, 'c'));
  }
  {
    SCOPED_TRACE("store_tile");
    Result<void> stored = fail("not run");
    expect_waits(store_into(*layer_.layer(), stored), [&] {
      EXPECT_FALSE(fs::exists(file.parent_path()));
      EXPECT_FALSE(layer_.meta(1, 2, 3).has_value());
    });
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(read_file(file), "stored");
  }
  {
    SCOPED_TRACE("evict_lru_to_limit");
    Result<TileStore::EvictionPass> evicted = fail("not run");
    expect_waits(evict_into(*layer_.layer(), evicted), [&] {
      EXPECT_TRUE(fs::exists(file));
      EXPECT_TRUE(layer_.meta(1, 2, 3).has_value());
    });
    ASSERT_TRUE(evicted.has_value()) << evicted.error().message;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(layer_.meta(1, 2, 3).has_value());
  }
}

TEST(LookupPageCacheTest, AFileTheCacheLacksGoesStraightToThePoolAndOneItCannotTellOfIsTriedFirst) {
  // What residency() says decides the path of a fresh hit: sent as the
  // open file, read on the pool (read() runs nowhere else), or, only when
  // the page cache cannot be asked, first tried by a read that does not
  // wait for the disk.
  using State = Residency::State;
  struct Case {
    const char* name;
    State says;
    bool cached;  // what a non-blocking read would find
    bool sent_as_file;
    int cached_reads;
    int pool_reads;
  };
  const Case cases[] = {
      {"resident", State::Resident, true, true, 0, 0},
      {"not resident", State::NotResident, true, false, 0, 1},
      {"unknown, in the page cache", State::Unknown, true, false, 1, 0},
      {"unknown, on disk only", State::Unknown, false, false, 1, 1},
  };
  const std::string payload(20'000, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = std::make_shared<PageCacheSays>(c.says, c.cached);
    TestLayer layer(30 * 86400, files);
    asio::io_context io;
    ASSERT_TRUE(run_sync(io, layer->store_tile({4, 3, 2}, bytes(payload))).has_value());

    auto found = run_sync(io, layer->lookup({4, 3, 2}));
    ASSERT_TRUE(found.has_value()) << found.error().message;
    ASSERT_EQ(found->kind, TileState::Fresh);
    EXPECT_EQ(found->file.has_value(), c.sent_as_file);
    if (found->file) {
      EXPECT_EQ(found->file->size, payload.size());
    } else {
      ASSERT_NE(found->tile, nullptr);
      EXPECT_EQ(*found->tile, payload);
    }
    EXPECT_EQ(files->cached_reads.load(), c.cached_reads);
    EXPECT_EQ(files->reads.load(), c.pool_reads);
  }
}

// The real tile files, counting the reads of a file's status and of its
// validators, and the residency questions (each with the inode of the
// status it was given, 0 when it was given none).
class StatusCounting final : public test::TileFilesWrapper {
 public:
  std::optional<struct stat> status(const FileDescriptor& file) override {
    ++statuses;
    return TileFilesWrapper::status(file);
  }
  Residency residency(const FileDescriptor& file, const struct stat* status) override {
    ++residencies;
    residency_inode = status != nullptr ? status->st_ino : 0;
    return TileFilesWrapper::residency(file, status);
  }
  Validators validators(const FileDescriptor& file) override {
    ++validator_reads;
    return TileFilesWrapper::validators(file);
  }

  std::atomic<int> statuses{0};
  std::atomic<int> residencies{0};
  std::atomic<int> validator_reads{0};
  std::atomic<ino_t> residency_inode{0};
};

TEST(LookupStatusTest, AHitReadsItsFilesStatusOnceWithOrWithoutValidators) {
  // With validators, the validators and the residency of a hit come from
  // one status of the file, whether the validators are read from the file
  // or remembered, and they are the ones answer_validators gives for the
  // tile. Without, no status is read for the residency to be given: it
  // reads one itself only where it can tell residency at all.
  TempDir dir;
  auto files = std::make_shared<StatusCounting>();
  // Ten seconds ahead of the real clock: the file counts as settled, so its
  // validators are remembered after their first read.
  auto clock = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               (std::chrono::system_clock::now() + std::chrono::seconds(10)).time_since_epoch())
        .count();
  };
  auto conn = db::open_db((dir.path() / "meta.db").string());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  TileStore store(std::move(*conn), dir.str(), 86400, files, clock);
  asio::io_context io;
  const TileKey key{5, 4, 3};
  const std::string payload(5'000, 'h');
  ASSERT_TRUE(run_sync(io, store.store_tile(key, bytes(payload))).has_value());
  struct stat on_disk {};
  ASSERT_EQ(::stat(store.tile_path(key).c_str(), &on_disk), 0);

  struct Case {
    const char* name;
    bool with_validators;
    int statuses;
    int validator_reads;
  };
  // In this order, on the same file.
  const Case cases[] = {
      {"without validators", false, 0, 0},
      {"validators read from the file", true, 1, 1},
      {"validators remembered", true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files->statuses = 0;
    files->residencies = 0;
    files->validator_reads = 0;
    files->residency_inode = 0;

    auto found = run_sync(io, store.lookup(key, c.with_validators));
    ASSERT_TRUE(found.has_value()) << found.error().message;
    ASSERT_EQ(found->kind, TileState::Fresh);
    EXPECT_EQ(files->statuses.load(), c.statuses);
    EXPECT_EQ(files->residencies.load(), 1);
    EXPECT_EQ(files->residency_inode.load(), c.statuses == 1 ? on_disk.st_ino : 0);
    EXPECT_EQ(files->validator_reads.load(), c.validator_reads);
    if (c.with_validators) {
      EXPECT_FALSE(found->validators.etag.empty());
      EXPECT_EQ(found->validators, store.answer_validators(key));
    } else {
      EXPECT_EQ(found->validators, Validators{});
    }
    if (found->file) {
      EXPECT_EQ(found->file->size, payload.size());
    } else {
      ASSERT_NE(found->tile, nullptr);
      EXPECT_EQ(*found->tile, payload);
    }
  }
}

// Stores of distinct full-size payloads race with reads of the same tile on
// four threads: every read must return one complete payload.
TEST_F(TileFileTest, ConcurrentStoresAndReadsNeverSeeAPartialTile) {
  constexpr int kWriters = 6;
  constexpr int kStoresEach = 12;
  constexpr int kReaders = 6;
  constexpr int kReadsEach = 40;
  constexpr std::size_t kSize = 256 * 1024;
  std::vector<TileBytes> payloads;
  for (int i = 0; i < kWriters; ++i) {
    std::string p(kSize, static_cast<char>('A' + i));
    p.replace(0, 8, "payload" + std::to_string(i));
    payloads.push_back(bytes(std::move(p)));
  }
  ASSERT_TRUE(run_sync(io_, layer_->store_tile({7, 8, 9}, payloads[0])).has_value());

  struct Tally {
    std::mutex mutex;
    std::vector<std::string> problems;
    std::atomic<int> stores{0};
    std::atomic<int> reads{0};
    void problem(std::string p) {
      std::lock_guard lock(mutex);
      problems.push_back(std::move(p));
    }
  } tally;

  auto writer = [](TileStore& layer, TileBytes data, Tally& t) -> asio::awaitable<void> {
    for (int k = 0; k < kStoresEach; ++k) {
      auto r = co_await layer.store_tile({7, 8, 9}, data);
      if (r) ++t.stores;
      else t.problem("store: " + r.error().message);
    }
  };
  auto reader = [](TileStore& layer, const std::vector<TileBytes>& all,
                   Tally& t) -> asio::awaitable<void> {
    for (int k = 0; k < kReadsEach; ++k) {
      auto r = co_await layer.read_tile({7, 8, 9});
      ++t.reads;
      if (!r) {
        t.problem("read: " + r.error().message);
      } else if (!r->has_value()) {
        t.problem("read: no tile");
      } else {
        const std::string& got = ***r;
        bool whole = false;
        for (const auto& p : all) whole = whole || got == *p;
        if (!whole) t.problem("read a partial tile of " + std::to_string(got.size()) + " bytes");
      }
    }
  };
  asio::io_context io(4);
  for (int i = 0; i < kWriters; ++i) {
    asio::co_spawn(io, writer(*layer_.layer(), payloads[i], tally), asio::detached);
  }
  for (int i = 0; i < kReaders; ++i) {
    asio::co_spawn(io, reader(*layer_.layer(), payloads, tally), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(tally.problems, std::vector<std::string>{});
  EXPECT_EQ(tally.stores, kWriters * kStoresEach);
  EXPECT_EQ(tally.reads, kReaders * kReadsEach);
  const std::string final_file = read_file(layer_->tile_path({7, 8, 9}));
  bool whole = false;
  for (const auto& p : payloads) whole = whole || final_file == *p;
  EXPECT_TRUE(whole);
  auto meta = layer_.meta(7, 8, 9);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->file_size, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(names_in(layer_.dir().path() / "7" / "8"), std::set<std::string>{"9.png"});
}

// --- Store queue ---------------------------------------------------------------

asio::awaitable<void> queue_store(StoreQueue& queue, TileKey key, std::string path,
                                  Result<void>& out) {
  out = co_await queue.store(key, bytes(fmt::format("tile {}", key.x)), std::move(path));
}

TEST(StoreQueueTest, StoresQueuedTogetherShareOneTransactionAndFailTogether) {
  // Stores that arrive while the pool is busy go in one batch: one
  // transaction for all their rows. When one row fails, the batch is rolled
  // back whole, every store of it gets the error, and none of its new files
  // stays behind without a row.
  struct Case {
    const char* name;
    const char* trigger;  // "" for none
    const char* error;    // "" for success
  };
  const Case cases[] = {
      {"every row goes in", "", ""},
      {"the second row fails",
       "CREATE TRIGGER no_two BEFORE INSERT ON tiles WHEN NEW.x = 2 "
       "BEGIN SELECT RAISE(ABORT, 'x is 2'); END",
       "x is 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db_path = (dir.path() / "meta.db").string();
    auto conn = db::open_db(db_path);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    ASSERT_TRUE(conn->execute_batch(c.trigger).has_value());
    auto queue = std::make_shared<StoreQueue>(std::make_shared<db::LazyConnection>(db_path),
                                              posix_tile_files(), [] { return std::int64_t{1234}; });
    asio::io_context io;
    std::vector<Result<void>> results(3);
    {
      PoolGate gate;
      for (std::uint32_t x = 1; x <= 3; ++x) {
        asio::co_spawn(io, queue_store(*queue, {4, x, 0}, tile_path(dir.str(), {4, x, 0}), results[x - 1]),
                       asio::detached);
      }
      io.poll();  // each store is queued behind the gate
    }
    io.restart();
    io.run();
    for (std::uint32_t x = 1; x <= 3; ++x) {
      SCOPED_TRACE(x);
      const fs::path file = tile_path(dir.str(), {4, x, 0});
      auto row = db::get_tile_meta(*conn, {4, x, 0});
      ASSERT_TRUE(row.has_value()) << row.error().message;
      if (*c.error == '\0') {
        ASSERT_TRUE(results[x - 1].has_value()) << results[x - 1].error().message;
        ASSERT_TRUE(row->has_value());
        EXPECT_EQ((*row)->fetched_at, 1234);
        EXPECT_EQ((*row)->file_size, static_cast<std::int64_t>(fmt::format("tile {}", x).size()));
        EXPECT_EQ(read_file(file), fmt::format("tile {}", x));
      } else {
        ASSERT_FALSE(results[x - 1].has_value());
        EXPECT_EQ(results[x - 1].error().message, c.error);
        EXPECT_FALSE(row->has_value());
        EXPECT_FALSE(fs::exists(file));
      }
    }
  }
}

// Files whose first write waits until the test lets it finish.
class HeldFirstWrite : public test::TileFilesWrapper {
 public:
  Result<void> write_atomically(const std::string& path, std::string_view data) override {
    {
      std::unique_lock lock(mutex_);
      if (!entered_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    return TileFilesWrapper::write_atomically(path, data);
  }
  // Waits up to ten seconds for the first write to begin.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(StoreQueueTest, StoresQueuedWhileABatchIsWrittenJoinItsTransaction) {
  // The first store's file is being written when two more arrive: their
  // rows go in with its row, in one transaction. A row of the later ones
  // that fails thus fails the first one too.
  struct Case {
    const char* name;
    const char* trigger;  // "" for none
    const char* error;    // "" for success
  };
  const Case cases[] = {
      {"every row goes in", "", ""},
      {"a joined row fails",
       "CREATE TRIGGER no_three BEFORE INSERT ON tiles WHEN NEW.x = 3 "
       "BEGIN SELECT RAISE(ABORT, 'x is 3'); END",
       "x is 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db_path = (dir.path() / "meta.db").string();
    auto conn = db::open_db(db_path);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    ASSERT_TRUE(conn->execute_batch(c.trigger).has_value());
    auto files = std::make_shared<HeldFirstWrite>();
    auto queue = std::make_shared<StoreQueue>(std::make_shared<db::LazyConnection>(db_path), files,
                                              [] { return std::int64_t{1234}; });
    asio::io_context io;
    std::vector<Result<void>> results(3);
    auto spawn = [&](std::uint32_t x) {
      asio::co_spawn(
          io, queue_store(*queue, {4, x, 0}, tile_path(dir.str(), {4, x, 0}), results[x - 1]),
          asio::detached);
    };
    spawn(1);
    io.poll();
    const bool entered = files->wait_entered();
    if (entered) {
      spawn(2);
      spawn(3);
      io.poll();  // queued behind the first store's file
    }
    files->release();
    ASSERT_TRUE(entered) << "the first store's file was never written";
    io.restart();
    io.run();
    for (std::uint32_t x = 1; x <= 3; ++x) {
      SCOPED_TRACE(x);
      auto row = db::get_tile_meta(*conn, {4, x, 0});
      ASSERT_TRUE(row.has_value()) << row.error().message;
      if (*c.error == '\0') {
        ASSERT_TRUE(results[x - 1].has_value()) << results[x - 1].error().message;
        EXPECT_TRUE(row->has_value());
      } else {
        ASSERT_FALSE(results[x - 1].has_value());
        EXPECT_EQ(results[x - 1].error().message, c.error);
        EXPECT_FALSE(row->has_value());
        EXPECT_FALSE(fs::exists(tile_path(dir.str(), {4, x, 0})));
      }
    }
  }
}

// --- AppState ------------------------------------------------------------------

std::shared_ptr<Config> two_layer_config(const TempDir& dir) {
  auto config = std::make_shared<Config>();
  config->cache_dir = (dir.path() / "cache" / "root").string();
  config->layers["osm"] = LayerConfig{"http://127.0.0.1:9/osm/{z}/{x}/{y}.png",
                                      "http://127.0.0.1:9/fallback/{z}/{x}/{y}.png"};
  config->layers["topo"] = LayerConfig{"http://[::1]:9/topo/{z}/{x}/{y}.png", {}};
  return config;
}

TEST(AppStateTest, CreatesEveryLayerAndLogsOneLineEach) {
  TempDir dir;
  LogCapture log;
  auto config = two_layer_config(dir);
  auto state = AppState::create(config, nullptr);
  ASSERT_TRUE(state.has_value()) << state.error().message;

  EXPECT_EQ(state->config, config);
  ASSERT_EQ(state->layers->size(), 2u);
  for (const auto& [name, layer_config] : config->layers) {
    SCOPED_TRACE(name);
    auto layer = state->find_layer(name);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->name, name);
    EXPECT_EQ(layer->store->layer_dir(), config->layer_cache_dir(name));
    EXPECT_EQ(layer->sources.primary.url_template, layer_config.upstream_url);
    EXPECT_EQ(layer->sources.fallback ? std::optional(layer->sources.fallback->url_template)
                                      : std::nullopt,
              layer_config.fallback_upstream_url);
    EXPECT_EQ(layer->metrics, nullptr);
    EXPECT_EQ(layer->coalescer, nullptr);
    EXPECT_TRUE(fs::is_directory(layer->store->layer_dir()));
    EXPECT_TRUE(fs::is_regular_file(config->layer_db_path(name)));
    // The database is open (in WAL mode its log file exists meanwhile).
    EXPECT_TRUE(fs::exists(config->layer_db_path(name) + "-wal"));
  }
  for (const char* absent : {"OSM", "osm ", "os", ""}) {
    EXPECT_EQ(state->find_layer(absent), nullptr) << absent;
  }
  const auto lines = log.untimed_lines();
  EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
            (std::multiset<std::string>{
                " INFO gravlin::cache: Layer 'osm': upstream=http://127.0.0.1:9/osm/{z}/{x}/{y}.png",
                " INFO gravlin::cache: Layer 'topo': upstream=http://[::1]:9/topo/{z}/{x}/{y}.png",
            }));
}

// With metrics, coalescing and a down time configured, each layer gets its
// own counters, its own coalescer and sources that remember failures (shown
// as up in their gauge from the start).
TEST(AppStateTest, EachLayerGetsItsCountersCoalescerAndSourceMemory) {
  TempDir dir;
  LogCapture log;
  auto config = two_layer_config(dir);
  config->metrics_bind_addr = "127.0.0.1:0";
  config->coalesce_misses = true;
  config->source_down_secs = 30;
  auto state = AppState::create(config, nullptr);
  ASSERT_TRUE(state.has_value()) << state.error().message;
  ASSERT_NE(state->metrics, nullptr);
  std::set<const MissCoalescer*> coalescers;
  for (const auto& [name, layer_config] : config->layers) {
    SCOPED_TRACE(name);
    const Layer* layer = state->find_layer(name);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->metrics, state->metrics->layer(name));
    EXPECT_NE(layer->coalescer, nullptr);
    coalescers.insert(layer->coalescer.get());
    EXPECT_EQ(layer->sources.primary.health.down_for(), std::chrono::seconds(30));
  }
  EXPECT_EQ(coalescers.size(), 2u);
  const auto page = test::parse_exposition(state->metrics->render());
  EXPECT_EQ(page.value("gravlin_upstream_source_up", {{"layer", "osm"}, {"source", "fallback"}}), 1);
  EXPECT_EQ(page.value("gravlin_upstream_source_up", {{"layer", "topo"}, {"source", "primary"}}), 1);
  EXPECT_FALSE(page.value("gravlin_upstream_source_up", {{"layer", "topo"}, {"source", "fallback"}}));
}

TEST(AppStateTest, FailureReturnsTheErrorAndClosesWhatWasBuilt) {
  struct Case {
    const char* name;
    // Blocks the layer handled second, under the cache dir.
    std::function<void(const fs::path& layer_dir)> block;
    std::string message;
  };
  const Case cases[] = {
      {"directory cannot be created",
       [](const fs::path& d) { std::ofstream(d) << "not a directory"; },
       Error::from_errno(EEXIST).message},
      {"database cannot be opened",
       [](const fs::path& d) { fs::create_directories(d / "meta.db"); },
       "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = two_layer_config(dir);
    fs::create_directories(config->cache_dir);
    // The order of the map is arbitrary but fixed for this map.
    const std::string first = config->layers.begin()->first;
    const std::string second = std::next(config->layers.begin())->first;
    c.block(config->layer_cache_dir(second));

    LogCapture log;
    auto state = AppState::create(config, nullptr);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().message, c.message);
    const auto lines = log.untimed_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(" INFO gravlin::cache: Layer '" + first + "'")) << lines[0];
    // The first layer's database was closed again: closing removes the WAL.
    EXPECT_TRUE(fs::exists(config->layer_db_path(first)));
    EXPECT_FALSE(fs::exists(config->layer_db_path(first) + "-wal"));
  }
}

}  // namespace
}  // namespace gravlin

namespace gravlin {
namespace {

// The flush task writes the access times that hits left pending, once per
// interval, and waits for nothing but its interval between flushes.
TEST(AccessFlushTaskTest, EachIntervalWritesThePendingAccessTimes) {
  test::TestLayer layer;
  const std::int64_t now = now_secs();
  for (std::uint32_t x = 0; x < 2; ++x) {
    layer.put_row(1, x, 0, now, 10, 4);
    layer.dir().write("1/" + std::to_string(x) + "/0.png", "tile");
  }
  auto layers = std::make_shared<LayerMap>();
  test::add_layer(*layers, "only", layer.layer());
  asio::io_context task_io;
  test::ManualSleeper sleeper;
  spawn_access_flush_task(task_io.get_executor(), layers, sleeper);
  auto run_until_waiting = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sleeper.parked() != 1 && std::chrono::steady_clock::now() < deadline) {
      task_io.run_one_until(deadline);
    }
    return sleeper.parked() == 1;
  };
  // A hit on x=0 is pending until the task's first interval has passed.
  asio::io_context io;
  ASSERT_TRUE(run_until_waiting());
  ASSERT_TRUE(test::run_sync(io, layer->lookup({1, 0, 0})).has_value());
  EXPECT_EQ(layer.meta(1, 0, 0)->last_accessed_at, 10);

  for (const std::uint32_t x : {0u, 1u}) {
    SCOPED_TRACE(x);
    if (x == 1) {
      ASSERT_TRUE(test::run_sync(io, layer->lookup({1, 1, 0})).has_value());
    }
    sleeper.release();
    ASSERT_TRUE(run_until_waiting());
    EXPECT_GE(layer.meta(1, x, 0)->last_accessed_at, now);
    if (x == 0) {
      EXPECT_EQ(layer.meta(1, 1, 0)->last_accessed_at, 10) << "flushed before its hit";
    }
  }
  EXPECT_EQ(sleeper.requested(),
            std::vector<std::chrono::steady_clock::duration>(3, kAccessFlushInterval));
}

TEST(CheckpointTest, LongLogIsCheckpointedOnTheBlockingPoolNotInTheCommit) {
  test::TestLayer layer;
  const fs::path db_file = layer.dir().path() / "meta.db";
  const fs::path wal_file = layer.dir().path() / "meta.db-wal";
  std::uintmax_t before = 0;
  {
    // With the pool taken, commits pile up in the log: the committing thread
    // checkpoints nothing (SQLite on its own would, at 1000 pages).
    PoolGate gate;
    for (std::uint32_t i = 0; i < 600; ++i) layer.put_row(12, i, i, 1, 1, 100);
    constexpr std::uintmax_t kFrame = 4096 + 24;
    EXPECT_GT(fs::file_size(wal_file), 1200 * kFrame);
    before = fs::file_size(db_file);
  }
  // Once the pool runs again, its job copies the log into the database file.
  for (int i = 0; i < 300 && fs::file_size(db_file) == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(fs::file_size(db_file), before);
  EXPECT_EQ(layer.rows().size(), 600u);
}

// The salt of a log's header (bytes 16 to 23 of the file): SQLite writes a
// new one each time the log starts over from its first frame.
std::string log_salt(const fs::path& wal_file) {
  std::ifstream in(wal_file, std::ios::binary);
  std::string header(32, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) return {};
  return header.substr(16, 8);
}

TEST(CheckpointTest, TheLogStartsOverWhileLookupsKeepAReadOpenAcrossEveryStore) {
  // Every store commits alone on the second connection (some five pages);
  // of the two lookups after it, the first reads alone (the database has
  // just changed), the second begins the read that lookups share, still
  // open when the next store commits. A checkpoint right after that commit
  // stops short of it, and a log that is never copied whole never starts
  // over: it would grow by every store. It must start over once it is
  // long, and stay near kCheckpointPages.
  test::TestLayer layer;
  const fs::path wal_file = layer.dir().path() / "meta.db-wal";
  asio::io_context io;
  constexpr std::uint32_t kStores = 600;
  std::uintmax_t longest = 0;
  int starts_over = 0;
  std::string salt;
  for (std::uint32_t i = 0; i < kStores; ++i) {
    ASSERT_TRUE(run_sync(io, layer->store_tile({14, i, i}, bytes("tile"))).has_value());
    for (int k = 0; k < 2; ++k) {
      auto found = run_sync(io, layer->lookup({14, i, i}));
      ASSERT_TRUE(found.has_value()) << found.error().message;
      ASSERT_EQ(found->kind, TileState::Fresh);
    }
    longest = std::max(longest, fs::file_size(wal_file));
    const std::string now = log_salt(wal_file);
    if (!salt.empty() && now != salt) ++starts_over;
    salt = now;
  }
  constexpr std::uintmax_t kFrame = 4096 + 24;
  EXPECT_LT(longest, std::uintmax_t{2} * TileStore::kCheckpointPages * kFrame);
  EXPECT_GE(starts_over, 2);
  // Nothing committed was lost to the log starting over.
  EXPECT_EQ(layer.rows().size(), std::size_t{kStores});
}

}  // namespace
}  // namespace gravlin

