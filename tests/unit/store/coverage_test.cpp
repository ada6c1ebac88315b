// Coverage pictures from a real meta.db: the overlay tile and the merged
// picture decoded with libpng, pixel by pixel against the rows seeded; the
// reads checked to be searches of the primary key.
#include "store/coverage.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/coverage.hpp"
#include "db/db.hpp"
#include "png_decode.hpp"
#include "temp_dir.hpp"

namespace gravlin {
namespace {

using test::decode_png;
using test::DecodedPng;

constexpr std::int64_t kTtl = 30 * 86400;
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kFresh = kNow - 100;
constexpr std::int64_t kExpired = kNow - kTtl - 100;

std::array<std::uint8_t, 4> colour(std::uint8_t index) {
  const Rgba c = kCoveragePalette[index];
  return {c.r, c.g, c.b, c.a};
}

class CoverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_db((dir_.path() / "meta.db").string());
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
  }

  void add(TileKey key, std::int64_t fetched_at) {
    auto ok = db::upsert_tile(db_, key, fetched_at, fetched_at, 100);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  DecodedPng overlay(TileKey tile, unsigned depth) {
    auto png = coverage_tile_png(db_, tile, depth, kTtl, kNow);
    EXPECT_TRUE(png) << png.error().message;
    std::string error;
    auto decoded = decode_png(png ? *png : std::string(), &error);
    EXPECT_TRUE(decoded) << error;
    return decoded ? *decoded : DecodedPng{};
  }

  test::TempDir dir_;
  db::Connection db_;
};

// Map tile z2 (1, 1) at depth 4: cells are the zoom-6 tiles 16..31 x 16..31,
// 16 pixels each. A fresh box, one expired tile, the two sides of the
// time-to-live, and rows that must not show: beside the tile, at other zoom
// levels.
TEST_F(CoverageTest, OverlayTileShowsTheSeededRowsAndNothingElse) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint8_t> expected;  // cell -> palette index
  for (std::uint32_t x = 20; x <= 23; ++x) {
    for (std::uint32_t y = 18; y <= 21; ++y) {
      add({6, x, y}, kFresh);
      expected[{x - 16, y - 16}] = 4;
    }
  }
  add({6, 30, 30}, kExpired);
  expected[{14, 14}] = 8;
  add({6, 16, 31}, kNow - kTtl);  // exactly as old as the time-to-live: expired
  expected[{0, 15}] = 8;
  add({6, 31, 16}, kNow - kTtl + 1);  // one second younger: fresh
  expected[{15, 0}] = 4;
  add({6, 15, 20}, kFresh);  // the map tile to the west
  add({6, 20, 32}, kFresh);  // the map tile to the south
  add({5, 10, 10}, kFresh);  // the zoom above, same place
  add({7, 45, 45}, kFresh);  // the zoom below, same place

  const DecodedPng png = overlay({2, 1, 1}, 4);
  ASSERT_EQ(png.width, 256u);
  ASSERT_EQ(png.height, 256u);
  EXPECT_TRUE(png.colormapped);
  int wrong = 0;
  for (std::uint32_t py = 0; py < 256; ++py) {
    for (std::uint32_t px = 0; px < 256; ++px) {
      const auto it = expected.find({px / 16, py / 16});
      const auto want = colour(it == expected.end() ? 0 : it->second);
      if (png.at(px, py) != want && ++wrong <= 5) {
        ADD_FAILURE() << "pixel " << px << "," << py << " (cell " << px / 16 << "," << py / 16 << ")";
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Below zoom 19 there are no tiles: at z17 a depth of 4 draws zoom-19 cells,
// 4 x 4 of them at 64 pixels; depth 0 is the tile itself.
TEST_F(CoverageTest, CellsStopAtTheHighestZoom) {
  add({19, 4 * 1000 + 3, 4 * 2000}, kFresh);
  add({17, 1000, 2001}, kExpired);
  const DecodedPng deep = overlay({17, 1000, 2000}, 4);
  EXPECT_EQ(deep.at(192, 0), colour(4));
  EXPECT_EQ(deep.at(255, 63), colour(4));
  EXPECT_EQ(deep.at(191, 0), colour(0));
  EXPECT_EQ(deep.at(192, 64), colour(0));

  const DecodedPng itself = overlay({17, 1000, 2001}, 0);
  EXPECT_EQ(itself.at(0, 0), colour(8));
  EXPECT_EQ(itself.at(255, 255), colour(8));
}

// Merged cells: as opaque as the share of their tiles cached, in the colour
// of the larger count; edge cells hold fewer tiles.
TEST_F(CoverageTest, MergedCellsShowTheShareCached) {
  const TileRange range{8, 100, 109, 50, 59};  // 10 x 10 tiles
  CoverageGrid grid(range, 4);                  // 3 x 3 cells, the last ones 2 wide
  ASSERT_EQ(grid.width, 3u);
  ASSERT_EQ(grid.height, 3u);
  EXPECT_EQ(grid.tiles_in(0, 0), 16u);
  EXPECT_EQ(grid.tiles_in(2, 0), 8u);
  EXPECT_EQ(grid.tiles_in(2, 2), 4u);
  // Cell (0, 0): 4 of 16 fresh. Cell (1, 0): 3 fresh, 5 expired of 16.
  // Cell (2, 2): all 4 fresh. Cell (0, 2): 1 of 8 expired. A tie goes fresh.
  for (std::uint32_t i = 0; i < 4; ++i) add({8, 100 + i, 50}, kFresh);
  for (std::uint32_t i = 0; i < 3; ++i) add({8, 104 + i, 50}, kFresh);
  for (std::uint32_t i = 0; i < 4; ++i) add({8, 104 + i, 51}, kExpired);
  add({8, 104, 52}, kExpired);
  for (std::uint32_t x = 108; x <= 109; ++x) add({8, x, 58}, kFresh), add({8, x, 59}, kFresh);
  add({8, 100, 59}, kExpired);
  add({8, 108, 54}, kFresh);
  add({8, 109, 55}, kExpired);
  ASSERT_TRUE(fill_coverage(db_, grid, kTtl, kNow));

  const struct {
    std::uint32_t cx, cy;
    std::uint8_t index;
  } cases[] = {{0, 0, 1}, {1, 0, 6}, {2, 0, 0}, {2, 1, 1}, {2, 2, 4}, {0, 2, 5}, {1, 1, 0}};
  auto png = coverage_png(grid, 1);
  ASSERT_TRUE(png) << png.error().message;
  const auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width, 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cell " << c.cx << "," << c.cy);
    EXPECT_EQ(grid.colour(c.cx, c.cy), c.index);
    EXPECT_EQ(decoded->at(c.cx, c.cy), colour(c.index));
  }
}

TEST(CoverageCellTiles, MergesOnlyAboveTheCap) {
  const struct {
    std::uint64_t columns, rows;
    std::uint32_t cell_tiles;
  } cases[] = {{1, 1, 1}, {4096, 4096, 1}, {4097, 10, 2}, {10, 8192, 2}, {8193, 1, 3}, {1u << 19, 1u << 19, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << " x " << c.rows);
    const TileRange range{19, 0, static_cast<std::uint32_t>(c.columns - 1), 0, static_cast<std::uint32_t>(c.rows - 1)};
    EXPECT_EQ(coverage_cell_tiles(range, kMaxCoverageSide), c.cell_tiles);
  }
}

// Both ways of reading a block find exactly its rows: column by column
// (narrow blocks, the overlay's) and in one pass over the columns (wide
// ones, the cache tool's), rows outside the block's rows or zoom left out.
TEST_F(CoverageTest, BothReadsFindExactlyTheBlocksRows) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> inside;
  for (std::uint32_t i = 0; i < 300; ++i) {
    const std::uint32_t x = (i * 2654435761u) % 4096, y = (i * 40503u) % 4096;
    add({12, x, y}, kFresh);
    if (y >= 1000 && y <= 3000) inside.insert({x, y});
  }
  add({11, 5, 1500}, kFresh);
  add({13, 5, 1500}, kFresh);
  const struct {
    const char* name;
    std::uint32_t max_x;
  } cases[] = {{"column by column", static_cast<std::uint32_t>(db::kCoverageColumnSearches - 1)},
               {"one pass", 4095}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::pair<std::uint32_t, std::uint32_t>> want;
    for (const auto& p : inside) {
      if (p.first <= c.max_x) want.insert(p);
    }
    std::set<std::pair<std::uint32_t, std::uint32_t>> got;
    auto ok = db::read_coverage(db_, {12, 0, c.max_x, 1000, 3000},
                                [&](const db::CoverageRow& r) { got.insert({r.x, r.y}); });
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(got, want);
    EXPECT_FALSE(db_.transaction_open());
  }
}

// The plan of each statement: a search of the primary key on z and x, no
// scan of the table.
TEST_F(CoverageTest, ReadsSearchThePrimaryKey) {
  const struct {
    std::string_view sql;
    std::string_view search;
  } cases[] = {{db::kCoverageColumnSql, "(z=? AND x=? AND y>? AND y<?)"},
               {db::kCoverageColumnsSql, "(z=? AND x>? AND x<?)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto stmt = db_.prepare(std::string("EXPLAIN QUERY PLAN ") + std::string(c.sql));
    ASSERT_TRUE(stmt) << stmt.error().message;
    std::string plan;
    for (;;) {
      auto row = stmt->step();
      ASSERT_TRUE(row) << row.error().message;
      if (!*row) break;
      plan += stmt->column_text(3) + "\n";
    }
    EXPECT_NE(plan.find("SEARCH tiles USING INDEX sqlite_autoindex_tiles_1 "), std::string::npos) << plan;
    EXPECT_NE(plan.find(c.search), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace gravlin
