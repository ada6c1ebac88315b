// Helpers for the tile store tests: a layer on a real database in a temp
// dir, raw row access, coroutine driving and log capture.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/app_state.hpp"
#include "store/cache.hpp"
#include "db/db.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "util/clock.hpp"

namespace gravlin::test {

// Runs `aw` on `io` until it and all work it started (blocking jobs
// included) are done, and returns its result.
template <class T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T value) {
    error = e;
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// A layer whose directory and meta.db live in a fresh temp dir, with helpers
// that work on its database directly (each under the layer's lock).
class TestLayer {
 public:
  // Tiles stay fresh for 30 days unless `ttl_secs` says otherwise.
  explicit TestLayer(std::int64_t ttl_secs = 30 * 86400, TileFilesPtr files = posix_tile_files()) {
    auto conn = db::open_db((dir_.path() / "meta.db").string());
    if (!conn) throw std::runtime_error("open_db: " + conn.error().message);
    layer_ = std::make_shared<TileStore>(std::move(*conn), dir_.str(), ttl_secs, std::move(files));
  }

  const TempDir& dir() const { return dir_; }
  const std::shared_ptr<TileStore>& layer() const { return layer_; }
  TileStore* operator->() const { return layer_.get(); }

  // Writes a row directly, bypassing store_tile.
  void put_row(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::int64_t fetched_at,
               std::int64_t last_accessed_at, std::int64_t file_size) {
    auto r = layer_->with_db_for_test([&](db::Connection& c) {
      return c.execute(db::kUpsertTileSql, {z, x, y, fetched_at, last_accessed_at, file_size});
    });
    EXPECT_TRUE(r.has_value()) << r.error().message;
  }

  // Runs raw SQL on the layer's connection; returns SQLite's message or "".
  std::string exec(const std::string& sql) {
    return layer_->with_db_for_test([&](db::Connection& c) {
      char* msg = nullptr;
      std::string out;
      if (sqlite3_exec(c.handle(), sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        out = msg ? msg : "?";
      }
      sqlite3_free(msg);
      return out;
    });
  }

  std::optional<db::TileMeta> meta(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    auto r = layer_->with_db_for_test([&](db::Connection& c) { return db::get_tile_meta(c, {z, x, y}); });
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(std::nullopt);
  }

  // Every row, least recently accessed first.
  std::vector<db::TileMeta> rows() {
    auto r = layer_->with_db_for_test([](db::Connection& c) { return db::list_lru_candidates(c, 1 << 20); });
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(std::vector<db::TileMeta>{});
  }

 private:
  TempDir dir_;
  std::shared_ptr<TileStore> layer_;
};

// Adds `store` to `layers` as the layer `name`, with `metrics` (may be null)
// and a source nobody answers at.
inline void add_layer(LayerMap& layers, const std::string& name, std::shared_ptr<TileStore> store,
                      LayerMetrics* metrics = nullptr) {
  const LayerConfig sources{"http://127.0.0.1:9/{z}/{x}/{y}.png", {}};
  layers.emplace(name, std::make_shared<const Layer>(name, std::move(store), sources,
                                                     Layer::Options{.metrics = metrics}));
}

}  // namespace gravlin::test
