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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bytes.hpp"
#include "config.hpp"
#include "error.hpp"
#include "upstream/http_client.hpp"
#include "upstream/fetched.hpp"
#include "sleeper.hpp"
#include "geo/tile_key.hpp"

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

// Whether one source answers. With a down time (`source_down_secs`), a
// fetch that ends in failure (no response after every attempt, or a 5xx)
// marks the source down: for that long every fetch from it fails at once.
// When the time is up, one fetch at a time tries the source again while the
// others keep failing at once; a fetch that gets an answer (a tile, a 404,
// any status but 5xx) brings it back, a failed one marks it down anew.
// Without a down time nothing is remembered and every fetch asks.
//
// Thread-safe: a mutex guards the state and is held only to read or change
// it, never across a fetch.
class SourceHealth {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // What a report changed.
  enum class Change : std::uint8_t { None, WentDown, CameBack };

  // A fetch the source was admitted to; it reports how it ended. One dropped
  // without a report (a cancelled fetch) changes nothing but lets the next
  // fetch try again.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    Change report(bool failed);

   private:
    friend class SourceHealth;
    Attempt(SourceHealth* health, bool probe) : health_(health), probe_(probe) {}
    SourceHealth* health_;
    bool probe_;
  };

  // `down_for` zero: never down. `clock` (null: steady_clock::now) tells the
  // time, so tests need not wait.
  explicit SourceHealth(std::chrono::seconds down_for = {}, Clock clock = {});
  SourceHealth(const SourceHealth&) = delete;
  SourceHealth& operator=(const SourceHealth&) = delete;

  // An Attempt when the fetch may ask the source now; none when it is down
  // and must fail at once.
  std::optional<Attempt> admit();
  bool down() const;
  std::chrono::seconds down_for() const { return down_for_; }

 private:
  std::chrono::steady_clock::time_point now() const;

  const std::chrono::seconds down_for_;
  const Clock clock_;
  mutable std::mutex mutex_;
  bool down_ = false;                           // guarded by mutex_
  std::chrono::steady_clock::time_point until_;  // guarded by mutex_
  bool probing_ = false;                        // guarded by mutex_
};

// One source of a layer: its URL template and whether it answers.
struct Source {
  std::string url_template;
  // "primary" or "fallback", for the logs and the metrics.
  std::string_view role;
  // Changes as fetches report; guards itself.
  mutable SourceHealth health;

  Source(std::string url_template, std::string_view role, std::chrono::seconds down_for = {},
         SourceHealth::Clock clock = {})
      : url_template(std::move(url_template)), role(role), health(down_for, std::move(clock)) {}
};

// A layer's sources: the primary and, when configured, the fallback. Built
// once per layer; safe to fetch through from any thread.
struct Sources {
  // The layer's name, for the logs.
  std::string layer;
  Source primary;
  std::unique_ptr<Source> fallback;

  Sources(std::string layer, const LayerConfig& config, std::chrono::seconds down_for = {},
          const SourceHealth::Clock& clock = {});
};

// Asks the layer's primary source (fetch_upstream) and, when that failed
// (an Error, not a 404), the fallback source if there is one. A source that
// is down (see SourceHealth) fails at once with "<role> source is down"
// without being asked; a source going down is logged once as WARN
// "Upstream source down" and its return as INFO "Upstream source back" on
// gravlin::upstream, with fields `layer` and `source`, and with `metrics`
// set in its gauge. `on_primary_failure` (when set) hears the primary's
// error, when it was asked, before the fallback is asked. The one place where
// primary and fallback meet: the tile handler and the seeder both fetch
// through it.
// The answer is Outcome::Miss or Fallback with the tile, NotFound (the
// primary said 404; the fallback is not asked), or Unavailable with the
// primary's error.
// REQUIRES: as for fetch_upstream; `sources` and `on_primary_failure`
// outlive the returned awaitable.
boost::asio::awaitable<Fetched> fetch_from_sources(
    HttpClient& client, const Sources& sources, std::string_view user_agent, TileKey key,
    Backoff backoff = {}, LayerMetrics* metrics = nullptr,
    const std::function<void(const Error&)>& on_primary_failure = {});

}  // namespace gravlin
