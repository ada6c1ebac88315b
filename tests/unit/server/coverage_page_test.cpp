// The coverage page's routes on a real meta.db and a stand-in Leaflet
// directory: what each path answers, the overlay decoded, and the page's
// settings safe inside its script element.
#include "server/coverage_page.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "png_decode.hpp"
#include "store/coverage.hpp"
#include "store_support.hpp"
#include "temp_dir.hpp"
#include "util/clock.hpp"

namespace gravlin {
namespace {

namespace http = boost::beast::http;
using test::run_sync;

class CoveragePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_db((dir_.path() / "osm" / "meta.db").string());
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    dir_.write("leaflet/leaflet.js", "/* leaflet */");
    dir_.write("leaflet/leaflet.css", ".leaflet {}");
    dir_.write("leaflet/leaflet.esm.js", "/* not served */");
    CoveragePages::Options options;
    options.layers = {{"osm", (dir_.path() / "osm" / "meta.db").string(), "© makers"},
                      {"</script><b>", (dir_.path() / "none" / "meta.db").string(), std::nullopt},
                      {"leaflet", (dir_.path() / "osm" / "meta.db").string(), std::nullopt}};
    options.tiles_base = "http://{host}:8080";
    options.ttl_secs = 86400;
    options.leaflet_dir = (dir_.path() / "leaflet").string();
    pages_ = std::make_unique<CoveragePages>(io_.get_executor(), std::move(options));
  }

  std::optional<CoveragePages::Response> answer(std::string_view target, http::verb method = http::verb::get) {
    return run_sync(io_, pages_->answer(method, target));
  }

  test::TempDir dir_;
  db::Connection db_;
  boost::asio::io_context io_;
  std::unique_ptr<CoveragePages> pages_;
};

TEST_F(CoveragePageTest, EachPathAnswers) {
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string content_type;
  };
  const Case cases[] = {
      {http::verb::get, "/coverage", 200, "text/html; charset=utf-8"},
      {http::verb::get, "/coverage?layer=osm&depth=2", 200, "text/html; charset=utf-8"},
      {http::verb::get, "/coverage/leaflet/leaflet.js", 200, "text/javascript"},
      {http::verb::get, "/coverage/leaflet/leaflet.css", 200, "text/css"},
      {http::verb::get, "/coverage/leaflet/leaflet.esm.js", 404, ""},     // not one the page uses
      {http::verb::get, "/coverage/leaflet/images/layers.png", 404, ""},  // not installed
      {http::verb::get, "/coverage/leaflet/../../osm/meta.db", 404, ""},
      {http::verb::get, "/coverage/osm/0/0/0.png", 200, "image/png"},
      {http::verb::get, "/coverage/osm/3/7/7.png?depth=8", 200, "image/png"},
      {http::verb::get, "/coverage/osm/19/0/0.png?depth=0", 200, "image/png"},
      {http::verb::get, "/coverage/osm/3/7/7.png?depth=9", 400, "text/plain; charset=utf-8"},
      {http::verb::get, "/coverage/osm/3/7/7.png?depth=-1", 400, "text/plain; charset=utf-8"},
      {http::verb::get, "/coverage/osm/20/0/0.png", 400, "text/plain; charset=utf-8"},
      {http::verb::get, "/coverage/osm/1/2/0.png", 400, "text/plain; charset=utf-8"},
      {http::verb::get, "/coverage/osm/1/0/0", 400, "text/plain; charset=utf-8"},
      {http::verb::get, "/coverage/leaflet/1/0/0.png", 200, "image/png"},  // a layer named so
      {http::verb::get, "/coverage/nope/1/0/0.png", 404, ""},
      {http::verb::get, "/coverage/osm/1/0", 404, ""},
      {http::verb::get, "/coverage/osm/1/0/0/0.png", 404, ""},
      {http::verb::get, "/coverage/", 404, ""},
      {http::verb::post, "/coverage", 405, ""},
      {http::verb::delete_, "/coverage/osm/0/0/0.png", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto res = answer(c.target, c.method);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(std::string((*res)[http::field::content_type]), c.content_type);
    EXPECT_EQ((*res)[http::field::content_length], std::to_string(res->body().size()));
    if (c.status == 405) {
      EXPECT_EQ((*res)[http::field::allow], "GET,HEAD");
    }
    if (c.content_type == "image/png") {
      EXPECT_EQ((*res)[http::field::cache_control], "no-store");
      const auto png = test::decode_png(res->body());
      ASSERT_TRUE(png);
      EXPECT_EQ(png->width, 256u);
      EXPECT_EQ(png->height, 256u);
    }
  }
  // Paths of the metrics page and elsewhere are not the coverage page's.
  for (const std::string target : {"/metrics", "/coveragex", "/", "/tiles/osm/0/0/0.png"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(answer(target));
  }
}

TEST_F(CoveragePageTest, HeadSendsTheLengthOfGetWithoutTheBody) {
  for (const std::string target : {"/coverage", "/coverage/leaflet/leaflet.js", "/coverage/osm/2/1/1.png"}) {
    SCOPED_TRACE(target);
    const auto get = answer(target);
    const auto head = answer(target, http::verb::head);
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->result_int(), 200u);
    EXPECT_EQ((*head)[http::field::content_length], std::to_string(get->body().size()));
    EXPECT_EQ(head->body(), "");
  }
}

// The overlay is the layer's: a fresh row at the tile's own zoom (depth 0)
// fills it, and the depth query moves the cells down.
TEST_F(CoveragePageTest, OverlayShowsTheLayersRowsAtTheAskedDepth) {
  ASSERT_TRUE(db::upsert_tile(db_, {4, 3, 5}, now_secs(), now_secs(), 10));
  const Rgba fresh = kCoveragePalette[4];
  const std::array<std::uint8_t, 4> green{fresh.r, fresh.g, fresh.b, fresh.a};
  const std::array<std::uint8_t, 4> none{0, 0, 0, 0};

  auto whole = test::decode_png(answer("/coverage/osm/4/3/5.png?depth=0")->body());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->at(0, 0), green);
  EXPECT_EQ(whole->at(255, 255), green);
  // From zoom 2, depth 2 reaches zoom 4: the row is cell (3, 1) of tile
  // (0, 1), 64 pixels a side.
  auto above = test::decode_png(answer("/coverage/osm/2/0/1.png?depth=2")->body());
  ASSERT_TRUE(above);
  EXPECT_EQ(above->at(3 * 64 + 32, 64 + 32), green);
  EXPECT_EQ(above->at(0, 0), none);
  // The default depth (4) from zoom 0: zoom-4 cells of 16 pixels.
  auto world = test::decode_png(answer("/coverage/osm/0/0/0.png")->body());
  ASSERT_TRUE(world);
  EXPECT_EQ(world->at(3 * 16 + 8, 5 * 16 + 8), green);
  EXPECT_EQ(world->at(2 * 16 + 8, 5 * 16 + 8), none);
}

// A layer whose database cannot be opened: 500 with the database's message,
// and the next request tries again.
TEST_F(CoveragePageTest, AnUnreadableDatabaseIsAnError) {
  const std::string target = "/coverage/%3C%2Fscript%3E%3Cb%3E/0/0/0.png";
  auto res = answer(target);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500u);
  EXPECT_FALSE(res->body().empty());
  auto opened = db::open_db((dir_.path() / "none" / "meta.db").string());
  ASSERT_TRUE(opened);
  EXPECT_EQ(answer(target)->result_int(), 200u);
}

// Overlay tiles asked for all at once (as a browser does) all come back,
// however few may be drawn at the same time.
TEST_F(CoveragePageTest, ManyOverlaysAtOnceAllComeBack) {
  std::vector<std::string> targets;  // outlive the answers, as a request's target does
  for (int i = 0; i < 3 * static_cast<int>(kCoverageRenders) + 1; ++i) {
    targets.push_back("/coverage/osm/3/" + std::to_string(i % 8) + "/1.png");
  }
  std::vector<std::future<std::optional<CoveragePages::Response>>> pending;
  for (const std::string& target : targets) {
    pending.push_back(boost::asio::co_spawn(io_, pages_->answer(http::verb::get, target), boost::asio::use_future));
  }
  io_.restart();
  io_.run_for(std::chrono::seconds(60));
  for (auto& f : pending) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(f.get()->result_int(), 200u);
  }
}

// The settings the page reads: layers with their attributions, where the
// tiles are; and nothing in them can end the script element early.
TEST_F(CoveragePageTest, PageCarriesItsSettingsSafely) {
  const std::string& page = pages_->page();
  EXPECT_NE(page.find(R"("tiles":"http://{host}:8080")"), std::string::npos);
  EXPECT_NE(page.find(R"({"name":"osm","attribution":"© makers"})"), std::string::npos);
  EXPECT_NE(page.find(R"("name":"\u003c/script>\u003cb>")"), std::string::npos);
  EXPECT_NE(page.find(R"(<script src="coverage/leaflet/leaflet.js"></script>)"), std::string::npos);
  std::size_t closing = 0;
  for (std::size_t at = page.find("</script>"); at != std::string::npos; at = page.find("</script>", at + 1)) {
    ++closing;
  }
  EXPECT_EQ(closing, 3u);  // the settings', Leaflet's and the page's own
}

TEST(CoverageTilesBase, PublicUrlElseTheBindAddress) {
  const struct {
    std::string bind_addr;
    std::optional<std::string> public_url;
    std::string base;
  } cases[] = {
      {"127.0.0.1:8080", std::nullopt, "http://127.0.0.1:8080"},
      {"tiles.local:80", std::nullopt, "http://tiles.local:80"},
      {"[::1]:8080", std::nullopt, "http://[::1]:8080"},
      {"0.0.0.0:8080", std::nullopt, "http://{host}:8080"},
      {"[::]:9000", std::nullopt, "http://{host}:9000"},
      {"0.0.0.0:8080", "https://tiles.example.org", "https://tiles.example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind_addr);
    Config config;
    config.bind_addr = c.bind_addr;
    config.public_url = c.public_url;
    EXPECT_EQ(coverage_tiles_base(config), c.base);
  }
}

}  // namespace
}  // namespace gravlin
