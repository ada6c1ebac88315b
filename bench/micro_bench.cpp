// Micro-benchmarks of the pieces on the hot path of a cache hit: parsing the
// tile path, the metadata lookup and touch, the tile file's path, the
// response head (and, for comparison, Beast's serializer writing the same
// head), log lines (written and filtered out) and the access log (off, and
// on writing to /dev/null); and an eviction pass on layers of 10,000 to a
// million rows, after a store of the server's own and after another
// connection's write.
// Run: build-bench/bench/micro_bench
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "server/access_log.hpp"
#include "beast_head.hpp"
#include "store/cache.hpp"
#include "db/db.hpp"
#include "log.hpp"
#include "server/reply.hpp"
#include "server/routes.hpp"
#include "util/clock.hpp"

namespace gravlin {
namespace {

void BM_ParseTileRow(benchmark::State& state) {
  const std::string texts[] = {"12345.png", "+7", "4294967295.png.png", "0"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_tile_row(texts[i++ & 3]));
  }
}
BENCHMARK(BM_ParseTileRow);

void BM_PercentDecode(benchmark::State& state) {
  const std::string segment = "osm%2Dbright";
  for (auto _ : state) benchmark::DoNotOptimize(percent_decode(segment));
}
BENCHMARK(BM_PercentDecode);

// A layer database with `rows` tiles at zoom 12, in a temp dir.
class MetaDb {
 public:
  explicit MetaDb(int rows) {
    char templ[] = "/tmp/gravlin-bench-XXXXXX";
    dir_ = ::mkdtemp(templ);
    db_ = std::move(*db::open_db(dir_ + "/meta.db"));
    (void)db_.execute("BEGIN", {});
    for (int i = 0; i < rows; ++i) {
      (void)db_.execute(db::kUpsertTileSql, {12, i % 4096, i / 4096, 1000, 1000, 12000});
    }
    (void)db_.execute("COMMIT", {});
  }
  ~MetaDb() {
    db_ = db::Connection();
    std::filesystem::remove_all(dir_);
  }
  db::Connection& db() { return db_; }

 private:
  std::string dir_;
  db::Connection db_;
};

// Runs `op(db, key)` on random tiles of a 20,000-row layer database.
template <class Op>
void random_tiles(benchmark::State& state, Op op) {
  MetaDb m(20000);
  std::mt19937 rng(1);
  for (auto _ : state) {
    const auto i = rng() % 20000;
    benchmark::DoNotOptimize(op(m.db(), TileKey{12, i % 4096, i / 4096}));
  }
}

void BM_GetTileMeta(benchmark::State& state) { random_tiles(state, db::get_tile_meta); }
BENCHMARK(BM_GetTileMeta);

// The same lookups inside one read transaction: what each lookup pays for
// beginning and ending its own (the write-ahead log's read lock).
void BM_GetTileMetaInOneTransaction(benchmark::State& state) {
  MetaDb m(20000);
  (void)m.db().execute("BEGIN", {});
  (void)db::get_tile_meta(m.db(), TileKey{12, 0, 0});  // the read starts here
  std::mt19937 rng(1);
  for (auto _ : state) {
    const auto i = rng() % 20000;
    benchmark::DoNotOptimize(db::get_tile_meta(m.db(), TileKey{12, i % 4096, i / 4096}));
  }
  (void)m.db().execute("COMMIT", {});
}
BENCHMARK(BM_GetTileMetaInOneTransaction);

void BM_TilePath(benchmark::State& state) {
  const TileStore layer(db::Connection{}, "/var/cache/gravlin/osm", 86400);
  std::uint32_t i = 0;
  for (auto _ : state) {
    ++i;
    benchmark::DoNotOptimize(layer.tile_path({15, 17000 + (i & 1023), 11000 + (i >> 10 & 1023)}));
  }
}
BENCHMARK(BM_TilePath);

// A tile answer as the server sends it from memory.
Reply tile_reply() {
  return Reply::tile_of(std::make_shared<const std::string>(14873, 'p'), Outcome::Hit);
}

constexpr std::string_view kDate = "Wed, 16 Dec 2026 08:00:00 GMT";

void BM_SerializeHead(benchmark::State& state) {
  const Reply reply = tile_reply();
  const std::optional<std::string> origin;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reply_head(reply, 11, true, origin, false, kDate));
  }
}
BENCHMARK(BM_SerializeHead);

// The same bytes built as Beast's field list and written by its serializer,
// as the server wrote them before.
void BM_SerializeHeadWithBeastSerializer(benchmark::State& state) {
  const Reply reply = tile_reply();
  const std::optional<std::string> origin;
  for (auto _ : state) {
    benchmark::DoNotOptimize(test::beast_reply_head(reply, 11, true, origin, false, kDate));
  }
}
BENCHMARK(BM_SerializeHeadWithBeastSerializer);

void BM_TouchAccessed(benchmark::State& state) {
  random_tiles(
      state, [](db::Connection& c, TileKey key) { return db::touch_accessed(c, key, now_secs()); });
}
BENCHMARK(BM_TouchAccessed);

void BM_LogFormatLine(benchmark::State& state) {
  const log::Field fields[] = {log::text("layer", "osm"), log::num("z", std::uint8_t{12}),
                               log::num("x", std::uint32_t{2048}),
                               log::num("y", std::uint32_t{1361})};
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        log::format_line(now, log::Level::Debug, log::kRoutes, "cache hit", fields, false));
  }
}
BENCHMARK(BM_LogFormatLine);

void BM_LogFilteredOut(benchmark::State& state) {
  log::install(log::Options{});
  for (auto _ : state) {
    log::debug(log::kRoutes, "cache hit",
               {log::text("layer", "osm"), log::num("z", std::uint8_t{12})});
  }
}
BENCHMARK(BM_LogFilteredOut);

// What each request pays with the access log off (the default filter): the
// session's one filter test.
void BM_AccessLogOff(benchmark::State& state) {
  log::install(log::Options{});
  for (auto _ : state) benchmark::DoNotOptimize(access_log::enabled());
}
BENCHMARK(BM_AccessLogOff);

// With it on: the test, two clock reads and one line written to /dev/null.
void BM_AccessLogOn(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::install(log::Options{.filter = *log::Filter::parse("gravlin=info,access=info"),
                            .color = false,
                            .fd = fd});
  for (auto _ : state) {
    if (!access_log::enabled()) continue;
    const auto started = std::chrono::steady_clock::now();
    access_log::write("GET", "/tiles/osm/12/2048/1361.png", 200, 12345, Outcome::Hit,
                      std::chrono::steady_clock::now() - started, false,
                      {"192.0.2.7", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"});
  }
  log::install(log::Options{});
  ::close(fd);
}
BENCHMARK(BM_AccessLogOn);

// A layer on a database of `rows` tiles of 12,000 bytes each (rows alone:
// eviction goes by the recorded sizes), in a temp dir.
class BenchLayer {
 public:
  explicit BenchLayer(std::int64_t rows) {
    char templ[] = "/tmp/gravlin-bench-XXXXXX";
    dir_ = ::mkdtemp(templ);
    auto db = std::move(*db::open_db(dir_ + "/meta.db"));
    (void)db.execute("BEGIN", {});
    for (std::int64_t i = 0; i < rows; ++i) {
      (void)db.execute(db::kUpsertTileSql, {12, i % 4096, i / 4096, 1000, 1000 + i, 12000});
    }
    (void)db.execute("COMMIT", {});
    layer_ = std::make_unique<TileStore>(std::move(db), dir_, 30 * 86400);
  }
  ~BenchLayer() {
    layer_.reset();
    std::filesystem::remove_all(dir_);
  }
  TileStore& layer() { return *layer_; }
  std::string db_path() const { return dir_ + "/meta.db"; }

 private:
  std::string dir_;
  std::unique_ptr<TileStore> layer_;
};

// Runs `aw` on `io` until it and everything it started are done.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, T value) { out.emplace(std::move(value)); });
  io.restart();
  io.run();
  return std::move(*out);
}

// One eviction pass over a layer of range(0) rows, each one tile over the
// limit: before each, a tile is stored by the layer itself (`own`) or a row
// written by another connection (as gravlin-cache or sqlite3 would). The
// pass reads the layer's size, lists a batch and evicts one tile.
void eviction_pass(benchmark::State& state, bool own) {
  log::install(log::Options{.filter = *log::Filter::parse("gravlin=warn")});
  const std::int64_t rows = state.range(0);
  BenchLayer bench(rows);
  auto other = std::move(*db::open_existing_db(bench.db_path()));
  boost::asio::io_context io;
  const auto limit = static_cast<std::uint64_t>(rows) * 12000;
  (void)run(io, bench.layer().evict_lru_to_limit(limit));  // the first pass sums the rows
  std::uint32_t x = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const TileKey key{13, x++, 0};
    if (own) {
      (void)run(io, bench.layer().store_tile(key, std::make_shared<const std::string>(12000, 't')));
    } else {
      (void)db::upsert_tile(other, key, 2'000'000, 2'000'000, 12000);
    }
    state.ResumeTiming();
    auto pass = run(io, bench.layer().evict_lru_to_limit(limit));
    if (!pass || pass->evicted_tiles != 1) state.SkipWithError("the pass did not evict one tile");
  }
}

// The pass runs on the pool for blocking work: wall time is what counts,
// and a fixed count of passes keeps the run bounded.
// Layers of ten thousand to a million rows, 200 passes each.
void eviction_cases(benchmark::internal::Benchmark* b) {
  b->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_EvictionPassAfterOwnStore(benchmark::State& state) { eviction_pass(state, true); }
BENCHMARK(BM_EvictionPassAfterOwnStore)->Apply(eviction_cases);

void BM_EvictionPassAfterAnotherWriter(benchmark::State& state) { eviction_pass(state, false); }
BENCHMARK(BM_EvictionPassAfterAnotherWriter)->Apply(eviction_cases);

}  // namespace
}  // namespace gravlin

BENCHMARK_MAIN();
