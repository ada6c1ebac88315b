// A handler's answer as a plain value (Reply), and how it goes on the wire:
// write_reply() turns it into an HTTP/1.x response on a connection. Nothing
// in Reply knows about sockets: the router builds Replies, the metrics, the
// access log and the session read them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "outcome.hpp"
#include "store/tile_files.hpp"
#include "validators.hpp"

namespace gravlin {

// One complete answer. Every reply without a tile or text has an empty body.
struct Reply {
  enum class Kind : std::uint8_t {
    Empty,             // no header of its own
    Tile,              // content-type image/png, cache-control public, max-age=86400
    Text,              // content-type text/plain; charset=utf-8
    MethodNotAllowed,  // allow: GET,HEAD
    Json,              // content-type application/json (the text is the body)
    Xml,               // content-type application/xml (the text is the body)
    NotModified,       // 304 to a client's conditional request: the tile
                       // answer's cache-control and validators, no body and
                       // no content-length
  };
  unsigned status = 200;
  Kind kind = Kind::Empty;
  TileBytes tile;                // Kind::Tile: the bytes, or
  std::optional<OpenTile> file;  // Kind::Tile: the open file, sent without copying
  std::string text;              // Kind::Text, Json and Xml
  Outcome outcome = Outcome::None;
  // A fetched tile that could not be stored: answered all the same, and
  // marked in the access log.
  bool store_failed = false;
  // A fetched tile (Miss or Fallback) that replaced an expired copy.
  bool refreshed = false;
  // A refresh that the source answered 304: the stored copy, renewed. Marked
  // in the access log.
  bool not_modified = false;
  // Kind::Tile and Kind::NotModified: sent as etag and last-modified (each
  // when not empty). Empty unless the server gives clients validators.
  Validators validators;

  // The number of body bytes a GET answer carries.
  std::size_t body_size() const {
    if (kind == Kind::Tile) return file ? file->size : tile->size();
    if (kind == Kind::Text || kind == Kind::Json || kind == Kind::Xml) return text.size();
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
  // 200 with a document of `kind` (Json or Xml).
  static Reply document_of(Kind kind, std::string text) {
    return {200, kind, nullptr, std::nullopt, std::move(text)};
  }
};

// Writes `reply` as a response of HTTP `version` (10 or 11) with a Date
// header, the kind's own headers and content-length; HEAD gets the same
// status and headers without the body. An open tile file goes out with
// sendfile(2) straight from the page cache; when the socket cannot take it
// all at once, the rest follows through a buffer of bounded size (the bytes
// of a tile in memory go out from where they are). Gives up when the whole
// answer has not gone within the write timeout.
// With `allow_origin` set, every answer (errors included, so that a WebGL map
// reads a 404 as "no tile" rather than a network error) carries it as
// access-control-allow-origin, and a value other than "*" varies by Origin.
// With `cache_status`, a tile answer carries x-cache-status (see
// cache_status_of). A tile answer, and a 304, carries the reply's validators
// after cache-control.
// Completes with the write's error, if any.
// REQUIRES: the stream, the reply and allow_origin outlive the returned
// awaitable.
boost::asio::awaitable<boost::system::error_code> write_reply(
    boost::beast::tcp_stream& stream, const Reply& reply, unsigned version, bool keep_alive,
    bool head, const std::optional<std::string>& allow_origin, bool cache_status = false);

// How the cache came by a tile answer: "HIT" (a fresh copy), "MISS" (fetched
// and stored), "EXPIRED" (fetched in place of an expired copy) or "STALE" (an
// expired copy, the sources having failed or said 404); empty for an answer
// without a tile.
std::string_view cache_status_of(const Reply& reply);

// The status line and header fields that write_reply sends for `reply`
// (with `date` as the Date header's value), ending in the empty line, in a
// buffer of this thread's that the next call on the thread overwrites.
std::string_view reply_head(const Reply& reply, unsigned version, bool keep_alive,
                            const std::optional<std::string>& allow_origin, bool cache_status,
                            std::string_view date);

}  // namespace gravlin
