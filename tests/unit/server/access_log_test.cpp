/*
 * Tests the access log: write() turns one request's method, path, status, bytes, outcome, duration
 * and client into one INFO line under the "access" target. The lines are captured by
 * test::LogCapture, which is built from a filter expression, and access_log::enabled() follows
 * whether that filter names access. client_address() is checked to write IPv4 clients of a
 * dual-stack socket in plain dotted form.
 */
#include "server/access_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log_capture.hpp"

namespace gravlin {
namespace {

using namespace std::chrono_literals;

TEST(AccessLogTest, WritesOneLinePerRequestWithEveryField) {
  // The filter must name access explicitly, because a bare level never admits it.
  test::LogCapture log(*log::Filter::parse("gravlin=info,access=info"));
  ASSERT_TRUE(access_log::enabled());
  struct Case {
    std::string_view method, path;
    unsigned status;
    std::uint64_t bytes;
    Outcome outcome;
    std::chrono::steady_clock::duration took;
    std::string fields;  // the line after "request "
    bool store_failed = false;
    access_log::Client client{"127.0.0.1", "curl/7.88.1"};
  };
  // ms is the duration in milliseconds with three decimals: 213us gives 0.213 and 41ms + 7us gives
  // 41.007. 999ns gives 0.000, so anything under a microsecond does not show. served=error comes
  // from BadRequest, InternalError and Unavailable, and also from a None outcome whose status is
  // 405 or 400. NotFound is written as miss.
  const Case cases[] = {
      {"GET", "/tiles/osm/3/4/2.png", 200, 10432, Outcome::Hit, 213us,
       R"(method=GET path="/tiles/osm/3/4/2.png" status=200 bytes=10432 served=hit ms=0.213 client=127.0.0.1 agent="curl/7.88.1")"},
      {"GET", "/tiles/osm/3/4/3.png", 200, 9000, Outcome::Miss, 41ms + 7us,
       R"x(method=GET path="/tiles/osm/3/4/3.png" status=200 bytes=9000 served=miss ms=41.007 client=2001:db8::7 agent="Mozilla/5.0 (X11)")x",
       false, {"2001:db8::7", "Mozilla/5.0 (X11)"}},
      {"HEAD", "/tiles/osm/1/0/0", 200, 0, Outcome::Stale, 1500us,
       R"(method=HEAD path="/tiles/osm/1/0/0" status=200 bytes=0 served=stale ms=1.500 client=127.0.0.1 agent="curl/7.88.1")"},
      {"GET", "/tiles/osm/1/1/0", 200, 7, Outcome::Fallback, 2s + 5us,
       R"(method=GET path="/tiles/osm/1/1/0" status=200 bytes=7 served=fallback ms=2000.005 client=127.0.0.1 agent="curl/7.88.1")"},
      {"GET", "/tiles/osm/1/1/0", 200, 7, Outcome::Miss, 3ms,
       R"(method=GET path="/tiles/osm/1/1/0" status=200 bytes=7 served=miss stored=failed ms=3.000 client=127.0.0.1 agent="curl/7.88.1")",
       true},
      {"GET", "/tiles/osm/1/1/1", 404, 0, Outcome::NotFound, 999ns,
       R"(method=GET path="/tiles/osm/1/1/1" status=404 bytes=0 served=miss ms=0.000 client=127.0.0.1 agent="curl/7.88.1")"},
      {"GET", "/tiles/osm/x\"y\n/0/0", 400, 63, Outcome::BadRequest, 0s,
       R"(method=GET path="/tiles/osm/x\"y\n/0/0" status=400 bytes=63 served=error ms=0.000 client=127.0.0.1 agent="curl/7.88.1")"},
      {"GET", "/tiles/osm/0/0/0", 500, 0, Outcome::InternalError, 1ms,
       R"(method=GET path="/tiles/osm/0/0/0" status=500 bytes=0 served=error ms=1.000 client=127.0.0.1 agent="curl/7.88.1")"},
      {"GET", "/tiles/osm/0/0/0", 503, 0, Outcome::Unavailable, 1ms,
       R"(method=GET path="/tiles/osm/0/0/0" status=503 bytes=0 served=error ms=1.000 client=127.0.0.1 agent="curl/7.88.1")"},
      {"GET", "/health?x=1", 200, 0, Outcome::None, 10us,
       R"(method=GET path="/health?x=1" status=200 bytes=0 served=none ms=0.010 client=127.0.0.1 agent="curl/7.88.1")"},
      {"DELETE", "/health", 405, 0, Outcome::None, 10us,
       R"(method=DELETE path="/health" status=405 bytes=0 served=error ms=0.010 client=127.0.0.1 agent="curl/7.88.1")"},
      // A user agent is escaped like the path; an empty one is still quoted,
      // a missing one is a bare "-".
      {"GET", "/health", 200, 0, Outcome::None, 10us,
       R"(method=GET path="/health" status=200 bytes=0 served=none ms=0.010 client=127.0.0.1 agent="a \"quoted\" \\ agent\t\x1b[31m")",
       false, {"127.0.0.1", "a \"quoted\" \\ agent\t\x1b[31m"}},
      {"GET", "/health", 200, 0, Outcome::None, 10us,
       R"(method=GET path="/health" status=200 bytes=0 served=none ms=0.010 client=127.0.0.1 agent="")",
       false, {"127.0.0.1", ""}},
      {"GET", "/health", 200, 0, Outcome::None, 10us,
       R"(method=GET path="/health" status=200 bytes=0 served=none ms=0.010 client=127.0.0.1 agent=-)",
       false, {"127.0.0.1", std::nullopt}},
      // A request that could not be parsed, from a peer whose address was lost.
      {"", "", 400, 0, Outcome::None, 0s,
       R"(method=- path="" status=400 bytes=0 served=error ms=0.000 client=- agent=-)", false, {"", std::nullopt}},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // stored=failed appears between served and ms only when store_failed is true.
    access_log::write(c.method, c.path, c.status, c.bytes, c.outcome, c.took, c.store_failed, false, c.client);
    // untimed_lines drop the timestamp, so each expected line starts at the space that pads the
    // level to five columns.
    expected.push_back(" INFO access: request " + c.fields);
  }
  // One write gives exactly one line, and the lines come out in call order.
  EXPECT_EQ(log.untimed_lines(), expected);
}

TEST(AccessLogTest, ClientAddressesAreWrittenPlain) {
  namespace ip = boost::asio::ip;
  // IPv4-mapped IPv6 addresses are written as their IPv4 form; all other addresses are written
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::1", "::1"},
      {"2001:db8::7", "2001:db8::7"},
      // An IPv4 client of a dual-stack socket.
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
  };
  for (const auto& [address, written] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(access_log::client_address(ip::make_address(address)), written);
  }
}

TEST(AccessLogTest, OffUnlessAFilterNamesIt) {
  // A bare "trace" and a directive for another target do not count as naming access, and
  // "access=off" names it but admits nothing.
  for (const char* expr : {"gravlin=info", "trace", "gravlin=trace,http=trace", "access=off"}) {
    SCOPED_TRACE(expr);
    test::LogCapture log(*log::Filter::parse(expr));
    EXPECT_FALSE(access_log::enabled());
  }
}

}  // namespace
}  // namespace gravlin
