// The access log: one INFO event under the target `access` per answered
// request, for example
//
//   2025-03-01T08:05:42.031250Z  INFO access: request method=GET
//   path="/tiles/osm/3/4/2.png" status=200 bytes=10432 served=hit ms=0.213
//   client=192.0.2.7 agent="Mozilla/5.0 ..."
//
// (one line). `access` lies outside the `gravlin` prefix and the log filter
// admits it only through a directive that names it (`access=info`), never
// through a bare level, so it is off unless asked for.
//
// Thread-safety: as for log.hpp; safe from any thread once logging is
// installed.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log.hpp"
#include "outcome.hpp"

namespace gravlin::access_log {

// Whether access events are written: one test of the installed filter, so a
// caller can skip reading the clock when they are not.
inline bool enabled() { return log::enabled(log::Level::Info, log::kAccess); }

// How an answer was served, as the `served` field writes it: "hit", "miss"
// (fetched from the primary source, or a 404 it answered), "stale",
// "fallback", "error" (400, 500, 503 and every other status from 400 up)
// or "none" (any other answer, such as /health).
std::string_view served_word(Outcome outcome, unsigned status);

// A client's address as the log writes it: an IPv4 client of an IPv6
// socket (::ffff:192.0.2.7) as IPv4.
std::string client_address(const boost::asio::ip::address& address);

// Who asked.
struct Client {
  // The peer's IP address ("192.0.2.7", "2001:db8::1"; an IPv4 client of
  // an IPv6 socket as IPv4); "" when it could not be read, written "-".
  std::string_view address;
  // The User-Agent header, quoted and escaped like the path; absent when
  // the request had none, written "-" without quotes.
  std::optional<std::string_view> agent;
};

// Writes the event for one answered request. `method` and `path` are the
// request's as received (the path is quoted and escaped); `body_bytes` the
// body sent; `took` the time from reading the request to having written
// the answer. `store_failed` adds "stored=failed" before "ms": a fetched
// tile was answered but could not be stored (a full disk, the database
// locked by another process), so the next request fetches it again.
// `not_modified` adds "refreshed=304" there: an expired tile that the source
// said was unchanged, answered from the cache and renewed.
// `client` comes last, as "client" and "agent".
// REQUIRES: enabled() (the caller checks it first).
void write(std::string_view method, std::string_view path, unsigned status,
           std::uint64_t body_bytes, Outcome outcome, std::chrono::steady_clock::duration took,
           bool store_failed, bool not_modified, const Client& client);

}  // namespace gravlin::access_log
