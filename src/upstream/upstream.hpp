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
#include <vector>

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

// Whether one source answers. Without a down time (`source_down_secs`)
// nothing is remembered and every fetch asks. With one, the source is taken
// for down, and for that long every fetch from it fails at once, when
//   - kFailuresToGoDown attempts on as many different tiles failed in a row
//     (no response, a body that broke off, or a 5xx), with no answer between
//     them and all within one down time of the first, as a proxy counts
//     failures within its fail timeout; the same tile failing again counts
//     once, so one tile that the source cannot make never takes it down;
//   - or one attempt ran out of time: a source that accepts connections and
//     then stalls would otherwise hold every request for the whole timeout.
// Failures of this process's own making (a body over a cap, a request that
// cannot be sent; HttpReply::Cause::Local) count neither way.
// When the source goes down, the fetches of it that are still waiting (for
// its answer, or between two attempts) are told at once (until_down), so
// that they fail over too. When the time is up, one fetch at a time tries
// the source again (the probe) while the others keep failing at once; an
// answer (a tile, a 404, any status but 5xx) brings the source back, a
// failed probe marks it down anew.
//
// Thread-safety: a mutex guards the state and is held only to read or change
// it, never across a fetch or a completion.
class SourceHealth {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Failures on different tiles in a row that take a source down. One
  // failing tile, or a few neighbours that a renderer fails on together, is
  // not the source being down; a source that is has failed five different
  // tiles within the first view a client asks for (a map view holds 15 to
  // 40 tiles, asked at once), and the failures that count are quick ones (a
  // 5xx after one attempt, a refused connection at its first), so waiting
  // for five costs a few fast failures; a stall takes the source down at
  // its first timeout instead.
  static constexpr std::size_t kFailuresToGoDown = 5;

  // What a report changed.
  enum class Change : std::uint8_t { None, WentDown, CameBack };
  // How an attempt failed.
  enum class Failure : std::uint8_t {
    Error,    // no response, a broken body, a 5xx
    Timeout,  // the total timeout ran out
  };

  // A fetch the source was admitted to; it reports how its attempts ended.
  // One dropped (a cancelled fetch, or one that stopped because the source
  // went down) lets the next fetch probe when it was the probe.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // The source answered: the count of failures starts over, and a source
    // that is down comes back.
    Change answered();
    // An attempt for `tile` failed. While the source is down only the
    // probe's failure counts: it starts a new down time.
    Change failed(TileKey tile, Failure how);
    // Completes when the source goes down after this fetch was admitted (at
    // once if it already has). A cancelled caller stops waiting.
    boost::asio::awaitable<void> until_down() const;

   private:
    friend class SourceHealth;
    Attempt(SourceHealth* health, bool probe, std::uint64_t downs)
        : health_(health), probe_(probe), downs_(downs) {}
    SourceHealth* health_;
    bool probe_;
    std::uint64_t downs_;  // the source's count of downs at admission
  };

  // `down_for` zero: never down. `clock` (null: steady_clock::now) tells the
  // time, so tests need not wait.
  explicit SourceHealth(std::chrono::seconds down_for = {}, Clock clock = {});
  SourceHealth(const SourceHealth&) = delete;
  SourceHealth& operator=(const SourceHealth&) = delete;
  // REQUIRES: no fetch is admitted any more (none waits in until_down).
  ~SourceHealth();

  // An Attempt when the fetch may ask the source now; none when it is down
  // and must fail at once.
  std::optional<Attempt> admit();
  bool down() const;
  std::chrono::seconds down_for() const { return down_for_; }

 private:
  class Waiters;
  std::chrono::steady_clock::time_point now() const;
  // Marks the source down from now and hands over the fetches waiting in
  // until_down(), for the caller to wake once it has let go of the mutex.
  // REQUIRES: mutex_ held.
  std::unique_ptr<Waiters> go_down();

  const std::chrono::seconds down_for_;
  const Clock clock_;
  mutable std::mutex mutex_;
  bool down_ = false;                           // guarded by mutex_
  std::chrono::steady_clock::time_point until_;  // guarded by mutex_
  bool probing_ = false;                        // guarded by mutex_
  // How often the source went down, so that a fetch tells whether it went
  // down since its admission.
  std::uint64_t downs_ = 0;  // guarded by mutex_
  // The different tiles that failed since the last answer, and when the
  // first of them did.
  std::vector<TileKey> failed_tiles_;                    // guarded by mutex_
  std::chrono::steady_clock::time_point first_failure_;  // guarded by mutex_
  // The fetches in until_down().
  std::unique_ptr<Waiters> waiters_;  // guarded by mutex_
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

// How a layer's sources are asked, the same for every fetch of the layer:
// through which client, as whom, with which waits between attempts, and
// counted where.
struct FetchContext {
  // Null only for sources that nothing fetches through (the cache tool's
  // layers outside a seed).
  std::shared_ptr<HttpClient> client;
  std::string user_agent;
  Backoff backoff;
  // Each attempt is counted here; null when metrics are off. Must outlive
  // the fetches.
  LayerMetrics* metrics = nullptr;
};

// A layer's sources: the primary and, when configured, the fallback, and
// how they are asked. Built once per layer; safe to fetch through from any
// thread.
struct Sources {
  // The layer's name, for the logs.
  std::string layer;
  Source primary;
  std::unique_ptr<Source> fallback;
  FetchContext context;

  Sources(std::string layer, const LayerConfig& config, FetchContext context = {},
          std::chrono::seconds down_for = {}, const SourceHealth::Clock& clock = {});
};

// Asks the layer's primary source (fetch_upstream) and, when that failed
// (an Error, not a 404), the fallback source if there is one. A source that
// is down (see SourceHealth) fails at once with "<role> source is down"
// without being asked. With a down time, a fetch from a source that goes
// down while the fetch waits for it (for its answer, or between attempts)
// ends at once the same way, and one whose attempt failed makes no further
// attempt while the source is down (so a probe makes one). A source going
// down is logged once as WARN "Upstream source down" (with the failure that
// took it down) and its return as INFO "Upstream source back" on
// gravlin::upstream, with fields `layer` and `source`, and set in the
// context's metrics gauge. `on_primary_failure` (when set) hears the primary's
// error, when it gave one of its own, before the fallback is asked. The one
// place where primary and fallback meet: the tile handler and the seeder
// both fetch through it.
// The answer is Outcome::Miss or Fallback with the tile, NotFound (the
// primary said 404; the fallback is not asked), or Unavailable with the
// primary's error. Each attempt is counted in the context's metrics.
// With `have` (the validators the primary sent with the stored copy), the
// primary is asked conditionally (HttpClient::get_if_changed) and its 304
// answers Outcome::Miss with Fetched::not_modified and no tile (counted as
// a fetch that succeeded); the fallback is always asked plainly, since its
// copy may differ from the primary's. A 304 to a plain request stays the
// error it always was.
// REQUIRES: sources.context.client is set; `sources`, `on_primary_failure`
// and `have` outlive the returned awaitable.
boost::asio::awaitable<Fetched> fetch_from_sources(
    const Sources& sources, TileKey key,
    const std::function<void(const Error&)>& on_primary_failure = {},
    const Validators* have = nullptr);

}  // namespace gravlin
