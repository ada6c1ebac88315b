#include "store/eviction.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exposition.hpp"
#include "faulty_tile_files.hpp"
#include "manual_sleeper.hpp"
#include "metrics.hpp"
#include "other_process.hpp"
#include "store_support.hpp"
#include "tile_files_wrapper.hpp"

namespace gravlin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::LogCapture;
using test::run_sync;
using test::TestLayer;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// A row plus a small file at its path (the recorded size is what counts).
void add_tile(TestLayer& layer, std::uint32_t x, std::int64_t accessed, std::int64_t size,
              bool with_file = true) {
  layer.put_row(1, x, 0, accessed, accessed, size);
  if (with_file) {
    layer.dir().write("1/" + std::to_string(x) + "/0.png", "tile");
  }
}

std::vector<std::uint32_t> xs_of(const std::vector<db::TileMeta>& rows) {
  std::vector<std::uint32_t> out;
  for (const auto& r : rows) out.push_back(r.x);
  return out;
}

// Adds `n` rows (no files) with x and last_accessed_at 0 .. n-1, in one
// transaction.
void add_rows(TestLayer& layer, int n, std::int64_t size) {
  ASSERT_EQ(layer.exec("BEGIN"), "");
  for (int i = 0; i < n; ++i) layer.put_row(2, static_cast<std::uint32_t>(i), 0, i, i, size);
  ASSERT_EQ(layer.exec("COMMIT"), "");
}

std::string evicted_line(std::uint64_t evicted, std::uint64_t freed_mb) {
  return " INFO gravlin::cache: Evicted LRU tiles evicted=" + std::to_string(evicted) +
         " freed_mb=" + std::to_string(freed_mb);
}

// --- One pass ------------------------------------------------------------------

TEST(EvictionPassTest, DeletesOldestFirstUntilTheExcessIsFreed) {
  // Accessed in order a, b, c, d, e; a and b are empty files.
  const std::vector<std::int64_t> sizes = {0, 0, 100, 200, 50};  // 350 in all
  struct Case {
    std::uint64_t limit;
    std::vector<std::uint32_t> left;  // x of the remaining rows
    std::vector<std::string> log;
    TileStore::EvictionPass pass;  // tiles and bytes evicted, recorded size left
  };
  const Case cases[] = {
      {350, {0, 1, 2, 3, 4}, {}, {0, 0, 350}},  // equal: nothing to do
      {351, {0, 1, 2, 3, 4}, {}, {0, 0, 350}},
      {kMaxU64, {0, 1, 2, 3, 4}, {}, {0, 0, 350}},
      {349, {3, 4}, {evicted_line(3, 0)}, {3, 100, 250}},  // one byte over: empties go too
      {250, {3, 4}, {evicted_line(3, 0)}, {3, 100, 250}},  // exactly freed
      {249, {4}, {evicted_line(4, 0)}, {4, 300, 50}},
      {0, {}, {evicted_line(5, 0)}, {5, 350, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    TestLayer layer;
    for (std::uint32_t x = 0; x < sizes.size(); ++x) add_tile(layer, x, 10 + x, sizes[x]);
    asio::io_context io;
    LogCapture log;

    auto pass = run_sync(io, layer->evict_lru_to_limit(c.limit));
    ASSERT_TRUE(pass.has_value()) << pass.error().message;
    EXPECT_EQ(pass->evicted_tiles, c.pass.evicted_tiles);
    EXPECT_EQ(pass->evicted_bytes, c.pass.evicted_bytes);
    EXPECT_EQ(pass->recorded_bytes, c.pass.recorded_bytes);
    EXPECT_EQ(xs_of(layer.rows()), c.left);
    for (std::uint32_t x = 0; x < sizes.size(); ++x) {
      const bool kept = std::find(c.left.begin(), c.left.end(), x) != c.left.end();
      EXPECT_EQ(fs::exists(layer->tile_path({1, x, 0})), kept) << "x=" << x;
    }
    EXPECT_EQ(log.untimed_lines(), c.log);
  }
}

TEST(EvictionPassTest, HitsNotYetWrittenCountBeforeThePass) {
  TestLayer layer;
  const std::int64_t now = now_secs();
  for (std::uint32_t x = 0; x < 3; ++x) {
    layer.put_row(1, x, 0, now, 10 + x, 100);
    layer.dir().write("1/" + std::to_string(x) + "/0.png", std::string(100, 't'));
  }
  asio::io_context io;
  // x=0, the least recently used on record, is hit now; its access time is
  // only pending when the pass starts.
  auto hit = run_sync(io, layer->lookup({1, 0, 0}));
  ASSERT_TRUE(hit.has_value() && hit->kind == TileState::Fresh);
  EXPECT_EQ(layer.meta(1, 0, 0)->last_accessed_at, 10);

  ASSERT_TRUE(run_sync(io, layer->evict_lru_to_limit(200)).has_value());
  EXPECT_EQ(xs_of(layer.rows()), (std::vector<std::uint32_t>{2, 0}));
  EXPECT_GE(layer.meta(1, 0, 0)->last_accessed_at, now);
}

TEST(EvictionPassTest, OnePassEvictsBatchAfterBatchUntilUnderTheLimit) {
  TestLayer layer;
  add_rows(layer, 1200, 4096);
  asio::io_context io;
  LogCapture log;
  // 1,100 tiles over the limit: two full batches, then 100 tiles.
  auto pass = run_sync(io, layer->evict_lru_to_limit(100 * 4096));
  ASSERT_TRUE(pass.has_value()) << pass.error().message;
  EXPECT_EQ(pass->evicted_tiles, 1100u);
  EXPECT_EQ(pass->evicted_bytes, 1100u * 4096);
  EXPECT_EQ(pass->recorded_bytes, 100u * 4096);
  const auto rows = layer.rows();
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front().x, 1100u);  // the least recently accessed went first
  // Each batch its own event: 500 * 4096 bytes = 1.95 MiB; 100 * 4096 = 0.39.
  EXPECT_EQ(log.untimed_lines(),
            (std::vector<std::string>{evicted_line(500, 1), evicted_line(500, 1),
                                      evicted_line(100, 0)}));
  // Within the limit now: a second pass finds nothing to do.
  ASSERT_TRUE(run_sync(io, layer->evict_lru_to_limit(100 * 4096)).has_value());
  EXPECT_EQ(log.untimed_lines().size(), 3u);
}

// Tile files whose first removal lets `arrive` run first: stores that land
// while a pass is under way.
class ArrivingStores final : public test::TileFilesWrapper {
 public:
  explicit ArrivingStores(std::function<void()> arrive) : arrive_(std::move(arrive)) {}

  Result<void> remove(const std::string& path) override {
    if (auto arrive = std::exchange(arrive_, nullptr)) arrive();
    return TileFilesWrapper::remove(path);
  }

 private:
  std::function<void()> arrive_;  // touched by one blocking job at a time
};

TEST(EvictionPassTest, WritesOfAnotherProcessDuringThePassAreCountedAndEvictedByTheNext) {
  // 600 rows of 1000 bytes, limit 200 rows' worth. While the first batch
  // removes its files, another connection (as the cache tool in another
  // process would) adds 700 newer rows: the size read after the pass takes
  // them in.
  // The pass frees the excess it began with and reports the size it left;
  // the next pass evicts the newcomers' excess.
  std::string db_path;
  auto arrive = [&db_path] {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    std::string sql = "BEGIN;";
    for (int i = 0; i < 700; ++i) {
      sql += "INSERT INTO tiles VALUES (3, " + std::to_string(i) + ", 0, 5000, 5000, 1000);";
    }
    sql += "COMMIT;";
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(h);
  };
  TestLayer layer(30 * 86400, std::make_shared<ArrivingStores>(arrive));
  db_path = (layer.dir().path() / "meta.db").string();
  add_rows(layer, 600, 1000);
  asio::io_context io;
  LogCapture log;

  auto pass = run_sync(io, layer->evict_lru_to_limit(200 * 1000));
  ASSERT_TRUE(pass.has_value()) << pass.error().message;
  // The 400 rows of the excess it saw; 700 more are over the limit now.
  EXPECT_EQ(log.untimed_lines(), (std::vector<std::string>{evicted_line(400, 0)}));
  EXPECT_EQ(pass->evicted_tiles, 400u);
  EXPECT_EQ(pass->recorded_bytes, 900u * 1000);
  // The next pass: a full batch and 200.
  pass = run_sync(io, layer->evict_lru_to_limit(200 * 1000));
  ASSERT_TRUE(pass.has_value()) << pass.error().message;
  EXPECT_EQ(log.untimed_lines(),
            (std::vector<std::string>{evicted_line(400, 0), evicted_line(500, 0),
                                      evicted_line(200, 0)}));
  EXPECT_EQ(pass->evicted_tiles, 700u);
  EXPECT_EQ(pass->recorded_bytes, 200u * 1000);
  const auto rows = layer.rows();
  ASSERT_EQ(rows.size(), 200u);
  for (const auto& r : rows) EXPECT_EQ(r.z, 3) << "x=" << r.x;  // the newest rows stay
}

TEST(EvictionPassTest, OwnWritesNeedNoSumAndOtherWritersAreSummedByTheNextPass) {
  // The layer knows its size from its own stores and evictions; another
  // connection's commit, of this process or another, makes the next pass
  // sum the rows again.
  test::TempDir root;
  const fs::path cache = root.path() / "cache";
  const std::string dir = (cache / "osm").string();
  auto conn = db::open_db(dir + "/meta.db");
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  TileStore layer(std::move(*conn), dir, 30 * 86400);
  asio::io_context io;
  auto store = [&](std::uint32_t x, std::size_t size) {
    auto r = run_sync(io, layer.store_tile({4, x, 0}, std::make_shared<const std::string>(size, 't')));
    ASSERT_TRUE(r.has_value()) << r.error().message;
  };
  auto pass = [&](std::uint64_t limit) {
    auto p = run_sync(io, layer.evict_lru_to_limit(limit));
    EXPECT_TRUE(p.has_value()) << p.error().message;
    return p.value_or(TileStore::EvictionPass{});
  };
  // The rows' sum as a reader of the file sees it.
  auto summed = [&] {
    auto reader = db::open_existing_db(dir + "/meta.db", /*read_only=*/true);
    EXPECT_TRUE(reader.has_value()) << reader.error().message;
    return static_cast<std::uint64_t>(db::total_cache_bytes(*reader).value_or(-1));
  };
  LogCapture log;

  for (std::uint32_t x = 0; x < 10; ++x) store(x, 1000);
  EXPECT_EQ(pass(kMaxU64).recorded_bytes, 10'000u);
  EXPECT_EQ(layer.size_sums_for_test(), 1u);  // the first pass sums
  // More stores, one of them smaller than the copy it replaces, and a pass
  // that evicts: all of it known without a sum.
  for (std::uint32_t x = 10; x < 15; ++x) store(x, 1000);
  store(0, 400);
  const auto evicting = pass(12'000);
  EXPECT_GE(evicting.evicted_bytes, 2'400u);
  EXPECT_EQ(evicting.recorded_bytes, 14'400u - evicting.evicted_bytes);
  EXPECT_EQ(evicting.recorded_bytes, summed());
  EXPECT_EQ(layer.size_sums_for_test(), 1u);

  // Another connection of this process.
  auto other = db::open_existing_db(dir + "/meta.db");
  ASSERT_TRUE(other.has_value()) << other.error().message;
  ASSERT_TRUE(db::upsert_tile(*other, {5, 0, 0}, 1, 1, 5000).has_value());
  EXPECT_EQ(pass(kMaxU64).recorded_bytes, evicting.recorded_bytes + 5000);
  EXPECT_EQ(layer.size_sums_for_test(), 2u);
  // Another process: gravlin-cache.
  const auto purged = test::cache_tool_on(cache, "osm", {"purge", "--min-zoom", "5"});
  ASSERT_EQ(purged.exit_code, 0) << purged.out << purged.err;
  EXPECT_EQ(pass(kMaxU64).recorded_bytes, evicting.recorded_bytes);
  EXPECT_EQ(layer.size_sums_for_test(), 3u);
  // Nothing written since: no sum.
  EXPECT_EQ(pass(kMaxU64).recorded_bytes, summed());
  EXPECT_EQ(layer.size_sums_for_test(), 3u);
}

TEST(EvictionPassTest, MissingFileStillCountsAsFreed) {
  TestLayer layer;
  add_tile(layer, 0, 1, 600, /*with_file=*/false);
  add_tile(layer, 1, 2, 600);
  asio::io_context io;
  LogCapture log;
  // 500 bytes over: the first row alone frees enough, file or no file.
  auto pass = run_sync(io, layer->evict_lru_to_limit(700));
  ASSERT_TRUE(pass.has_value()) << pass.error().message;
  EXPECT_EQ(xs_of(layer.rows()), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(fs::exists(layer->tile_path({1, 1, 0})));
  EXPECT_EQ(log.untimed_lines(), std::vector<std::string>{evicted_line(1, 0)});
}

// The directories below `dir`, relative to it.
std::set<std::string> dirs_below(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory()) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

TEST(EvictionPassTest, AColumnAndAZoomGoWithTheirLastTile) {
  // Tiles accessed in this order, 100 bytes each: 2/0/0, 2/0/1, 2/1/0, 3/0/0.
  struct Case {
    std::uint64_t limit;
    std::set<std::string> dirs;
  };
  const Case cases[] = {
      {400, {"2", "2/0", "2/1", "3", "3/0"}},
      {300, {"2", "2/0", "2/1", "3", "3/0"}},  // 2/0 still holds 2/0/1
      {200, {"2", "2/1", "3", "3/0"}},
      {100, {"3", "3/0"}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    TestLayer layer;
    const std::vector<TileKey> tiles = {{2, 0, 0}, {2, 0, 1}, {2, 1, 0}, {3, 0, 0}};
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      const TileKey k = tiles[i];
      layer.put_row(k.z, k.x, k.y, 10 + static_cast<std::int64_t>(i), 10 + static_cast<std::int64_t>(i), 100);
      layer.dir().write(fs::relative(layer->tile_path(k), layer.dir().path()).string(), std::string(100, 't'));
    }
    asio::io_context io;
    ASSERT_TRUE(run_sync(io, layer->evict_lru_to_limit(c.limit)).has_value());
    EXPECT_EQ(dirs_below(layer.dir().path()), c.dirs);
  }
}

TEST(EvictionPassTest, AStoreIntoAColumnThatEvictionEmptiesMeanwhileMakesItAgain) {
  // The store of 5/1/2 is held right before it writes its file, while the
  // pass evicts 5/1/1, the last tile of the column, and with it the
  // column's and the zoom's directories; then the store goes on.
  auto files = std::make_shared<test::FaultyTileFiles>();
  TestLayer layer(30 * 86400, files);
  asio::io_context io;
  ASSERT_TRUE(run_sync(io, layer->store_tile({5, 1, 1}, std::make_shared<const std::string>("first"))).has_value());

  files->hold(test::FaultyTileFiles::Op::Write);
  Result<void> stored = fail("not run");
  asio::io_context store_io;
  std::thread storing([&] {
    stored = run_sync(store_io, layer->store_tile({5, 1, 2}, std::make_shared<const std::string>("second")));
  });
  ASSERT_TRUE(files->wait_until_held(std::chrono::seconds(10)));
  auto pass = run_sync(io, layer->evict_lru_to_limit(0));
  ASSERT_TRUE(pass.has_value()) << pass.error().message;
  EXPECT_EQ(pass->evicted_tiles, 1u);
  EXPECT_FALSE(fs::exists(layer.dir().path() / "5"));
  files->release();
  storing.join();

  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(test::read_file(layer->tile_path({5, 1, 2})), "second");
  ASSERT_TRUE(layer.meta(5, 1, 2).has_value());
  EXPECT_EQ(layer.meta(5, 1, 2)->file_size, 6);
  EXPECT_EQ(dirs_below(layer.dir().path()), (std::set<std::string>{"5", "5/1"}));
}

TEST(EvictionPassTest, FreedMegabytesRoundDown) {
  struct Case {
    std::int64_t size;
    std::uint64_t freed_mb;
  };
  for (const Case c : {Case{1'048'575, 0}, Case{1'048'576, 1}, Case{3 * 1'048'576 - 1, 2}}) {
    SCOPED_TRACE(c.size);
    TestLayer layer;
    add_tile(layer, 0, 1, c.size);
    asio::io_context io;
    LogCapture log;
    ASSERT_TRUE(run_sync(io, layer->evict_lru_to_limit(0)).has_value());
    EXPECT_EQ(log.untimed_lines(), std::vector<std::string>{evicted_line(1, c.freed_mb)});
  }
}

TEST(EvictionPassTest, FailedBatchEndsThePassAtOnceWithoutItsSummary) {
  // 600 rows over a limit of 0: the first batch (x 0..499) goes through;
  // the second (x 500..599) meets a row that refuses to go.
  TestLayer layer;
  add_rows(layer, 600, 100);
  for (std::uint32_t x : {0u, 500u, 501u}) layer.dir().write("2/" + std::to_string(x) + "/0.png", "tile");
  ASSERT_EQ(layer.exec("CREATE TRIGGER refuse BEFORE DELETE ON tiles WHEN old.x = 550 "
                       "BEGIN SELECT RAISE(ABORT, 'delete refused'); END"),
            "");
  asio::io_context io;
  LogCapture log;
  auto pass = run_sync(io, layer->evict_lru_to_limit(0));
  ASSERT_FALSE(pass.has_value());
  EXPECT_EQ(pass.error().message, "delete refused");
  // The first batch stays deleted and logged; the failed batch's rows are
  // all back (one transaction), though its files went first.
  const auto rows = layer.rows();
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front().x, 500u);
  EXPECT_FALSE(fs::exists(layer->tile_path({2, 0, 0})));
  EXPECT_FALSE(fs::exists(layer->tile_path({2, 500, 0})));
  EXPECT_FALSE(fs::exists(layer->tile_path({2, 501, 0})));
  EXPECT_EQ(log.untimed_lines(), std::vector<std::string>{evicted_line(500, 0)});
  // The rolled-back batch changed no size: the next pass knows the 100
  // rows' size without summing them again.
  const auto sums = layer->size_sums_for_test();
  auto next = run_sync(io, layer->evict_lru_to_limit(kMaxU64));
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->recorded_bytes, 100u * 100);
  EXPECT_EQ(layer->size_sums_for_test(), sums);
}

TEST(EvictionPassTest, FailedReadsEndThePassWithNothingDeleted) {
  struct Case {
    const char* name;
    const char* sql;
    std::string message;
  };
  const Case cases[] = {
      {"no table", "DROP TABLE tiles", "no such table: tiles"},
      {"real size", "UPDATE tiles SET file_size = 1.5 WHERE x = 2",
       "column 0 (COALESCE(SUM(file_size), 0)) holds REAL, not INTEGER"},
      {"text access time", "UPDATE tiles SET last_accessed_at = 'soon' WHERE x = 2",
       "column 4 (last_accessed_at) holds TEXT, not INTEGER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLayer layer;
    for (std::uint32_t x = 0; x < 3; ++x) add_tile(layer, x, 10 + x, 100);
    ASSERT_EQ(layer.exec(c.sql), "");
    asio::io_context io;
    LogCapture log;
    auto pass = run_sync(io, layer->evict_lru_to_limit(0));
    ASSERT_FALSE(pass.has_value());
    EXPECT_EQ(pass.error().message, c.message);
    for (std::uint32_t x = 0; x < 3; ++x) EXPECT_TRUE(fs::exists(layer->tile_path({1, x, 0})));
    EXPECT_EQ(log.untimed_lines(), std::vector<std::string>{});
  }
}

// --- The limit and the delay ---------------------------------------------------

TEST(ByteLimitTest, GigabytesOfTwoToTheThirtyTruncatedAndSaturated) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double gb;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {0.5, 536'870'912},
      {1.5, 1'610'612'736},
      {0.001, 1'073'741},
      {10, 10'737'418'240},
      {0, 0},
      {-0.0, 0},
      {-1, 0},
      {-kInf, 0},
      {std::nan(""), 0},
      {1e-12, 0},
      {kInf, kMaxU64},
      {17179869184.0, kMaxU64},  // exactly 2^64 bytes
      {1e300, kMaxU64},
      // The largest double below 2^64 bytes converts exactly.
      {std::ldexp(1.0, 34) - std::ldexp(1.0, -19), 18'446'744'073'709'549'568ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gb);
    EXPECT_EQ(byte_limit_from_gb(c.gb), c.bytes);
  }
}

TEST(EvictionDelayTest, SecondsClampedToTheClock) {
  using std::chrono::seconds;
  using std::chrono::steady_clock;
  EXPECT_EQ(eviction_delay(0), steady_clock::duration::zero());
  EXPECT_EQ(eviction_delay(3600), seconds(3600));
  const auto max = std::chrono::duration_cast<seconds>(steady_clock::duration::max());
  EXPECT_EQ(eviction_delay(kMaxU64), max);
  EXPECT_EQ(eviction_delay(static_cast<std::uint64_t>(max.count()) + 1), max);
  EXPECT_GT(eviction_delay(kMaxU64), seconds(0));
}

// --- The task ------------------------------------------------------------------

std::shared_ptr<Config> zero_limit_config() {
  auto config = std::make_shared<Config>();
  config->max_cache_size_gb = 0;
  return config;
}

// Runs `io` until `done` holds (checked after each handler) or `limit` has
// passed.
template <class Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    io.run_one_for(deadline - now);
  }
  return true;
}

// Runs the task until it waits for its next delay: the cycle before has
// ended, and none of its jobs is in flight on the blocking pool.
bool run_until_waiting(asio::io_context& io, const test::ManualSleeper& sleeper) {
  return run_until(io, [&] { return sleeper.parked() == 1; }, std::chrono::seconds(20));
}

// Lets the task through its next `n` delays, each cycle run to its end.
bool run_cycles(asio::io_context& io, test::ManualSleeper& sleeper, int n) {
  for (int i = 0; i < n; ++i) {
    if (!run_until_waiting(io, sleeper)) return false;
    sleeper.release();
  }
  return run_until_waiting(io, sleeper);
}

// `n` times the delay `d`.
std::vector<std::chrono::steady_clock::duration> delays(std::size_t n,
                                                         std::chrono::steady_clock::duration d) {
  return std::vector<std::chrono::steady_clock::duration>(n, d);
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Two layers, one whose table is gone. The broken layer must not stop the
// other one, whether it comes first or second in the map.
TEST(EvictionTaskTest, FailingLayerIsLoggedAndTheOtherStillEvictedAfterOneFullDelay) {
  for (const bool broken_first : {true, false}) {
    SCOPED_TRACE(broken_first ? "broken layer first" : "broken layer second");
    TestLayer good;
    TestLayer broken;
    for (std::uint32_t x = 0; x < 3; ++x) add_tile(good, x, 10 + x, 100);
    ASSERT_EQ(broken.exec("DROP TABLE tiles"), "");

    // The map's order is arbitrary; try both insertion orders until the
    // broken layer is where we want it.
    const std::string broken_name = "broken";
    std::shared_ptr<LayerMap> layers;
    for (const bool broken_inserted_first : {true, false}) {
      auto candidate = std::make_shared<LayerMap>();
      if (broken_inserted_first) test::add_layer(*candidate, broken_name, broken.layer());
      test::add_layer(*candidate, "good", good.layer());
      if (!broken_inserted_first) test::add_layer(*candidate, broken_name, broken.layer());
      if ((candidate->begin()->first == broken_name) == broken_first) layers = candidate;
    }
    ASSERT_NE(layers, nullptr);

    LogCapture log;
    {
      asio::io_context io;
      test::ManualSleeper sleeper;
      spawn_eviction_task(io.get_executor(), AppState{layers}.evicted_layers(), nullptr, 0, 1, sleeper);

      ASSERT_TRUE(run_until_waiting(io, sleeper));
      EXPECT_EQ(sleeper.requested(), delays(1, std::chrono::seconds(1)));
      EXPECT_EQ(good.rows().size(), 3u) << "evicted before the first delay had passed";
      EXPECT_EQ(log.untimed_lines(), std::vector<std::string>{});

      const std::string error_line = "ERROR gravlin::eviction: Eviction error: no such table: tiles "
                                     "layer=\"" + broken_name + "\"";
      ASSERT_TRUE(run_cycles(io, sleeper, 1));
      EXPECT_TRUE(good.rows().empty());
      // Both happened in the first cycle: the next one is a full delay away.
      EXPECT_EQ(sleeper.requested(), delays(2, std::chrono::seconds(1)));
      const auto lines = log.untimed_lines();
      EXPECT_EQ(count(lines, error_line), 1u);
      EXPECT_EQ(count(lines, evicted_line(3, 0)), 1u);
      EXPECT_EQ(lines.size(), 2u);
    }
  }
}

TEST(EvictionTaskTest, ZeroDelayRunsCyclesBackToBack) {
  TestLayer layer;
  add_rows(layer, 1200, 1);
  auto layers = std::make_shared<LayerMap>();
  test::add_layer(*layers, "only", layer.layer());
  LogCapture log;
  asio::io_context io;
  test::ManualSleeper sleeper;
  spawn_eviction_task(io.get_executor(), AppState{layers}.evicted_layers(), nullptr, 0, 0, sleeper);

  // The first cycle empties the layer, batch after batch; two more find
  // nothing to do.
  ASSERT_TRUE(run_cycles(io, sleeper, 1));
  EXPECT_TRUE(layer.rows().empty());
  ASSERT_TRUE(run_cycles(io, sleeper, 2));
  EXPECT_EQ(sleeper.requested(), delays(4, std::chrono::seconds(0)));
  EXPECT_EQ(log.untimed_lines(), (std::vector<std::string>{evicted_line(500, 0), evicted_line(500, 0),
                                                   evicted_line(200, 0)}));
}

TEST(EvictionTaskTest, CompletedPassesAreCountedInTheMetrics) {
  TestLayer layer;
  add_rows(layer, 1200, 2);
  TestLayer broken;
  ASSERT_EQ(broken.exec("DROP TABLE tiles"), "");
  auto metrics = std::make_shared<Metrics>(std::vector<std::string>{"only", "broken"}, 0);
  auto layers = std::make_shared<LayerMap>();
  test::add_layer(*layers, "only", layer.layer(), metrics->layer("only"));
  test::add_layer(*layers, "broken", broken.layer(), metrics->layer("broken"));
  AppState state{layers, zero_limit_config(), metrics};
  LogCapture log;
  asio::io_context io;
  test::ManualSleeper sleeper;
  spawn_eviction_task(io.get_executor(), state.evicted_layers(), state.metrics, 0, 0, sleeper);

  const test::Labels only = {{"layer", "only"}}, bad = {{"layer", "broken"}};
  // The first pass empties the layer; three more find it within the limit.
  ASSERT_TRUE(run_cycles(io, sleeper, 4));
  const auto e = test::parse_exposition(state.metrics->render());
  EXPECT_EQ(e.value("gravlin_eviction_passes_total", only), 4);
  EXPECT_EQ(e.value("gravlin_evicted_tiles_total", only), 1200);
  EXPECT_EQ(e.value("gravlin_evicted_bytes_total", only), 2400);
  EXPECT_EQ(e.value("gravlin_cache_recorded_bytes", only), 0);
  EXPECT_EQ(e.value("gravlin_cache_limit_bytes", only), 0);
  // A failed pass is no pass: nothing counted, no size known.
  EXPECT_EQ(e.value("gravlin_eviction_passes_total", bad), 0);
  EXPECT_FALSE(e.value("gravlin_cache_recorded_bytes", bad).has_value());
}

TEST(EvictionTaskTest, HugeDelayNeverFires) {
  TestLayer layer;
  add_tile(layer, 0, 1, 100);
  auto layers = std::make_shared<LayerMap>();
  test::add_layer(*layers, "only", layer.layer());
  LogCapture log;
  asio::io_context io;
  // The real timer: a delay that saturates its clock must not wrap around
  // to a time already past. No pass ever starts, so none is left in flight.
  spawn_eviction_task(io.get_executor(), AppState{layers}.evicted_layers(), nullptr, 0, kMaxU64);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(layer.rows().size(), 1u);
  EXPECT_EQ(log.untimed_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace gravlin
