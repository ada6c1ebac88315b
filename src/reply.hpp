// A handler's answer and how it goes on the wire.
//
// Reply is a plain value a handler returns without knowing about sockets;
// write_reply() turns it into an HTTP/1.x response on a connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <string>

#include "bytes.hpp"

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
  static Reply tile_of(TileBytes bytes) { return {200, Kind::Tile, std::move(bytes), {}}; }
  static Reply text_of(unsigned status, std::string text) {
    return {status, Kind::Text, nullptr, std::move(text)};
  }
};

// Writes `reply` as a response of HTTP `version` (10 or 11) with a Date
// header, the kind's own headers and content-length; HEAD gets the same
// status and headers without the body. Gives up after the write timeout.
// Completes with the write's error, if any.
// REQUIRES: the stream and the reply outlive the returned awaitable.
boost::asio::awaitable<boost::system::error_code> write_reply(boost::beast::tcp_stream& stream,
                                                              const Reply& reply, unsigned version,
                                                              bool keep_alive, bool head);

}  // namespace gravlin
