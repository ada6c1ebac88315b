/*
 * Table-driven tests of the validator functions: strong and weak entity-tag comparison,
 * If-None-Match list matching, and HTTP date parsing and formatting. Each test walks a const array
 * of rows, names the current row with SCOPED_TRACE so a failure shows which input broke, and
 * compares the result with the row's expected value.
 */
#include "validators.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace gravlin {
namespace {

TEST(ValidatorsTest, StrongAndWeakComparison) {
  // The table of RFC 9110, 8.8.3.2, and tags that are none.
  struct Row {
    std::string_view a, b;
    bool strong, weak;
  };
  // Malformed tags (unquoted, unterminated, lowercase w/, inner quote or space, empty) must match
  // nothing under either comparison.
  const Row rows[] = {
      {R"(W/"1")", R"(W/"1")", false, true},
      {R"(W/"1")", R"(W/"2")", false, false},
      {R"(W/"1")", R"("1")", false, true},
      {R"("1")", R"("1")", true, true},
      {R"("")", R"("")", true, true},
      {R"("a,b")", R"("a,b")", true, true},
      {R"(1)", R"(1)", false, false},
      {R"("1)", R"("1)", false, false},
      {R"(w/"1")", R"("1")", false, false},
      {R"("a"b")", R"("a"b")", false, false},
      {"\"a b\"", "\"a b\"", false, false},
      {"", "", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + std::string(r.b));
    EXPECT_EQ(strong_etag_match(r.a, r.b), r.strong);
    // Each pair is checked in both argument orders, so both comparisons must be symmetric.
    EXPECT_EQ(strong_etag_match(r.b, r.a), r.strong);
    EXPECT_EQ(weak_etag_match(r.a, r.b), r.weak);
    EXPECT_EQ(weak_etag_match(r.b, r.a), r.weak);
  }
}

TEST(ValidatorsTest, IfNoneMatchLists) {
  struct Row {
    std::string_view field, etag;
    bool matches;
  };
  // A "*" field matches any non-empty tag; an invalid entry such as bare 1 does not stop a later
  // valid entry from matching.
  const Row rows[] = {
      {R"("1")", R"("1")", true},
      {R"("2", "1")", R"("1")", true},
      {R"("2",W/"1")", R"("1")", true},
      {" \t\"1\" \t", R"(W/"1")", true},
      {R"("a,b", "c")", R"("a,b")", true},
      {R"("a,b", "c")", R"("a")", false},
      {R"("2", "3")", R"("1")", false},
      {"*", R"("1")", true},
      {" * ", R"(W/"x")", true},
      {"*", "", false},
      {R"("1")", "", false},
      {"", R"("1")", false},
      {R"(1, "1")", R"("1")", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.field) + " for " + std::string(r.etag));
    EXPECT_EQ(if_none_match_matches(r.field, r.etag), r.matches);
  }
}

TEST(ValidatorsTest, HttpDates) {
  constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Row {
    std::string_view text;
    std::optional<std::int64_t> secs;
  };
  // The three accepted layouts must yield the same seconds; a wrong zone, trailing text, a missing
  // time, ISO form or empty text give nullopt.
  const Row rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_http_date(r.text), r.secs);
  }
  EXPECT_EQ(format_http_date(k1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Formatting and then parsing must return the same seconds.
  EXPECT_EQ(parse_http_date(format_http_date(1765959000)), 1765959000);
}

}  // namespace
}  // namespace gravlin
