// The shared state of the server and the per-layer tile store: tile files on
// disk (one per tile, <layer_dir>/<z>/<x>/<y>.png) and one metadata database
// per layer.
//
// AppState and LayerState are built once at start-up and never change; they
// are read from every thread without locking. The one mutable thing behind a
// layer is its database connection, used only under `db_mutex`, which is held
// for exactly one statement and never across a co_await.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bytes.hpp"
#include "config.hpp"
#include "db.hpp"
#include "error.hpp"

namespace gravlin {

class HttpClient;

// Now: whole seconds since the Unix epoch, 0 before it.
std::int64_t now_secs();

class LayerState {
 public:
  LayerState(db::Connection db, std::string layer_dir, LayerConfig config);
  LayerState(const LayerState&) = delete;
  LayerState& operator=(const LayerState&) = delete;

  // Runs f(db::Connection&) under the layer's lock and returns its result.
  // REQUIRES: f runs one statement and does not suspend.
  template <class F>
  auto with_db(F&& f) {
    std::lock_guard lock(db_mutex_);
    return std::forward<F>(f)(db_);
  }

  const std::string& layer_dir() const { return layer_dir_; }
  const LayerConfig& config() const { return config_; }

  // <layer_dir>/<z>/<x>/<y>.png. Touches nothing on disk.
  std::string tile_path(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

  // True when now - meta.fetched_at < ttl_secs.
  static bool is_fresh(const db::TileMeta& meta, std::int64_t ttl_secs);

  // The tile's bytes; nothing when the file does not exist (or cannot be
  // reached); an error when it exists but cannot be read.
  boost::asio::awaitable<Result<std::optional<TileBytes>>> read_tile(std::uint8_t z,
                                                                    std::uint32_t x,
                                                                    std::uint32_t y) const;

  // Writes the file (never visible partly written), then upserts its row.
  boost::asio::awaitable<Result<void>> store_tile(std::uint8_t z, std::uint32_t x,
                                                  std::uint32_t y, TileBytes data);

  // One eviction pass: deletes least recently accessed tiles (at most 500)
  // until the recorded size is at or below byte_limit.
  boost::asio::awaitable<Result<void>> evict_lru_to_limit(std::uint64_t byte_limit);

 private:
  std::mutex db_mutex_;
  db::Connection db_;  // guarded by db_mutex_
  std::string layer_dir_;
  LayerConfig config_;
};

// Hash and equality that let the layer map be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using LayerMap =
    std::unordered_map<std::string, std::shared_ptr<LayerState>, StringHash, std::equal_to<>>;

struct AppState {
  std::shared_ptr<const LayerMap> layers;
  std::shared_ptr<const Config> config;
  std::shared_ptr<HttpClient> client;

  // Creates each layer's directory, opens its database and logs one line per
  // layer. On failure everything built so far is released.
  static Result<AppState> create(std::shared_ptr<const Config> config,
                                 std::shared_ptr<HttpClient> client);

  // The layer named exactly `name`, or null.
  std::shared_ptr<LayerState> find_layer(std::string_view name) const;
};

}  // namespace gravlin
