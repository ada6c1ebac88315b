// A handler's answer and how it goes on the wire.
//
// Reply is a plain value a handler returns without knowing about sockets;
// write_reply() turns it into an HTTP/1.x response on a connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "bytes.hpp"
#include "tile_files.hpp"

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
  TileBytes tile;                // Kind::Tile: the bytes, or
  std::optional<OpenTile> file;  // Kind::Tile: the open file, sent without copying
  std::string text;              // Kind::Text

  static Reply empty(unsigned status) { return {status, Kind::Empty, nullptr, std::nullopt, {}}; }
  static Reply tile_of(TileBytes bytes) {
    return {200, Kind::Tile, std::move(bytes), std::nullopt, {}};
  }
  static Reply tile_of(OpenTile file) { return {200, Kind::Tile, nullptr, std::move(file), {}}; }
  static Reply text_of(unsigned status, std::string text) {
    return {status, Kind::Text, nullptr, std::nullopt, std::move(text)};
  }
};

// Writes `reply` as a response of HTTP `version` (10 or 11) with a Date
// header, the kind's own headers and content-length; HEAD gets the same
// status and headers without the body. An open tile file goes out with
// sendfile(2) straight from the page cache; when the socket cannot take it
// all at once, the rest is copied and written like any body. Gives up after
// the write timeout.
// With `allow_origin` set, every answer (errors included, so that a WebGL map
// reads a 404 as "no tile" rather than a network error) carries it as
// access-control-allow-origin, and a value other than "*" varies by Origin.
// Completes with the write's error, if any.
// REQUIRES: the stream, the reply and allow_origin outlive the returned
// awaitable.
boost::asio::awaitable<boost::system::error_code> write_reply(
    boost::beast::tcp_stream& stream, const Reply& reply, unsigned version, bool keep_alive,
    bool head, const std::optional<std::string>& allow_origin);

}  // namespace gravlin
