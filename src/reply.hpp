// How a handler's answer (a Reply, see outcome.hpp) goes on the wire:
// write_reply() turns it into an HTTP/1.x response on a connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outcome.hpp"

namespace gravlin {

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
// cache_status_of).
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

// The status line and header fields of `head` exactly as Beast's serializer
// writes them, in a buffer of this thread's that the next call on the thread
// overwrites.
std::string_view serialize_head(const boost::beast::http::response_header<>& head);

}  // namespace gravlin
