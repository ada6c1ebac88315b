// Fetching one tile from one URL template, with retries: at most three
// attempts, waiting 2 then 4 seconds after a request failure or a 429.
//
// The fetcher keeps no state between calls and takes no lock; any number of
// fetches may run at once, sharing only the HttpClient.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "bytes.hpp"
#include "config.hpp"
#include "error.hpp"
#include "http_client.hpp"
#include "sleeper.hpp"
#include "tile_key.hpp"

namespace gravlin {

class LayerMetrics;

// The upstream answered 404.
struct NotFound {};

// Tile bytes (zero bytes allowed), Not found, or an Error.
using FetchOutcome = std::variant<TileBytes, NotFound, Error>;

// The waits between attempts: `first` before the second attempt, twice that
// before the third. Tests shorten them or wait through their own Sleeper;
// the server keeps the defaults.
struct Backoff {
  std::chrono::milliseconds first{2000};
  // Who waits; null is steady_sleeper(). REQUIRES: outlives the fetches.
  Sleeper* sleeper = nullptr;
};

// Replaces every "{z}", then every "{x}", then every "{y}" with the decimal
// coordinate. Nothing else is touched or encoded.
std::string expand_url(std::string_view url_template, TileKey key);

// "503 Service Unavailable": the code and its registered reason phrase, or
// "{code} <unknown status code>" for a code without one.
std::string status_text(int code);

// Fetches the tile at the expanded template with up to three attempts.
//   - 2xx: the body as TileBytes; a body that fails to arrive is an Error at
//     once, carrying the client's description.
//   - 404: NotFound at once, nothing logged.
//   - 429 or a request without a response: a WARN on "gravlin::upstream",
//     a back-off wait (`backoff`: 2 s, then 4 s), the next attempt; on the third attempt
//     "Rate limited after 3 attempts: {url}" or the client's error.
//   - any other status: Error "Upstream {status_text} for {url}" at once.
// Never blocks a thread: the network and the back-off waits (the back-off's
// Sleeper, on the coroutine's executor) suspend only the calling coroutine,
// and a cancelled caller stops at whichever wait it is in.
// With `metrics`, each attempt is counted there with its result and time.
// REQUIRES: the client, the viewed texts and `metrics` outlive the returned
// awaitable.
boost::asio::awaitable<FetchOutcome> fetch_upstream(HttpClient& client,
                                                    std::string_view url_template,
                                                    std::string_view user_agent, TileKey key,
                                                    Backoff backoff = {},
                                                    LayerMetrics* metrics = nullptr);

// What a layer's sources gave for one tile.
struct SourcesOutcome {
  // The tile (from the primary or the fallback), NotFound (the primary said
  // 404; the fallback is not asked), or the primary's Error when no source
  // gave the tile.
  FetchOutcome outcome;
  // The tile came from the fallback source.
  bool from_fallback = false;
};

// Asks the layer's primary source (fetch_upstream on `sources.upstream_url`)
// and, when that failed (an Error, not a 404), the fallback source if there
// is one. `on_primary_failure` (when set) hears the primary's error before
// the fallback is asked. The one place where primary and fallback meet: the
// tile handler and the seeder both fetch through it.
// REQUIRES: as for fetch_upstream; `sources` and `on_primary_failure`
// outlive the returned awaitable.
boost::asio::awaitable<SourcesOutcome> fetch_from_sources(
    HttpClient& client, const LayerConfig& sources, std::string_view user_agent, TileKey key,
    Backoff backoff = {}, LayerMetrics* metrics = nullptr,
    const std::function<void(const Error&)>& on_primary_failure = {});

}  // namespace gravlin
