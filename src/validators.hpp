// Validators of a tile's representation (RFC 9110, section 8.8): its entity
// tag and its modification date, as a source sent them or as the store
// derives them, and the rules a conditional request is judged by. Plain
// values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gravlin {

// Not an aggregate, on purpose: GCC 12 destroys an aggregate argument of a
// coroutine called inside a co_await expression twice, and Validators are
// handed to coroutines that way.
struct Validators {
  Validators() = default;
  Validators(std::string etag_, std::string last_modified_)
      : etag(std::move(etag_)), last_modified(std::move(last_modified_)) {}

  // An entity tag as sent, quotes and any W/ prefix included ("\"abc\"",
  // "W/\"abc\""); empty when there is none.
  std::string etag;
  // An HTTP date as sent ("Sun, 06 Nov 1994 08:49:37 GMT"); empty when
  // there is none.
  std::string last_modified;

  bool empty() const { return etag.empty() && last_modified.empty(); }
  bool operator==(const Validators&) const = default;
};

// Whether `tag` is an entity tag as RFC 9110 writes one: an optional "W/",
// then a double-quoted run of characters other than '"', controls and DEL.
bool is_entity_tag(std::string_view tag);

// RFC 9110's two comparisons of entity tags, both false for anything that
// is not an entity tag: the strong one needs both tags strong and their
// opaque parts equal; the weak one ignores the W/ prefixes.
bool strong_etag_match(std::string_view a, std::string_view b);
bool weak_etag_match(std::string_view a, std::string_view b);

// Whether an If-None-Match field value (`*`, or a comma-separated list of
// entity tags) matches `etag` by the weak comparison. `*` matches any
// representation, so any non-empty `etag`.
bool if_none_match_matches(std::string_view field, std::string_view etag);

// The seconds since the epoch of an HTTP date in any of its three forms
// (IMF-fixdate, RFC 850, asctime); nothing for anything else.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// `secs` as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::int64_t secs);

}  // namespace gravlin
