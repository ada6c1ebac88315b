// The tile handler's decision table, driven through the router with a fake
// upstream client and a real layer store in a temp dir: what each mix of
// cached row, file on disk and source answers gives the client, and what it
// leaves in the cache.
#include "server/routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exposition.hpp"
#include "faulty_tile_files.hpp"
#include "manual_sleeper.hpp"
#include "store_support.hpp"

namespace gravlin {
namespace {

namespace http = boost::beast::http;
using test::FaultyTileFiles;
using test::LogCapture;
using test::run_sync;
using test::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kDay = 86400;
constexpr std::uint32_t kTtlDays = 30;
constexpr TileKey kKey{3, 2, 1};
constexpr std::string_view kTarget = "/tiles/osm/3/2/1.png";
constexpr std::string_view kPrimaryUrl = "http://primary.test/3/2/1.png";
constexpr std::string_view kFallbackUrl = "http://fallback.test/3/2/1.png";

// Answers each URL with what the test scripted for it, and records every
// request. An unscripted URL gets no response, like a refused connection.
class FakeClient final : public HttpClient {
 public:
  void script(std::string_view url, HttpReply reply) { answers_[std::string(url)] = reply; }
  // From now on every request waits, like one to a slow source, until
  // answer_held(); held() counts those waiting.
  void hold() { holding_ = true; }
  std::size_t held() const { return sleeper_.parked(); }
  void answer_held() {
    holding_ = false;
    sleeper_.release();
  }
  std::vector<std::string> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  // The conditions each request carried, in order (empty for a plain one).
  std::vector<Validators> conditions() const {
    std::lock_guard lock(mutex_);
    return conditions_;
  }

  // Implementations of the HttpClient interface.
  boost::asio::awaitable<HttpReply> get(std::string url, std::string agent) override {
    return get_if_changed(std::move(url), std::move(agent), {});
  }
  boost::asio::awaitable<HttpReply> get_if_changed(std::string url, std::string,
                                                   Validators have) override {
    if (holding_) co_await sleeper_.sleep_for(std::chrono::seconds(1));
    std::lock_guard lock(mutex_);
    requested_.push_back(url);
    conditions_.push_back(std::move(have));
    const auto it = answers_.find(url);
    if (it != answers_.end()) co_return it->second;
    co_return HttpReply{std::nullopt, nullptr, Error{"Connection refused", {}}};
  }

 private:
  std::map<std::string, HttpReply> answers_;
  bool holding_ = false;
  test::ManualSleeper sleeper_;  // holds the requests
  mutable std::mutex mutex_;
  std::vector<std::string> requested_;  // guarded by mutex_
  std::vector<Validators> conditions_;  // guarded by mutex_
};

enum class Source { Tile, NotFound, Fails, None };

// The bytes a tile reply sends, from its buffer or its open file; "" for
// any other reply.
std::string body_of(const Reply& reply) {
  if (reply.kind != Reply::Kind::Tile) return "";
  if (!reply.file) return *reply.tile;
  std::string out(reply.file->size, '\0');
  const ssize_t n = ::pread(reply.file->fd.get(), out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

HttpReply answer_of(Source s, std::string body) {
  switch (s) {
    case Source::Tile: return {200, std::make_shared<const std::string>(std::move(body)), {}};
    case Source::NotFound: return {404, nullptr, {}};
    default: return {502, nullptr, {}};
  }
}

// A router over one layer "osm" (with a fallback source if asked) whose
// files go through a FaultyTileFiles and whose sources are a FakeClient.
class Harness {
 public:
  // `configure` sets further keys of the configuration.
  explicit Harness(bool fallback = false, bool coalesce = false,
                   std::chrono::seconds source_down_for = {},
                   const std::function<void(Config&)>& configure = {}) {
    auto config = std::make_shared<Config>();
    if (configure) configure(*config);
    config->coalesce_misses = coalesce;
    config->cache_dir = dir_.str();
    config->tile_ttl_days = kTtlDays;
    config->user_agent = "gravlin-test";
    auto conn = db::open_db((dir_.path() / "meta.db").string());
    if (!conn) throw std::runtime_error(conn.error().message);
    std::optional<std::string> fallback_url;
    if (fallback) fallback_url = "http://fallback.test/{z}/{x}/{y}.png";
    layer_ = std::make_shared<TileStore>(std::move(*conn), dir_.str(), kTtlDays * kDay, files_);
    auto metrics = std::make_shared<Metrics>(std::vector<std::string>{"osm"}, 0);
    Layer::Options options{source_down_for, metrics->layer("osm"), coalesce,
                           [this] { return now_; },
                           {client_, config->user_agent, Backoff{std::chrono::milliseconds(0)}}};
    options.conditional_refresh = config->conditional_refresh;
    options.keep_validators = config->client_validators;
    options.background_refreshes =
        config->refresh_in_background ? config->background_refresh_limit : 0u;
    auto layers = std::make_shared<LayerMap>();
    layers->emplace("osm", std::make_shared<const Layer>(
                               "osm", layer_, LayerConfig{"http://primary.test/{z}/{x}/{y}.png", fallback_url},
                               std::move(options)));
    state_ = AppState{layers, config, metrics};
  }

  // Moves the clock of the sources' down times.
  void advance(std::chrono::seconds by) { now_ += by; }

  Reply get(std::string_view target = kTarget, http::verb method = http::verb::get,
            Conditions conditions = {}) {
    const Router router(state_);
    return run_sync(io_, router.handle(method, target, conditions));
  }

  // A GET of `target`, run until it is answered; whatever it started behind
  // the answer may still be under way.
  Reply get_now(std::string_view target = kTarget) {
    const Router router(state_);
    auto pending = boost::asio::co_spawn(io_, router.handle(http::verb::get, target),
                                         boost::asio::use_future);
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           !io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_until(deadline);
    }
    if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      throw std::runtime_error("request did not finish in time");
    }
    return pending.get();
  }
  // Runs until no refresh is under way behind an answer (at most a minute);
  // whether none is.
  bool settle() {
    const RefreshSlots& slots = *state_.find_layer("osm")->refreshes;
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (slots.in_flight() > 0 && !io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_until(deadline);
    }
    return slots.in_flight() == 0;
  }
  const RefreshSlots& refreshes() const { return *state_.find_layer("osm")->refreshes; }

  // `n` GETs of kTarget at once, on one thread; their replies in order. The
  // source's answers are held until every request is under way: each has
  // asked the source or, with coalescing, joined the one fetch that did.
  std::vector<Reply> get_all(std::size_t n) {
    const Router router(state_);
    const MissCoalescer* coalescer = state_.find_layer("osm")->coalescer.get();
    auto all_under_way = [&] {
      return coalescer ? client_->held() == 1 && coalescer->waiting(kKey) == n - 1
                       : client_->held() == n;
    };
    client_->hold();
    std::vector<std::future<Reply>> pending;
    for (std::size_t i = 0; i < n; ++i) {
      pending.push_back(boost::asio::co_spawn(io_, router.handle(http::verb::get, kTarget),
                                              boost::asio::use_future));
    }
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!all_under_way() && !io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_until(deadline);
    }
    client_->answer_held();
    io_.run_until(deadline);
    std::vector<Reply> replies;
    for (auto& f : pending) {
      if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::runtime_error("requests did not finish in time");
      }
      replies.push_back(f.get());
    }
    return replies;
  }

  // The metrics page as it is now.
  test::Exposition page() const { return test::parse_exposition(state_.metrics->render()); }
  // A counter of layer "osm" with one more label.
  double counter(std::string_view name, std::string label = {}, std::string value = {}) const {
    test::Labels labels{{"layer", "osm"}};
    if (!label.empty()) labels.emplace(std::move(label), std::move(value));
    return page().value(name, labels).value_or(-1);
  }
  // The sum of a counter of layer "osm" over every value of `label`.
  double total(std::string_view name) const {
    double sum = 0;
    for (const auto& s : page().samples) {
      if (s.name == name && s.labels.at("layer") == "osm") sum += s.value;
    }
    return sum;
  }

  void put_row(std::int64_t fetched_at, std::int64_t accessed_at, std::int64_t size,
               TileKey key = kKey) {
    auto r = layer_->with_db_for_test(
        [&](db::Connection& c) { return db::upsert_tile(c, key, fetched_at, accessed_at, size); });
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  // Writes the access times that hits have recorded so far.
  void flush() { ASSERT_TRUE(run_sync(io_, layer_->flush_access_times()).has_value()); }

  std::optional<db::TileMeta> row(TileKey key = kKey) {
    auto r = layer_->with_db_for_test([&](db::Connection& c) { return db::get_tile_meta(c, key); });
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::nullopt);
  }
  std::filesystem::path file(TileKey key = kKey) const { return layer_->tile_path(key); }
  void write_file(std::string_view content, TileKey key = kKey) {
    dir_.write(fmt::format("{}/{}/{}.png", key.z, key.x, key.y), content);
  }

  FaultyTileFiles& files() { return *files_; }
  FakeClient& client() { return *client_; }
  TileStore& layer() { return *layer_; }

 private:
  TempDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<FaultyTileFiles> files_ = std::make_shared<FaultyTileFiles>();
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::shared_ptr<TileStore> layer_;
  std::chrono::steady_clock::time_point now_{};
  AppState state_;
};

class TileHandlerTest : public ::testing::Test {
 protected:
  LogCapture log_;
  Harness h_;
};

enum class RowState { Absent, Fresh, Stale };
// What the row looks like after the answer.
enum class RowAfter { Absent, Unchanged, Touched, Stored };

struct Case {
  const char* name;
  RowState row;
  bool old_file;  // a file "old" on disk before the request
  Source primary;
  Source fallback;  // Source::None: no fallback configured
  unsigned status;
  const char* body;        // the answer's bytes, "" for an empty reply
  const char* file_after;  // the tile file afterwards, nullptr when absent
  RowAfter row_after;
  std::size_t upstream_requests;
  Outcome outcome;  // as the reply tells it and the metrics count it
  const char* cache_status;  // x-cache-status, "" for none
};

TEST_F(TileHandlerTest, DecisionTable) {
  using enum Source;
  using enum RowAfter;
  constexpr RowState Fresh = RowState::Fresh, Stale = RowState::Stale;
  const Case cases[] = {
      {"fresh copy is a hit", Fresh, true, Tile, None, 200, "old", "old", Touched, 0,
       Outcome::Hit, "HIT"},
      // Damaged: the row stood for no copy, so nothing is refreshed.
      {"fresh row without file fetches", Fresh, false, Tile, None, 200, "new", "new", Stored, 1,
       Outcome::Miss, "MISS"},
      {"missing tile is fetched and stored", RowState::Absent, false, Tile, None, 200, "new", "new",
       Stored, 1, Outcome::Miss, "MISS"},
      {"expired copy is refreshed", Stale, true, Tile, None, 200, "new", "new", Stored, 1,
       Outcome::Miss, "EXPIRED"},
      {"not at source", RowState::Absent, false, NotFound, None, 404, "", nullptr, Absent, 1,
       Outcome::NotFound, ""},
      {"not at source, earlier copy kept", Stale, true, NotFound, None, 200, "old", "old",
       Unchanged, 1, Outcome::Stale, "STALE"},
      {"not at source, earlier copy gone", Stale, false, NotFound, None, 404, "", nullptr,
       Unchanged, 1, Outcome::NotFound, ""},
      {"source down, nothing cached", RowState::Absent, false, Fails, None, 503, "", nullptr,
       Absent, 1, Outcome::Unavailable, ""},
      {"source down, stale copy served", Stale, true, Fails, None, 200, "old", "old", Unchanged, 1,
       Outcome::Stale, "STALE"},
      {"source down, fallback answers", RowState::Absent, false, Fails, Tile, 200, "fallback",
       "fallback", Stored, 2, Outcome::Fallback, "MISS"},
      {"fallback refreshes a stale copy", Stale, true, Fails, Tile, 200, "fallback", "fallback",
       Stored, 2, Outcome::Fallback, "EXPIRED"},
      {"both down, stale copy served", Stale, true, Fails, Fails, 200, "old", "old", Unchanged, 2,
       Outcome::Stale, "STALE"},
      {"both down, nothing cached", RowState::Absent, false, Fails, Fails, 503, "", nullptr, Absent,
       2, Outcome::Unavailable, ""},
      {"fallback 404 is no answer", RowState::Absent, false, Fails, NotFound, 503, "", nullptr,
       Absent, 2, Outcome::Unavailable, ""},
      {"primary 404 skips the fallback", RowState::Absent, false, NotFound, Tile, 404, "", nullptr,
       Absent, 1, Outcome::NotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t(c.fallback != None);  // a fresh store and client per case
    t.client().script(kPrimaryUrl, answer_of(c.primary, "new"));
    if (c.fallback != None) t.client().script(kFallbackUrl, answer_of(c.fallback, "fallback"));
    const std::int64_t now = now_secs();
    const std::int64_t fetched = c.row == Fresh ? now - 10 : now - (kTtlDays + 1) * kDay;
    if (c.row != RowState::Absent) t.put_row(fetched, 1000, 3);
    if (c.old_file) t.write_file("old");

    const Reply reply = t.get();
    t.flush();

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(body_of(reply), c.body);
    EXPECT_EQ(t.client().requested().size(), c.upstream_requests);
    EXPECT_EQ(reply.outcome, c.outcome);
    EXPECT_EQ(cache_status_of(reply), c.cache_status);
    // Counted once, under its outcome, with the bytes sent; every upstream
    // request counted with its result.
    EXPECT_EQ(t.total("gravlin_tile_requests_total"), 1);
    EXPECT_EQ(t.counter("gravlin_tile_requests_total", "outcome", std::string(outcome_label(c.outcome))), 1);
    EXPECT_EQ(t.counter("gravlin_tile_response_bytes_total"), std::string(c.body).size());
    EXPECT_EQ(t.total("gravlin_upstream_fetches_total"), c.upstream_requests);
    EXPECT_EQ(t.counter("gravlin_upstream_fetch_duration_seconds_count"), c.upstream_requests);
    EXPECT_EQ(t.counter("gravlin_upstream_fetches_total", "result", "not_found"),
              (c.primary == NotFound) + (c.primary == Fails && c.fallback == NotFound));
    EXPECT_EQ(t.counter("gravlin_tile_store_failures_total"), 0);
    if (c.file_after) {
      EXPECT_EQ(test::read_file(t.file()), c.file_after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(t.file()));
    }
    const auto after = t.row();
    switch (c.row_after) {
      case Absent: EXPECT_FALSE(after.has_value()); break;
      case Unchanged:
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->fetched_at, fetched);
        EXPECT_EQ(after->last_accessed_at, 1000);
        break;
      case Touched:
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->fetched_at, fetched);
        EXPECT_GE(after->last_accessed_at, now);
        break;
      case Stored:
        ASSERT_TRUE(after.has_value());
        EXPECT_GE(after->fetched_at, now);
        EXPECT_GE(after->last_accessed_at, now);
        EXPECT_EQ(after->file_size, static_cast<std::int64_t>(std::string(c.body).size()));
        break;
    }
  }
}

TEST_F(TileHandlerTest, DatabaseErrorAnswers500WithoutAskingUpstream) {
  ASSERT_TRUE(
      h_.layer()
          .with_db_for_test([](db::Connection& c) { return c.execute_batch("DROP TABLE tiles"); })
          .has_value());
  h_.client().script(kPrimaryUrl, answer_of(Source::Tile, "new"));

  const Reply reply = h_.get();

  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.kind, Reply::Kind::Empty);
  EXPECT_EQ(reply.outcome, Outcome::InternalError);
  EXPECT_EQ(h_.counter("gravlin_tile_requests_total", "outcome", "internal_error"), 1);
  EXPECT_TRUE(h_.client().requested().empty());
  EXPECT_THAT(log_.untimed_lines(),
              Contains(HasSubstr("ERROR gravlin::routes: DB error: no such table: tiles")));
}

TEST_F(TileHandlerTest, FailedStoreStillAnswersTheTile) {
  h_.files().fail(FaultyTileFiles::Op::Write, "No space left on device (os error 28)");
  h_.client().script(kPrimaryUrl, answer_of(Source::Tile, "new"));

  const Reply reply = h_.get();

  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(body_of(reply), "new");
  EXPECT_EQ(reply.outcome, Outcome::Miss);
  EXPECT_FALSE(h_.row().has_value());
  EXPECT_FALSE(std::filesystem::exists(h_.file()));
  EXPECT_EQ(h_.counter("gravlin_tile_store_failures_total"), 1);
}

TEST(KeptCopyTest, OnlyACopyTheLookupFoundIsKeptUntilItsRowIsIn) {
  // A store keeps the file it replaces under a second name until the new
  // row is in, so that a failed row leaves the earlier copy in place. A miss
  // whose lookup found no row has no such file and asks for none; an
  // expired or damaged copy is kept, and comes back when the row fails.
  struct Row {
    const char* name;
    RowState row;
    const char* old_file;  // on disk before the request, nullptr for none
    bool rows_fail;
    int keeps;
    const char* file_after;  // nullptr: no file, and no directory left for it
  };
  constexpr RowState Fresh = RowState::Fresh, Stale = RowState::Stale, Absent = RowState::Absent;
  const Row rows[] = {
      {"missing tile", Absent, nullptr, false, 0, "new"},
      {"missing tile, row fails", Absent, nullptr, true, 0, nullptr},
      {"expired copy", Stale, "old", false, 1, "new"},
      {"expired copy, row fails", Stale, "old", true, 1, "old"},
      {"damaged copy (another size than its row's)", Fresh, "damaged", false, 1, "new"},
      {"damaged copy, row fails", Fresh, "damaged", true, 1, "damaged"},
  };
  for (const bool coalesce : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(fmt::format("{}{}", r.name, coalesce ? ", coalesced" : ""));
      Harness t(false, coalesce);
      t.client().script(kPrimaryUrl, answer_of(Source::Tile, "new"));
      const std::int64_t now = now_secs();
      if (r.row != Absent) t.put_row(r.row == Fresh ? now - 10 : now - (kTtlDays + 1) * kDay, 1000, 3);
      if (r.old_file) t.write_file(r.old_file);
      if (r.rows_fail) {
        ASSERT_TRUE(t.layer()
                        .with_db_for_test([](db::Connection& c) {
                          return c.execute_batch(
                              "CREATE TRIGGER no_insert BEFORE INSERT ON tiles "
                              "BEGIN SELECT RAISE(ABORT, 'rows are locked'); END;"
                              "CREATE TRIGGER no_update BEFORE UPDATE ON tiles "
                              "BEGIN SELECT RAISE(ABORT, 'rows are locked'); END");
                        })
                        .has_value());
      }

      const Reply reply = t.get();

      EXPECT_EQ(reply.status, 200u);
      EXPECT_EQ(body_of(reply), "new");
      EXPECT_EQ(reply.store_failed, r.rows_fail);
      EXPECT_EQ(t.files().keeps(), r.keeps);
      if (r.file_after) {
        EXPECT_EQ(test::read_file(t.file()), r.file_after);
        // No second name is left beside it.
        std::size_t names = 0;
        for (const auto& e : std::filesystem::directory_iterator(t.file().parent_path())) {
          (void)e;
          ++names;
        }
        EXPECT_EQ(names, 1u);
      } else {
        EXPECT_FALSE(std::filesystem::exists(t.file().parent_path()));
      }
    }
  }
}

TEST(LargeMissTest, AStoredLargeMissGoesOutFromItsFile) {
  // A large fetched tile, once stored, is answered from its file and its
  // bytes are let go; whenever the file cannot stand for them, the bytes
  // are answered.
  using Op = FaultyTileFiles::Op;
  struct Row {
    const char* name;
    std::size_t size;
    std::optional<Op> fault;  // armed before the request
    bool from_file;
  };
  const Row rows[] = {
      {"stored, in the page cache", kSendStoredFileFrom, std::nullopt, true},
      {"below the size", kSendStoredFileFrom - 1, std::nullopt, false},
      {"store failed", 1 << 20, Op::Write, false},
      {"page cache says nothing", 1 << 20, Op::Read, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Harness t;
    std::string body(r.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 10));
    t.client().script(kPrimaryUrl, answer_of(Source::Tile, body));
    if (r.fault) t.files().fail(*r.fault, "Input/output error (os error 5)");

    const Reply reply = t.get();

    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.outcome, Outcome::Miss);
    EXPECT_TRUE(body_of(reply) == body);
    EXPECT_EQ(reply.body_size(), body.size());
    EXPECT_EQ(t.counter("gravlin_tile_response_bytes_total"), body.size());
    // Where the system cannot tell what the page cache holds (before Linux
    // 6.5), every answer is the bytes.
    bool resident = false;
    if (auto fd = posix_tile_files()->open(t.file()); fd && *fd) {
      resident = residency_of(*posix_tile_files(), **fd).state == Residency::State::Resident;
    }
    const bool from_file = r.from_file && resident;
    EXPECT_EQ(reply.file.has_value(), from_file);
    EXPECT_EQ(reply.tile == nullptr, from_file);
  }
}

TEST_F(TileHandlerTest, UnreadableFreshCopyIsFetchedAgain) {
  h_.put_row(now_secs(), 1000, 3);
  h_.write_file("old");
  h_.files().fail(FaultyTileFiles::Op::Read, "Input/output error (os error 5)");
  h_.client().script(kPrimaryUrl, answer_of(Source::Tile, "new"));

  const Reply reply = h_.get();

  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(body_of(reply), "new");
  EXPECT_EQ(h_.client().requested().size(), 1u);
  EXPECT_EQ(test::read_file(h_.file()), "new");
}

TEST_F(TileHandlerTest, RequestChecksComeInTheirOrder) {
  struct Row {
    std::string_view target;
    unsigned status;
    std::string_view text;
  };
  const Row rows[] = {
      {"/tiles/%FF/x/1/1", 400, "Invalid URL: Invalid UTF-8 in `layer`"},
      {"/tiles/nope/z/1/1", 400,
       "Invalid URL: Cannot parse value at index 1 with value `z` to a `u8`"},
      {"/tiles/nope/1/-1/1", 400,
       "Invalid URL: Cannot parse value at index 2 with value `-1` to a `u32`"},
      {"/tiles/nope/1/1/y", 404, ""},  // the layer is checked before y
      {"/tiles/osm/1/1/y", 400, ""},
      {"/tiles/osm/20/0/0.png", 400, ""},
      {"/tiles/osm/3/8/0.png", 400, ""},
      {"/tiles/osm/3/0/8.png", 400, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    const Reply reply = h_.get(r.target);
    EXPECT_EQ(reply.status, r.status);
    EXPECT_EQ(reply.text, r.text);
    EXPECT_EQ(reply.outcome, r.status == 400 ? Outcome::BadRequest : Outcome::None);
  }
  EXPECT_TRUE(h_.client().requested().empty());
  // Only the bad paths of the configured layer count, with their text.
  EXPECT_EQ(h_.total("gravlin_tile_requests_total"), 4);
  EXPECT_EQ(h_.counter("gravlin_tile_requests_total", "outcome", "bad_request"), 4);
  EXPECT_EQ(h_.counter("gravlin_tile_response_bytes_total"), 0);
}

TEST_F(TileHandlerTest, HeadIsCountedWithoutBodyBytes) {
  h_.put_row(now_secs(), 1000, 3);
  h_.write_file("old");
  EXPECT_EQ(h_.get(kTarget, http::verb::head).outcome, Outcome::Hit);
  EXPECT_EQ(h_.get(kTarget, http::verb::get).outcome, Outcome::Hit);
  EXPECT_EQ(h_.get("/tiles/osm/x/1/1", http::verb::head).outcome, Outcome::BadRequest);
  EXPECT_EQ(h_.counter("gravlin_tile_requests_total", "outcome", "hit"), 2);
  EXPECT_EQ(h_.counter("gravlin_tile_response_bytes_total"), 3);
  // Other routes are not tile requests.
  EXPECT_EQ(h_.get("/health").outcome, Outcome::None);
  EXPECT_EQ(h_.get(kTarget, http::verb::post).outcome, Outcome::None);
  EXPECT_EQ(h_.total("gravlin_tile_requests_total"), 3);
}

// --- Validators: conditional refreshes and clients' conditional requests ---

const Validators kStored{"\"v1\"", "Sun, 06 Nov 1994 08:49:37 GMT"};

HttpReply reply_of(int status, std::string body = {}, Validators validators = {}) {
  TileBytes bytes;
  if (status == 200) bytes = std::make_shared<const std::string>(std::move(body));
  return {status, std::move(bytes), {}, HttpReply::Cause::Source, std::move(validators)};
}

// The validators kept with the file at `path`, read past any test double.
Validators kept_with(const std::filesystem::path& path) {
  auto fd = posix_tile_files()->open(path.string());
  if (!fd || !*fd) return {};
  return posix_tile_files()->validators(**fd);
}

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Skips the calling test where the file system keeps no user attributes:
// what it checks needs them (the fallback without is tested on its own).
#define SKIP_WITHOUT_USER_ATTRIBUTES(dir)                                               \
  do {                                                                                   \
    const std::string probe = (dir) + "/probe";                                          \
    ASSERT_TRUE(posix_tile_files()->write_atomically(probe, "x").has_value());           \
    if (!posix_tile_files()->set_validators(probe, kStored)) {                           \
      GTEST_SKIP() << "no user extended attributes here";                                \
    }                                                                                    \
  } while (0)

std::function<void(Config&)> keys(bool conditional_refresh, bool client_validators) {
  return [=](Config& c) {
    c.conditional_refresh = conditional_refresh;
    c.client_validators = client_validators;
  };
}

// An expired copy "old" whose primary sent validators: how each answer of
// the primary to its refresh ends, in the answer, the file, the row and the
// metrics.
TEST(ConditionalRefreshTest, SourceAnswersToARefresh) {
  struct Row {
    const char* name;
    bool validators_kept;     // the primary's validators were kept with "old"
    bool attributes_refused;  // the file system keeps no user attributes
    HttpReply answer;
    bool conditional;  // the request carried the kept validators
    unsigned status;
    const char* body;
    Outcome outcome;
    const char* file_after;
    bool rewritten;  // the file was written anew
    bool renewed;    // fetched_at renewed (else unchanged)
    bool not_modified;
    Validators kept_after;
  };
  const Validators v2{"\"v2\"", ""};
  const Row rows[] = {
      {"304 renews the copy", true, false, reply_of(304, "", kStored), true, 200, "old",
       Outcome::Miss, "old", false, true, true, kStored},
      {"200 with new bytes replaces it", true, false, reply_of(200, "new", v2), true, 200, "new",
       Outcome::Miss, "new", true, true, false, v2},
      {"200 with the same bytes stores them again", true, false, reply_of(200, "old", kStored),
       true, 200, "old", Outcome::Miss, "old", true, true, false, kStored},
      {"404 keeps the copy", true, false, reply_of(404), true, 200, "old", Outcome::Stale, "old",
       false, false, false, kStored},
      {"5xx keeps the copy", true, false, reply_of(503), true, 200, "old", Outcome::Stale, "old",
       false, false, false, kStored},
      {"no validators: a plain download", false, false, reply_of(200, "new", v2), false, 200,
       "new", Outcome::Miss, "new", true, true, false, v2},
      {"no validators: an unasked 304 is a failure", false, false, reply_of(304), false, 200,
       "old", Outcome::Stale, "old", false, false, false, {}},
      {"no user attributes: a plain download", true, true, reply_of(200, "new", v2), false, 200,
       "new", Outcome::Miss, "new", true, true, false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Harness t(false, false, {}, keys(true, false));
    SKIP_WITHOUT_USER_ATTRIBUTES(t.file().parent_path().parent_path().parent_path().string());
    t.client().script(kPrimaryUrl, r.answer);
    const std::int64_t now = now_secs();
    const std::int64_t fetched = now - (kTtlDays + 1) * kDay;
    t.put_row(fetched, 1000, 3);
    t.write_file("old");
    if (r.validators_kept) {
      ASSERT_TRUE(posix_tile_files()->set_validators(t.file(), kStored));
    }
    if (r.attributes_refused) t.files().fail(FaultyTileFiles::Op::Validators, "Operation not supported");
    const ino_t before = inode_of(t.file());

    const Reply reply = t.get();

    EXPECT_EQ(reply.status, r.status);
    EXPECT_EQ(body_of(reply), r.body);
    EXPECT_EQ(reply.outcome, r.outcome);
    EXPECT_EQ(reply.not_modified, r.not_modified);
    EXPECT_FALSE(reply.store_failed);
    ASSERT_EQ(t.client().conditions().size(), 1u);
    EXPECT_EQ(t.client().conditions()[0], r.conditional ? kStored : Validators{});
    EXPECT_EQ(test::read_file(t.file()), r.file_after);
    EXPECT_EQ(inode_of(t.file()) != before, r.rewritten);
    EXPECT_EQ(kept_with(t.file()), r.kept_after);
    const auto row = t.row();
    ASSERT_TRUE(row.has_value());
    if (r.renewed) {
      EXPECT_GE(row->fetched_at, now);
      EXPECT_EQ(row->file_size, static_cast<std::int64_t>(std::string_view(r.body).size()));
    } else {
      EXPECT_EQ(row->fetched_at, fetched);
    }
    EXPECT_EQ(t.counter("gravlin_refreshes_not_modified_total"), r.not_modified ? 1 : 0);
    EXPECT_EQ(t.counter("gravlin_refresh_saved_bytes_total"), r.not_modified ? 3 : 0);
    EXPECT_EQ(t.counter("gravlin_upstream_fetches_total", "result", "ok"),
              r.outcome == Outcome::Miss ? 1 : 0);
    // Renewed, the copy is fresh: the next request is a hit.
    if (r.renewed) {
      EXPECT_EQ(t.get().outcome, Outcome::Hit);
    }
  }
}

// A 304 whose copy cannot be read any more (gone since the lookup) is no
// answer: the tile is downloaded whole.
TEST(ConditionalRefreshTest, A304WithoutItsCopyDownloadsTheTile) {
  Harness t(false, false, {}, keys(true, false));
  SKIP_WITHOUT_USER_ATTRIBUTES(t.file().parent_path().parent_path().parent_path().string());
  t.put_row(now_secs() - (kTtlDays + 1) * kDay, 1000, 3);
  t.write_file("old");
  ASSERT_TRUE(posix_tile_files()->set_validators(t.file(), kStored));
  // Reads fail from the start: the lookup of an expired row reads nothing,
  // the 304's copy cannot be read.
  t.files().fail(FaultyTileFiles::Op::Read, "Input/output error (os error 5)");
  t.client().script(kPrimaryUrl, reply_of(304));
  // The plain request's 304 is a failure, and the copy cannot be read.
  EXPECT_EQ(t.get().status, 503u);
  const auto sent = t.client().conditions();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], kStored);
  EXPECT_EQ(sent[1], Validators{});
  EXPECT_EQ(t.counter("gravlin_refreshes_not_modified_total"), 0);
}

// Without the keys nothing changes: no condition goes to the source, no
// validator is kept with a stored tile, and no answer carries one or turns
// into a 304.
TEST(ConditionalRefreshTest, WithoutTheKeysNothingIsConditional) {
  Harness t;
  t.put_row(now_secs() - (kTtlDays + 1) * kDay, 1000, 3);
  t.write_file("old");
  (void)posix_tile_files()->set_validators(t.file(), kStored);
  t.client().script(kPrimaryUrl, reply_of(200, "new", kStored));

  const Reply refreshed = t.get(kTarget, http::verb::get, {"\"v1\"", kStored.last_modified});
  EXPECT_EQ(refreshed.status, 200u);
  EXPECT_EQ(body_of(refreshed), "new");
  EXPECT_TRUE(refreshed.validators.empty());
  ASSERT_EQ(t.client().conditions().size(), 1u);
  EXPECT_TRUE(t.client().conditions()[0].empty());
  EXPECT_TRUE(kept_with(t.file()).empty());

  const Reply hit = t.get(kTarget, http::verb::get, {"\"v1\"", kStored.last_modified});
  EXPECT_EQ(hit.status, 200u);
  EXPECT_EQ(hit.outcome, Outcome::Hit);
  EXPECT_TRUE(hit.validators.empty());
  EXPECT_EQ(t.page().value("gravlin_refreshes_not_modified_total", {{"layer", "osm"}}), std::nullopt);
}

// With client validators, a fresh copy answers a client's conditions by
// RFC 9110: If-None-Match by the weak comparison, and only without it
// If-Modified-Since.
TEST(ClientValidatorsTest, ConditionalRequestsOfClients) {
  Harness t(false, false, {}, keys(false, true));
  SKIP_WITHOUT_USER_ATTRIBUTES(t.file().parent_path().parent_path().parent_path().string());
  t.put_row(now_secs(), 1000, 3);
  t.write_file("old");
  ASSERT_TRUE(posix_tile_files()->set_validators(t.file(), kStored));
  using Field = std::optional<std::string_view>;
  struct Row {
    const char* name;
    http::verb method;
    Field if_none_match, if_modified_since;
    unsigned status;
  };
  const Field none;
  const Row rows[] = {
      {"no conditions", http::verb::get, none, none, 200},
      {"same tag", http::verb::get, "\"v1\"", none, 304},
      {"weak form of the tag", http::verb::get, "W/\"v1\"", none, 304},
      {"in a list", http::verb::get, "\"x\", W/\"y\" ,\"v1\"", none, 304},
      {"another tag", http::verb::get, "\"v2\"", none, 200},
      {"a tag without quotes", http::verb::get, "v1", none, 200},
      {"any tag", http::verb::get, "*", none, 304},
      {"tag differs, date matches", http::verb::get, "\"v2\"", "Sun, 06 Nov 1994 08:49:37 GMT", 200},
      {"the same date", http::verb::get, none, "Sun, 06 Nov 1994 08:49:37 GMT", 304},
      {"a later date", http::verb::get, none, "Mon, 07 Nov 1994 08:49:37 GMT", 304},
      {"the same date as RFC 850", http::verb::get, none, "Sunday, 06-Nov-94 08:49:37 GMT", 304},
      {"a second earlier", http::verb::get, none, "Sun, 06 Nov 1994 08:49:36 GMT", 200},
      {"not a date", http::verb::get, none, "yesterday", 200},
      {"HEAD, same tag", http::verb::head, "\"v1\"", none, 304},
      {"HEAD, another tag", http::verb::head, "\"v2\"", none, 200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Reply reply = t.get(kTarget, r.method, {r.if_none_match, r.if_modified_since});
    EXPECT_EQ(reply.status, r.status);
    EXPECT_EQ(reply.outcome, Outcome::Hit);
    EXPECT_EQ(reply.validators, kStored);
    if (r.status == 304) {
      EXPECT_EQ(reply.kind, Reply::Kind::NotModified);
      EXPECT_EQ(reply.body_size(), 0u);
    } else {
      EXPECT_EQ(body_of(reply), "old");
    }
  }
  EXPECT_TRUE(t.client().requested().empty());
  // Only the GETs answered 200 sent bytes.
  EXPECT_EQ(t.counter("gravlin_tile_response_bytes_total"), 3 * 6);
}

// Where the source sent no validators, the tile's are derived from its file:
// the same while the file is, another once it is written anew; and a fetched
// tile carries the source's.
TEST(ClientValidatorsTest, DerivedAndFetchedValidators) {
  Harness t(false, false, {}, keys(false, true));
  SKIP_WITHOUT_USER_ATTRIBUTES(t.file().parent_path().parent_path().parent_path().string());
  const Validators fetched{"W/\"from-source\"", "Mon, 07 Nov 1994 08:49:37 GMT"};
  t.client().script(kPrimaryUrl, reply_of(200, "new", fetched));
  t.put_row(now_secs(), 1000, 3);
  t.write_file("old");

  const Reply first = t.get();
  ASSERT_EQ(first.status, 200u);
  EXPECT_TRUE(is_entity_tag(first.validators.etag)) << first.validators.etag;
  struct stat st {};
  ASSERT_EQ(::stat(t.file().c_str(), &st), 0);
  EXPECT_EQ(first.validators.last_modified, format_http_date(st.st_mtim.tv_sec));
  EXPECT_EQ(t.get().validators, first.validators);
  EXPECT_EQ(t.get(kTarget, http::verb::get, {first.validators.etag, std::nullopt}).status, 304u);

  // Written anew (same size), the file has another tag.
  ASSERT_TRUE(std::filesystem::remove(t.file()));
  t.write_file("odd");
  const Reply rewritten = t.get();
  EXPECT_EQ(body_of(rewritten), "odd");
  EXPECT_NE(rewritten.validators.etag, first.validators.etag);
  EXPECT_EQ(t.get(kTarget, http::verb::get, {first.validators.etag, std::nullopt}).status, 200u);

  // A fetched tile carries the source's validators, kept for its hits too.
  t.put_row(now_secs() - (kTtlDays + 1) * kDay, 1000, 3);
  const Reply miss = t.get();
  EXPECT_EQ(body_of(miss), "new");
  EXPECT_EQ(miss.validators, fetched);
  EXPECT_EQ(t.get().validators, fetched);
  EXPECT_EQ(t.get(kTarget, http::verb::head, {"\"from-source\"", std::nullopt}).status, 304u);
}

// --- Refreshes behind the answer ---

std::function<void(Config&)> in_background(std::uint32_t limit) {
  return [=](Config& c) {
    c.refresh_in_background = true;
    c.background_refresh_limit = limit;
  };
}

std::string target_of(TileKey key) { return fmt::format("/tiles/osm/{}/{}/{}.png", key.z, key.x, key.y); }
std::string primary_url_of(TileKey key) {
  return fmt::format("http://primary.test/{}/{}/{}.png", key.z, key.x, key.y);
}

// Expired tiles are answered at once with their copies while a slow source
// is asked behind: one refresh per tile, at most the limit in flight, the
// rest dropped until a later request.
TEST(BackgroundRefreshTest, OnePerTileAndAtMostTheLimit) {
  Harness t(false, false, {}, in_background(2));
  const TileKey tiles[] = {{3, 2, 1}, {3, 2, 0}, {3, 1, 1}};
  const std::int64_t expired = now_secs() - (kTtlDays + 1) * kDay;
  for (const TileKey key : tiles) {
    t.put_row(expired, 1000, 3, key);
    t.write_file("old", key);
    t.client().script(primary_url_of(key), answer_of(Source::Tile, "new"));
  }
  t.client().hold();

  for (const TileKey key : {tiles[0], tiles[0], tiles[1], tiles[2]}) {
    SCOPED_TRACE(target_of(key));
    const Reply reply = t.get_now(target_of(key));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(body_of(reply), "old");
    EXPECT_EQ(reply.outcome, Outcome::Stale);
    EXPECT_EQ(cache_status_of(reply), "STALE");
  }
  // The first tile once, the second, and no slot left for the third.
  EXPECT_EQ(t.client().held(), 2u);
  EXPECT_EQ(t.refreshes().in_flight(), 2u);
  EXPECT_EQ(t.refreshes().dropped(), 1u);

  t.client().answer_held();
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(t.client().requested(),
            (std::vector<std::string>{primary_url_of(tiles[0]), primary_url_of(tiles[1])}));
  for (const TileKey key : {tiles[0], tiles[1]}) {
    EXPECT_EQ(test::read_file(t.file(key)), "new");
    EXPECT_GT(t.row(key)->fetched_at, expired);
    EXPECT_EQ(t.get_now(target_of(key)).outcome, Outcome::Hit);
  }
  EXPECT_EQ(test::read_file(t.file(tiles[2])), "old");
  EXPECT_EQ(t.row(tiles[2])->fetched_at, expired);

  // The dropped one is refreshed behind a later request.
  EXPECT_EQ(body_of(t.get_now(target_of(tiles[2]))), "old");
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(test::read_file(t.file(tiles[2])), "new");
  EXPECT_EQ(body_of(t.get_now(target_of(tiles[2]))), "new");
}

// A refresh behind the answer that fails, or that the source answers 404,
// leaves the expired copy, which the next request answers again (and
// refreshes again).
TEST(BackgroundRefreshTest, AFailedRefreshKeepsTheCopy) {
  for (const Source answer : {Source::Fails, Source::NotFound}) {
    SCOPED_TRACE(answer == Source::Fails ? "source fails" : "source says 404");
    Harness t(false, false, {}, in_background(16));
    const std::int64_t expired = now_secs() - (kTtlDays + 1) * kDay;
    t.put_row(expired, 1000, 3);
    t.write_file("old");
    t.client().script(kPrimaryUrl, answer_of(answer, ""));
    for (std::size_t round = 1; round <= 2; ++round) {
      const Reply reply = t.get_now();
      EXPECT_EQ(body_of(reply), "old");
      EXPECT_EQ(reply.outcome, Outcome::Stale);
      ASSERT_TRUE(t.settle());
      EXPECT_EQ(t.client().requested().size(), round);
      EXPECT_EQ(t.row()->fetched_at, expired);
      EXPECT_EQ(test::read_file(t.file()), "old");
    }
  }
}

// Only an expired copy that can be read is answered before its refresh: a
// missing tile, a damaged one and an expired one whose file is gone are
// fetched first, as without the key.
TEST(BackgroundRefreshTest, WhatHasNoCopyIsFetchedFirst) {
  struct Row {
    const char* name;
    RowState row;
    bool file;
  };
  const Row rows[] = {
      {"missing", RowState::Absent, false},
      {"damaged", RowState::Fresh, false},
      {"expired, file gone", RowState::Stale, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Harness t(false, false, {}, in_background(16));
    const std::int64_t now = now_secs();
    if (r.row != RowState::Absent) {
      t.put_row(r.row == RowState::Fresh ? now : now - (kTtlDays + 1) * kDay, 1000, 3);
    }
    if (r.file) t.write_file("old");
    t.client().script(kPrimaryUrl, answer_of(Source::Tile, "new"));
    const Reply reply = t.get_now();
    EXPECT_EQ(body_of(reply), "new");
    EXPECT_EQ(reply.outcome, Outcome::Miss);
    EXPECT_EQ(t.client().requested().size(), 1u);
    EXPECT_EQ(t.refreshes().in_flight(), 0u);
    EXPECT_EQ(test::read_file(t.file()), "new");
  }
}

// Concurrent misses on one tile behind a slow source: with coalescing the
// source is asked once and every request answers from that one outcome as
// it would have from its own (its own earlier copy included); without, each
// request asks.
TEST(CoalescedMissTest, ConcurrentMissesShareOneFetch) {
  constexpr std::size_t kClients = 8;
  struct Row {
    const char* name;
    Source primary;
    bool stale_copy;  // an expired row and file "old" before the requests
    unsigned status;
    const char* body;
    Outcome outcome;
  };
  const Row rows[] = {
      {"tile", Source::Tile, false, 200, "new", Outcome::Miss},
      {"tile replaces a stale copy", Source::Tile, true, 200, "new", Outcome::Miss},
      {"not found", Source::NotFound, false, 404, "", Outcome::NotFound},
      {"not found, earlier copy", Source::NotFound, true, 200, "old", Outcome::Stale},
      {"source down", Source::Fails, false, 503, "", Outcome::Unavailable},
      {"source down, earlier copy", Source::Fails, true, 200, "old", Outcome::Stale},
  };
  for (const Row& r : rows) {
    for (const bool coalesce : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (coalesce ? ", coalesced" : ", not coalesced"));
      LogCapture log;
      Harness t(false, coalesce);
      t.client().script(kPrimaryUrl, answer_of(r.primary, "new"));
      if (r.stale_copy) {
        t.put_row(now_secs() - (kTtlDays + 1) * kDay, 1000, 3);
        t.write_file("old");
      }

      const std::vector<Reply> replies = t.get_all(kClients);

      EXPECT_EQ(t.client().requested().size(), coalesce ? 1u : kClients);
      EXPECT_EQ(t.total("gravlin_upstream_fetches_total"), coalesce ? 1 : kClients);
      for (const Reply& reply : replies) {
        EXPECT_EQ(reply.status, r.status);
        EXPECT_EQ(body_of(reply), r.body);
        EXPECT_EQ(reply.outcome, r.outcome);
      }
      EXPECT_EQ(t.counter("gravlin_tile_requests_total", "outcome",
                          std::string(outcome_label(r.outcome))),
                kClients);
      if (r.primary == Source::Tile) {
        EXPECT_EQ(test::read_file(t.file()), "new");
        ASSERT_TRUE(t.row().has_value());
        EXPECT_EQ(t.row()->file_size, 3);
      }
    }
  }
}

// The table of flights on its own: a joiner gets the leader's outcome, a
// request for another tile fetches on its own, and a fetch that throws
// gives its waiters a failure and leaves no entry behind.
TEST(CoalescedMissTest, FlightTable) {
  namespace asio = boost::asio;
  asio::io_context io;
  MissCoalescer table;
  int fetches = 0;
  auto slow = [&](std::string body, bool fail) -> asio::awaitable<Fetched> {
    ++fetches;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
    if (fail) throw std::runtime_error("fetch broke");
    co_return Fetched{Outcome::Miss, std::make_shared<const std::string>(body)};
  };
  const TileKey a{1, 0, 0}, b{1, 1, 0};
  auto first = asio::co_spawn(io, table.run(a, slow("a", false)), asio::use_future);
  auto joiner = asio::co_spawn(io, table.run(a, slow("never", false)), asio::use_future);
  auto other = asio::co_spawn(io, table.run(b, slow("b", false)), asio::use_future);
  for (int i = 0; i < 1000 && table.waiting(a) == 0; ++i) io.run_one_for(std::chrono::seconds(1));
  EXPECT_EQ(table.waiting(a), 1u);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(*first.get().tile, "a");
  const Fetched joined = joiner.get();
  EXPECT_EQ(joined.outcome, Outcome::Miss);
  EXPECT_EQ(*joined.tile, "a");
  EXPECT_EQ(*other.get().tile, "b");

  io.restart();
  auto broken = asio::co_spawn(io, table.run(a, slow("x", true)), asio::use_future);
  auto waiter = asio::co_spawn(io, table.run(a, slow("y", false)), asio::use_future);
  io.run_for(std::chrono::seconds(10));
  EXPECT_THROW(broken.get(), std::runtime_error);
  EXPECT_EQ(waiter.get().outcome, Outcome::Unavailable);
  EXPECT_EQ(table.waiting(a), 0u);
  // The key is free again: the next miss fetches.
  io.restart();
  auto again = asio::co_spawn(io, table.run(a, slow("c", false)), asio::use_future);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(*again.get().tile, "c");
  EXPECT_EQ(fetches, 4);
}

}  // namespace
}  // namespace gravlin

namespace gravlin {
namespace {

// Tile (3, x, 1): its target, and its URL at either source.
std::string target_of(std::uint32_t x) { return fmt::format("/tiles/osm/3/{}/1.png", x); }
std::string primary_url_of(std::uint32_t x) {
  return fmt::format("http://primary.test/3/{}/1.png", x);
}
std::string fallback_url_of(std::uint32_t x) {
  return fmt::format("http://fallback.test/3/{}/1.png", x);
}
// Five tiles other than kKey's, all of zoom 3, row 1.
constexpr std::uint32_t kOtherColumns[] = {0, 1, 3, 4, 5};

// Which answers of a source, on five different tiles, take it down: no
// response, a body that broke off, a 5xx (five of them), a timeout (the
// first); not a 404, a 429 after every attempt, another 4xx, nor a limit of
// this server's own (the bodies in flight over their budget, a body over the
// size cap).
TEST(SourceDownTest, WhatTakesTheSourceDown) {
  using Cause = HttpReply::Cause;
  struct Case {
    const char* name;
    std::optional<HttpReply> answer;  // none: no response
    bool down;
  };
  const Case cases[] = {
      {"no response", std::nullopt, true},
      {"500", HttpReply{500, nullptr, {}}, true},
      {"503", HttpReply{503, nullptr, {}}, true},
      {"body failed to arrive", HttpReply{200, nullptr, Error{"transfer closed", {}}}, true},
      {"timeout",
       HttpReply{std::nullopt, nullptr, Error{"Operation timed out", {}}, Cause::Timeout}, true},
      {"body timed out", HttpReply{200, nullptr, Error{"Operation timed out", {}}, Cause::Timeout},
       true},
      {"404", HttpReply{404, nullptr, {}}, false},
      {"429", HttpReply{429, nullptr, {}}, false},
      {"403", HttpReply{403, nullptr, {}}, false},
      {"bodies in flight over the budget",
       HttpReply{200, nullptr, Error{"upstream bodies in flight over 268435456 bytes", {}},
                 Cause::Local},
       false},
      {"body over the size cap",
       HttpReply{200, nullptr, Error{"upstream body too large (over 33554432 bytes)", {}},
                 Cause::Local},
       false},
      {"request not sent",
       HttpReply{std::nullopt, nullptr, Error{"invalid HTTP header value for User-Agent", {}},
                 Cause::Local},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Harness t(false, false, std::chrono::seconds(30));
    for (const std::uint32_t x : kOtherColumns) {
      if (c.answer) t.client().script(primary_url_of(x), *c.answer);
      EXPECT_NE(t.get(target_of(x)).outcome, Outcome::Miss);
    }
    const std::size_t asked = t.client().requested().size();
    t.client().script(kPrimaryUrl, answer_of(Source::Tile, "new"));
    const Reply next = t.get();
    // Down: the next request does not ask at all.
    EXPECT_EQ(t.client().requested().size(), c.down ? asked : asked + 1);
    EXPECT_EQ(next.outcome, c.down ? Outcome::Unavailable : Outcome::Miss);
    EXPECT_EQ(t.counter("gravlin_upstream_source_up", "source", "primary"), c.down ? 0 : 1);
  }
}

// One tile the source fails on, asked again and again, leaves the source up:
// the tiles it does serve are fetched and served.
TEST(SourceDownTest, OneFailingTileLeavesTheSourceUp) {
  LogCapture log;
  Harness t(false, false, std::chrono::seconds(30));
  t.client().script(kPrimaryUrl, HttpReply{500, nullptr, {}});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(t.get().outcome, Outcome::Unavailable);
  EXPECT_EQ(t.client().requested().size(), 10u);
  for (std::uint32_t x = 0; x < 8; ++x) {
    if (x == kKey.x) continue;
    SCOPED_TRACE(x);
    t.client().script(primary_url_of(x), answer_of(Source::Tile, "tile"));
    EXPECT_EQ(t.get(target_of(x)).outcome, Outcome::Miss);
  }
  EXPECT_EQ(t.counter("gravlin_upstream_source_up", "source", "primary"), 1);
  for (const auto& line : log.untimed_lines()) EXPECT_THAT(line, Not(HasSubstr("Upstream source")));
}

// A dead primary costs five tiles' attempts once: then the stale copy
// answers at once, the source is asked again (one attempt) once its time is
// up, and its answer brings it back. Each change is logged once and shown in
// the gauge.
TEST(SourceDownTest, ADeadSourceIsAskedAgainOnlyWhenItsTimeIsUp) {
  LogCapture log;
  Harness t(false, false, std::chrono::seconds(30));
  t.put_row(now_secs() - (kTtlDays + 1) * kDay, 1000, 3);
  t.write_file("old");

  // Four tiles fail every attempt; kKey's first failure is the fifth tile.
  for (const std::uint32_t x : {0, 1, 3, 4}) (void)t.get(target_of(x));
  EXPECT_EQ(t.client().requested().size(), 12u);
  const Reply first = t.get();
  EXPECT_EQ(first.outcome, Outcome::Stale);
  EXPECT_EQ(cache_status_of(first), "STALE");
  EXPECT_EQ(t.client().requested().size(), 13u);  // no further attempt
  for (int i = 0; i < 5; ++i) {
    const Reply again = t.get();
    EXPECT_EQ(again.outcome, Outcome::Stale);
    EXPECT_EQ(body_of(again), "old");
  }
  EXPECT_EQ(t.client().requested().size(), 13u);
  EXPECT_EQ(t.counter("gravlin_upstream_source_up", "source", "primary"), 0);

  t.advance(std::chrono::seconds(29));
  (void)t.get();
  EXPECT_EQ(t.client().requested().size(), 13u);
  t.advance(std::chrono::seconds(1));
  (void)t.get();  // the time is up: asked again, once, and still down
  EXPECT_EQ(t.client().requested().size(), 14u);
  (void)t.get();
  EXPECT_EQ(t.client().requested().size(), 14u);

  t.advance(std::chrono::seconds(30));
  t.client().script(kPrimaryUrl, answer_of(Source::Tile, "new"));
  const Reply back = t.get();
  EXPECT_EQ(back.outcome, Outcome::Miss);
  EXPECT_EQ(cache_status_of(back), "EXPIRED");
  EXPECT_EQ(t.counter("gravlin_upstream_source_up", "source", "primary"), 1);

  std::vector<std::string> changes;
  for (const auto& line : log.untimed_lines()) {
    if (line.find("Upstream source") != std::string::npos) changes.push_back(line);
  }
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_THAT(changes[0], HasSubstr("WARN"));
  EXPECT_THAT(changes[0], HasSubstr("Upstream source down"));
  EXPECT_THAT(changes[0], HasSubstr("layer=\"osm\""));
  EXPECT_THAT(changes[0], HasSubstr("source=\"primary\""));
  EXPECT_THAT(changes[1], HasSubstr("INFO"));
  EXPECT_THAT(changes[1], HasSubstr("Upstream source back"));
  EXPECT_THAT(changes[1], HasSubstr("source=\"primary\""));
}

// With the primary down the fallback answers without the primary's
// attempts; without a down time every request asks every attempt, and no
// gauge appears.
TEST(SourceDownTest, TheFallbackAnswersAtOnceWhileThePrimaryIsDown) {
  for (const auto down_for : {std::chrono::seconds(0), std::chrono::seconds(30)}) {
    SCOPED_TRACE(down_for.count());
    LogCapture log;
    Harness t(true, false, down_for);
    for (const std::uint32_t x : kOtherColumns) {
      t.client().script(fallback_url_of(x), answer_of(Source::Tile, "fallback"));
      EXPECT_EQ(t.get(target_of(x)).outcome, Outcome::Fallback);
    }
    // Three attempts at the primary and one at the fallback per tile; with a
    // down time the fifth tile's first failure took the primary down.
    const std::size_t asked = down_for.count() == 0 ? 20u : 18u;
    EXPECT_EQ(t.client().requested().size(), asked);
    t.client().script(kFallbackUrl, answer_of(Source::Tile, "fallback"));
    EXPECT_EQ(t.get().outcome, Outcome::Fallback);
    EXPECT_EQ(t.client().requested().size(), asked + (down_for.count() == 0 ? 4u : 1u));
    EXPECT_EQ(t.counter("gravlin_upstream_source_up", "source", "primary"),
              down_for.count() == 0 ? -1 : 0);
    EXPECT_EQ(t.counter("gravlin_upstream_source_up", "source", "fallback"),
              down_for.count() == 0 ? -1 : 1);
  }
}

}  // namespace
}  // namespace gravlin
