// The routing table and the two handlers: "/health" and the tile route
// "/tiles/:layer/:z/:x/:y", where the cache policy lives; with public_url,
// also the documents map clients read (client_docs.hpp).
//
// Handlers are plain coroutines from a request's method and target to a
// Reply; they know nothing about sockets, so tests call them directly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "server/client_docs.hpp"
#include "upstream/coalesce.hpp"
#include "metrics.hpp"
#include "server/reply.hpp"
#include "geo/tile_key.hpp"

namespace gravlin {

// A fetched tile of at least this many bytes, once stored, is answered from
// its file (when the page cache holds it, as right after the store) rather
// than from the fetched bytes, which are let go at once.
inline constexpr std::size_t kSendStoredFileFrom = 64 * 1024;

// "y" of a tile path: every trailing ".png" removed, then an optional "+"
// and decimal digits up to 4294967295.
std::optional<std::uint32_t> parse_tile_row(std::string_view text);

// Decimal digits with an optional leading "+", at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// The tile handler: answers one request for a tile of `layer` whose key the
// router has checked.
//   - fresh copy in the cache: 200 with it;
//   - otherwise the primary upstream: its tile is stored and answered; its
//     404 answers the earlier copy if there is one, else 404;
//   - otherwise (the primary failed) the fallback upstream, if configured:
//     its tile is stored and answered;
//   - otherwise the earlier copy, else 503.
// A failed store changes nothing in the answer (but a tile of
// kSendStoredFileFrom bytes or more that was stored goes out from its file).
// A database error on the lookup answers 500. The reply's outcome tells
// which of these it was.
// With the layer's metrics, every upstream attempt and every failed store is
// counted there (the request itself is counted by the router).
// With the layer's coalescer, a miss while a fetch of the same tile is in
// flight waits for that fetch and answers from its outcome (tile, 404 or
// failure) as if it had fetched itself; only the fetching request asks the
// sources and stores.
// With `with_validators`, a tile answer carries the validators of the copy
// it sends (TileStore::answer_validators; after a store that failed, only
// the source's entity tag, if any).
// With the layer's conditional refreshes, an expired copy whose primary
// sent validators is refreshed conditionally: a 304 renews the copy's row
// without rewriting its file and answers the copy (Reply::not_modified,
// counted in the layer's metrics with the bytes it saved).
// With the layer's background refreshes (and a layer owned by a
// shared_ptr), an expired copy that can be read is answered at once
// (Outcome::Stale) and refreshed behind the answer on the request's
// executor, when the layer has a slot for it (RefreshSlots: one per tile, a
// bounded number per layer, the rest dropped until a later request); the
// refresh holds the layer until it ends.
boost::asio::awaitable<Reply> serve_tile(const Layer& layer, TileKey key,
                                         bool with_validators = false);

// Answers 200 with an empty body.
Reply health();

// A request's conditional fields, as received; absent where it had none.
struct Conditions {
  std::optional<std::string_view> if_none_match;
  std::optional<std::string_view> if_modified_since;
};

// Dispatches requests to the handlers. Read-only once built; shared by all
// connections.
class Router {
 public:
  explicit Router(AppState state);

  // Answers one request. HEAD is answered like GET (the caller drops the
  // body); other methods on a known path get 405, unknown paths 404.
  // With public_url, "/tiles/<layer>.json" (404 for a layer that is not
  // configured) and ClientDocs::kWmtsPath are known paths too.
  // With metrics, a request of a configured layer is counted under its
  // outcome, with the body bytes a GET sends.
  // With client_validators, tile answers carry their validators, and a tile
  // answer that `conditions` match (If-None-Match by the weak comparison;
  // without it, If-Modified-Since) becomes 304 without a body. Without it
  // `conditions` are not looked at.
  // REQUIRES: the texts `conditions` views outlive the returned awaitable.
  boost::asio::awaitable<Reply> handle(boost::beast::http::verb method, std::string_view target,
                                       Conditions conditions = {}) const;

  const AppState& state() const { return state_; }
  // The server's metrics, or null when they are off.
  Metrics* metrics() const { return state_.metrics.get(); }
 private:
  // The answer for a client document's path; nothing for any other path
  // (and for every path without public_url).
  std::optional<Reply> client_document(boost::beast::http::verb method, std::string_view path) const;

  AppState state_;
  std::optional<ClientDocs> docs_;  // with public_url
};

}  // namespace gravlin
