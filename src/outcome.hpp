// A handler's answer as a plain value, and how the tile route came by it.
// Nothing here knows about sockets: the router builds Replies, the metrics,
// the access log and miss coalescing read them, and reply.hpp writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bytes.hpp"
#include "error.hpp"
#include "tile_files.hpp"

namespace gravlin {

// How the tile route came by its answer, for the access log and the
// metrics. Answers of other routes are Outcome::None.
enum class Outcome : std::uint8_t {
  None,
  Hit,            // a fresh copy from the cache
  Miss,           // fetched from the primary source
  Stale,          // an earlier copy, the sources having failed or said 404
  Fallback,       // fetched from the fallback source
  NotFound,       // 404: the primary source has no such tile and there is no copy
  BadRequest,     // 400: the tile path did not check
  InternalError,  // 500: the layer's database failed
  Unavailable,    // 503: no source answered and there is no copy
};

// What asking a layer's sources for a missing or expired tile came to, the
// store included. Shared by every request that waited for the same fetch.
struct Fetched {
  // Miss or Fallback (with `tile`), NotFound (the primary source has no such
  // tile) or Unavailable (no source gave the tile).
  Outcome outcome = Outcome::Unavailable;
  TileBytes tile;
  // Unavailable: why (the primary's error), when known.
  std::optional<Error> error;
  // Miss or Fallback: the tile could not be stored (it is answered all the
  // same).
  bool store_failed = false;

  bool has_tile() const { return outcome == Outcome::Miss || outcome == Outcome::Fallback; }
};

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
  TileBytes tile;                // Kind::Tile: the bytes, or
  std::optional<OpenTile> file;  // Kind::Tile: the open file, sent without copying
  std::string text;              // Kind::Text
  Outcome outcome = Outcome::None;
  // A fetched tile that could not be stored: answered all the same, and
  // marked in the access log.
  bool store_failed = false;
  // A fetched tile (Miss or Fallback) that replaced an expired copy.
  bool refreshed = false;

  // The number of body bytes a GET answer carries.
  std::size_t body_size() const {
    if (kind == Kind::Tile) return file ? file->size : tile->size();
    if (kind == Kind::Text) return text.size();
    return 0;
  }

  static Reply empty(unsigned status) { return {status, Kind::Empty, nullptr, std::nullopt, {}}; }
  static Reply tile_of(TileBytes bytes, Outcome outcome) {
    return {200, Kind::Tile, std::move(bytes), std::nullopt, {}, outcome};
  }
  static Reply tile_of(OpenTile file, Outcome outcome) {
    return {200, Kind::Tile, nullptr, std::move(file), {}, outcome};
  }
  static Reply text_of(unsigned status, std::string text) {
    return {status, Kind::Text, nullptr, std::nullopt, std::move(text)};
  }
};

}  // namespace gravlin
