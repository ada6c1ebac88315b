// The routing table and the two handlers: "/health" and the tile route
// "/tiles/:layer/:z/:x/:y", where the cache policy lives.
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

#include "bytes.hpp"
#include "cache.hpp"

namespace gravlin {

// One complete answer. Every reply without a tile or text has an empty body.
struct Reply {
  enum class Kind : std::uint8_t {
    Empty,             // no header of its own
    Tile,              // content-type image/png, cache-control public, max-age=86400
    Text,              // content-type text/plain; charset=utf-8
    MethodNotAllowed,  // allow: GET,HEAD
  };
  unsigned status = 200;
  Kind kind = Kind::Empty;
  TileBytes tile;    // Kind::Tile
  std::string text;  // Kind::Text

  static Reply empty(unsigned status) { return {status, Kind::Empty, nullptr, {}}; }
};

// "y" of a tile path: every trailing ".png" removed, then an optional "+"
// and decimal digits up to 4294967295.
std::optional<std::uint32_t> parse_tile_row(std::string_view text);

// Decimal digits with an optional leading "+", at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// The tile handler: answers one tile request of an already-routed path.
boost::asio::awaitable<Reply> serve_tile(const AppState& state, std::string layer, std::uint8_t z,
                                         std::uint32_t x, std::string y);

// Answers 200 with an empty body.
Reply health();

// Dispatches requests to the handlers. Read-only once built; shared by all
// connections.
class Router {
 public:
  explicit Router(AppState state) : state_(std::move(state)) {}

  // Answers one request. HEAD is answered like GET (the caller drops the
  // body); other methods on a known path get 405, unknown paths 404.
  boost::asio::awaitable<Reply> handle(boost::beast::http::verb method,
                                       std::string_view target) const;

 private:
  AppState state_;
};

Router router(AppState state);

}  // namespace gravlin
