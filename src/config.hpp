// The configuration file: one TOML document mapped onto Config, loaded once at
// start-up and read-only afterwards (safe to read from any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.hpp"

namespace gravlin {

struct LayerConfig {
  // URL template of the primary source, with "{z}", "{x}" and "{y}".
  std::string upstream_url;
  // URL template of the fallback source; absent means none.
  std::optional<std::string> fallback_upstream_url;
  // Credit owed to the tiles' makers, written into exported MBTiles files
  // (`gravlin-cache export`) and, with public_url, into the layer's
  // TileJSON document.
  std::optional<std::string> attribution;
};

// Read and type-checked, but not acted upon by the server.
struct SeedConfig {
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  double min_lat = 0;
  double max_lat = 0;
  double min_lon = 0;
  double max_lon = 0;
  std::uint64_t parallelism = 0;
  std::uint64_t delay_ms = 0;
};

// The highest background_refresh_limit accepted.
inline constexpr std::uint32_t kMaxBackgroundRefreshLimit = 1024;

struct Config {
  // Address to listen on: host or IP address and port.
  std::string bind_addr;
  // Root of the tile cache; each layer has a directory below it.
  std::string cache_dir;
  // Size limit of each layer's cache, in units of 2^30 bytes.
  double max_cache_size_gb = 0;
  // Time-to-live of a cached tile, in days.
  std::uint32_t tile_ttl_days = 0;
  // User-Agent header of every upstream request.
  std::string user_agent;
  // Delay between two eviction cycles, in seconds.
  std::uint64_t eviction_interval_secs = 0;
  // Value of the access-control-allow-origin header sent with every answer,
  // so that web maps on another origin may read tiles (WebGL, crossOrigin);
  // absent means no cross-origin header at all.
  std::optional<std::string> cors_allow_origin;
  // Address of the metrics listener (same forms as bind_addr); absent means
  // no metrics are kept or served.
  std::optional<std::string> metrics_bind_addr;
  // Whether requests that miss on a tile whose fetch is already in flight
  // wait for that fetch and share its outcome instead of fetching it again.
  bool coalesce_misses = false;
  // Seconds for which a source whose fetch failed (no response after every
  // attempt, or a 5xx) is not asked again: fetches from it fail at once and
  // the fallback or the earlier copy answers. Absent: every fetch asks.
  std::optional<std::uint64_t> source_down_secs;
  // Whether every tile answer carries x-cache-status (HIT, MISS, STALE or
  // EXPIRED).
  bool cache_status_header = false;
  // Whether an expired tile is refetched with a conditional request
  // (If-None-Match, If-Modified-Since) when its primary source sent
  // validators with it; a 304 renews the stored copy without downloading it.
  bool conditional_refresh = false;
  // Whether tile answers carry ETag and Last-Modified, and a request whose
  // If-None-Match or If-Modified-Since matches is answered 304.
  bool client_validators = false;
  // Whether an expired tile is answered at once from the cache and refreshed
  // behind the answer (a damaged or missing one is still fetched first).
  bool refresh_in_background = false;
  // The most background refreshes in flight per layer (its sources); one
  // more is dropped and tried on a later request. 1 to
  // kMaxBackgroundRefreshLimit.
  std::uint32_t background_refresh_limit = 16;
  // The address clients reach the server at, such as
  // "https://tiles.example.org": an http or https URL without query or
  // fragment, trailing slashes removed. With it the tile listener also
  // publishes TileJSON (/tiles/<layer>.json) and WMTS capabilities
  // (/wmts/1.0.0/WMTSCapabilities.xml) whose URLs start with it; absent,
  // those paths answer 404 like any other.
  std::optional<std::string> public_url;
  // Layers by name; at least one.
  std::unordered_map<std::string, LayerConfig> layers;
  SeedConfig seed;

  // cache_dir joined with the layer name (an absolute name replaces it;
  // nothing is normalised). Touches nothing on disk.
  std::string layer_cache_dir(std::string_view name) const;
  // layer_cache_dir(name) joined with "meta.db".
  std::string layer_db_path(std::string_view name) const;
};

// Appends `name` to `base` as one more path element: an absolute name
// replaces base; otherwise a "/" is put between them unless base is empty or
// already ends with one.
std::string join_path(std::string_view base, std::string_view name);

// `text` as public_url: an http:// or https:// URL (scheme in any case) with a
// host, without query, fragment, spaces or control characters, its trailing
// slashes removed; nothing when it is not one.
std::optional<std::string> parse_public_url(std::string_view text);

// Reads, parses and validates the file at `path` (taken byte for byte).
Result<Config> load_config(const std::string& path);

// Parses a document already in memory (the part of load_config after reading).
Result<Config> parse_config(std::string_view text);

// The byte limit of max_cache_size_gb:
// max_cache_size_gb * 1024 * 1024 * 1024 in floating point, truncated toward
// zero and saturated: NaN and values <= 0 give 0, values >= 2^64 give
// 2^64 - 1 (so an infinite size never evicts).
std::uint64_t byte_limit_from_gb(double gb);

}  // namespace gravlin
