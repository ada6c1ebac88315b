/*
 * Tests the upstream tile fetcher against a local mock server, from URL template expansion and
 * status phrases to retries, metrics, fallback sources, source health and HTTPS. FetchTest owns a
 * MockUpstream, one shared client, a log capture and a Backoff that a test may shorten or route
 * through a ManualSleeper. Its fetch helper runs one fetch_upstream call to completion and
 * measures the wall time, back-off waits included. Later tests build Sources from a LayerConfig
 * and call fetch_from_sources, whose primary's SourceHealth decides when a failing source is
 * skipped. SourceHealth is also driven directly on a fake clock.
 */
#include "upstream/upstream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async_run.hpp"
#include "client_support.hpp"
#include "exposition.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "manual_sleeper.hpp"
#include "metrics.hpp"
#include "mock_upstream.hpp"
#include "temp_dir.hpp"
#include "tls_server.hpp"

namespace gravlin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::MockAnswer;
using test::MockUpstream;
using test::run_async;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Default user agent for every fetch here; only the header test passes its own.
constexpr const char* kAgent = "gravlin-test/2.0";

using test::make_client;

using test::LogCapture;

// The messages of the fetcher's WARN lines in `log`, checking their layout.
std::vector<std::string> upstream_warnings(const LogCapture& log) {
  // The text before this prefix must be a UTC timestamp with six fractional digits, shaped like
  // YYYY-MM-DDThh:mm:ss.uuuuuuZ.
  static const std::string kPrefix = "  WARN gravlin::upstream: ";
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    const auto at = line.find(kPrefix);
    // Every captured line is expected to be a fetcher warning, so a line of another level or
    // target fails the test rather than being silently dropped.
    EXPECT_NE(at, std::string::npos) << line;
    if (at == std::string::npos) continue;
    EXPECT_THAT(line.substr(0, at), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                                 "[0-9]{2}\\.[0-9]{6}Z"));
    // Only the message after the prefix is kept, so tests can compare whole messages exactly.
    out.push_back(line.substr(at + kPrefix.size()));
  }
  return out;
}

// Renders an outcome for assertion messages, checking Error, then NotFound, then TileBytes, which
// may hold no value and then prints as "null tile".
std::string describe(const FetchOutcome& o) {
  if (auto* e = std::get_if<Error>(&o)) return "Error: " + e->message;
  if (std::holds_alternative<NotFound>(o)) return "NotFound";
  const auto& bytes = std::get<TileBytes>(o);
  return bytes ? "Tile of " + std::to_string(bytes->size()) + " bytes" : "null tile";
}

// Asks for the tile whose path holds `marked` through one client, for every
// other tile through another: a layer whose fetches run out of time at
// different moments.
class ClientByTile final : public HttpClient {
 public:
  // The marked substring is matched against the expanded URL, so "/9/0/7" selects tile x=0 of zoom
  // 9.
  ClientByTile(std::string marked, std::shared_ptr<HttpClient> for_marked,
               std::shared_ptr<HttpClient> for_others)
      : marked_(std::move(marked)), for_marked_(std::move(for_marked)),
        for_others_(std::move(for_others)) {}

  asio::awaitable<HttpReply> get(std::string url, std::string user_agent) override {
    // Plain substring search over the whole URL, host and query included.
    HttpClient& client = url.contains(marked_) ? *for_marked_ : *for_others_;
    // The chosen client does the whole request, so its own timeout settings decide when this
    // tile's fetch gives up.
    co_return co_await client.get(std::move(url), std::move(user_agent));
  }

 private:
  const std::string marked_;
  const std::shared_ptr<HttpClient> for_marked_, for_others_;
};

// For a non-error this yields a marker text that can never equal an expected message, so EXPECT_EQ
// fails and shows what came back.
std::string error_message(const FetchOutcome& o) {
  const auto* e = std::get_if<Error>(&o);
  return e ? e->message : "<not an error: " + describe(o) + ">";
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("no_proxy", "127.0.0.1,localhost", 1); }

  // The outcome with the time the fetch took, retries and back-off included.
  struct Timed {
    FetchOutcome outcome;
    std::chrono::steady_clock::duration elapsed;
  };

  // Tile 3/5/7 unless given; a null client means the fixture's shared client_.
  Timed fetch(std::string url_template, std::string agent = kAgent, std::uint8_t z = 3,
              std::uint32_t x = 5, std::uint32_t y = 7, HttpClient* client = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    // run_async returns the finished outcome, so the elapsed time is taken only after every
    // attempt and wait.
    FetchOutcome o =
        run_async(fetch_upstream(client ? *client : *client_, url_template, agent, {z, x, y},
                                 backoff_));
    return {std::move(o), std::chrono::steady_clock::now() - start};
  }

  // The production schedule (2 s, then 4 s) unless a test shortens it.
  Backoff backoff_;
  // Mock server that answers the expanded tile paths and counts the requests it receives.
  MockUpstream upstream_;
  // One client for the whole test, also used by the source and health tests.
  std::shared_ptr<HttpClient> client_ = make_client();
  // Collects the log lines written during the test; an empty capture shows the fetch logged
  // nothing.
  LogCapture log_;
};

// Waits of 0.1 s and 0.2 s, for tests about what is retried, not how long.
constexpr Backoff kQuickBackoff{100ms};

// Rows cover a repeated placeholder, no placeholder, the smallest and largest values of each type,
// placeholders with nothing between them ("{z}{x}{y}{z}" with 7, 10, 20 gives "710207"), and forms
// left alone: upper case, inner spaces, percent-encoded braces and a lone "{". In "{{y}}" only the
// inner "{y}" is replaced, leaving "{3}".
TEST(ExpandUrl, ReplacesEveryPlaceholderAndNothingElse) {
  struct Row {
    const char* tmpl;
    std::uint8_t z;
    std::uint32_t x, y;
    const char* url;
  };
  const Row rows[] = {
      {"https://t.example/{z}/{x}/{y}.png", 3, 5, 7, "https://t.example/3/5/7.png"},
      {"/{x}/{x}/{y}", 1, 12, 9, "/12/12/9"},
      {"https://t.example/static.png", 9, 100, 200, "https://t.example/static.png"},
      {"/{z}/{x}/{y}", 0, 0, 0, "/0/0/0"},
      {"/{z}/{x}/{y}", 255, 4294967295u, 4294967295u, "/255/4294967295/4294967295"},
      {"{z}{x}{y}{z}", 7, 10, 20, "710207"},
      {"/{Z}/{ x}/{{y}}/%7Bx%7D?k={y}&b={", 1, 2, 3, "/{Z}/{ x}/{3}/%7Bx%7D?k=3&b={"},
      {"", 1, 2, 3, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tmpl);
    EXPECT_EQ(expand_url(row.tmpl, {row.z, row.x, row.y}), row.url);
  }
}

// Registered codes get "code phrase"; any other code, in or out of the usual 1xx to 5xx range,
// keeps its number with "<unknown status code>".
TEST(StatusText, RegisteredPhraseOrUnknown) {
  const std::pair<int, const char*> rows[] = {
      {503, "503 Service Unavailable"},
      {500, "500 Internal Server Error"},
      {200, "200 OK"},
      {226, "226 IM Used"},
      {302, "302 Found"},
      {403, "403 Forbidden"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {425, "425 Too Early"},
      {451, "451 Unavailable For Legal Reasons"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& [code, text] : rows) {
    SCOPED_TRACE(code);
    EXPECT_EQ(status_text(code), text);
  }
}

// Every 2xx answer, with a body or without, is a tile with exactly the body received; each row
// adds exactly one request and nothing is logged.
TEST_F(FetchTest, SuccessfulAnswerIsTheTileAsReceived) {
  struct Row {
    const char* name;
    MockAnswer answer;
    std::string bytes;
  };
  // The length is given because the literal holds NUL bytes; counting 8 signature bytes, 4 length
  // bytes, "IHDR" and 4 more gives 20, where construction from a C string would stop at the first
  // NUL.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\1\0", 20);
  const Row rows[] = {
      {"200 with PNG bytes", test::ok(png), png},
      {"200 empty", test::ok(""), ""},
      {"204", test::status(204), ""},
      {"203 with bytes", test::status(203, "other"), "other"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = upstream_.request_count();
    // push queues this answer for one request, so each row is served its own answer.
    upstream_.push("/tiles/3/5/7.png", row.answer);
    const auto [outcome, elapsed] = fetch(upstream_.url("/tiles/{z}/{x}/{y}.png"));
    ASSERT_TRUE(std::holds_alternative<TileBytes>(outcome)) << describe(outcome);
    const auto& bytes = std::get<TileBytes>(outcome);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, row.bytes);
    EXPECT_EQ(upstream_.request_count(), before + 1);
  }
  EXPECT_THAT(log_.lines(), IsEmpty());
}

// A 404 is a final NotFound: one request, no back-off, no warning.
TEST_F(FetchTest, NotFoundAfterOneAttemptWithoutWaiting) {
  upstream_.set("/tiles/3/5/7.png", test::status(404, "nothing here"));
  const auto [outcome, elapsed] = fetch(upstream_.url("/tiles/{z}/{x}/{y}.png"));
  EXPECT_TRUE(std::holds_alternative<NotFound>(outcome)) << describe(outcome);
  EXPECT_EQ(upstream_.request_count(), 1u);
  // Any wait would make this at least 2 s, the fixture's first back-off.
  EXPECT_LT(elapsed, 2s);  // less than the first back-off
  EXPECT_THAT(log_.lines(), IsEmpty());
}

// Errors for other non-2xx statuses, from a bare 302 with no target to 5xx, all share the message
// "Upstream <status text> for <expanded URL>" with the query string kept, and are not retried.
TEST_F(FetchTest, OtherStatusesAreErrorsAfterOneAttempt) {
  struct Row {
    MockAnswer answer;
    const char* status;
  };
  const Row rows[] = {
      {test::status(500, "boom"), "500 Internal Server Error"},
      {test::status(503), "503 Service Unavailable"},
      {test::status(599), "599 <unknown status code>"},
      {test::status(403), "403 Forbidden"},
      {test::status(400), "400 Bad Request"},
      {test::status(302), "302 Found"},
  };
  // The expected URL is the expansion of the template, query included.
  const std::string url = upstream_.url("/tiles/3/5/7.png?key=k");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    const auto before = upstream_.request_count();
    upstream_.push("/tiles/3/5/7.png?key=k", row.answer);
    const auto [outcome, elapsed] = fetch(upstream_.url("/tiles/{z}/{x}/{y}.png?key=k"));
    EXPECT_EQ(error_message(outcome), std::string("Upstream ") + row.status + " for " + url);
    EXPECT_EQ(upstream_.request_count(), before + 1);
    EXPECT_LT(elapsed, 2s);
  }
  EXPECT_THAT(log_.lines(), IsEmpty());
}

// Two 429 answers cost two warnings and two back-offs, and the third answer's body is returned.
TEST_F(FetchTest, RateLimitedTwiceThenTile) {
  // The production schedule, waited through a sleeper that records it.
  test::ManualSleeper sleeper(test::ManualSleeper::Mode::kAtOnce);
  backoff_.sleeper = &sleeper;
  upstream_.push("/t/3/5/7", test::status(429));
  upstream_.push("/t/3/5/7", test::status(429, "slow down"));
  upstream_.push("/t/3/5/7", test::ok("third time"));
  const auto [outcome, elapsed] = fetch(upstream_.url("/t/{z}/{x}/{y}"));
  ASSERT_TRUE(std::holds_alternative<TileBytes>(outcome)) << describe(outcome);
  EXPECT_EQ(*std::get<TileBytes>(outcome), "third time");
  EXPECT_EQ(upstream_.request_count(), 3u);
  EXPECT_THAT(upstream_warnings(log_),
              ElementsAre("Rate limited (429) fetching tile z=3 x=5 y=7, backing off 2s",
                          "Rate limited (429) fetching tile z=3 x=5 y=7, backing off 4s"));
  EXPECT_THAT(sleeper.requested(), ElementsAre(2s, 4s));
}

// Three 429s end in an error naming the expanded URL; only the two waits between attempts are
// logged, and together they take at least 0.1 + 0.2 = 0.3 s.
TEST_F(FetchTest, RateLimitedThreeTimesIsAnError) {
  backoff_ = kQuickBackoff;
  upstream_.set("/t/9/100/200", test::status(429));
  const auto [outcome, elapsed] = fetch(upstream_.url("/t/{z}/{x}/{y}"), kAgent, 9, 100, 200);
  EXPECT_EQ(error_message(outcome), "Rate limited after 3 attempts: " + upstream_.url("/t/9/100/200"));
  EXPECT_EQ(upstream_.request_count(), 3u);
  EXPECT_THAT(upstream_warnings(log_),
              ElementsAre("Rate limited (429) fetching tile z=9 x=100 y=200, backing off 0.1s",
                          "Rate limited (429) fetching tile z=9 x=100 y=200, backing off 0.2s"));
  EXPECT_GE(elapsed, 300ms);
}

// Counts per attempt, not per fetch: path a gives rate_limited 2 and ok 1, b gives not_found 1, c
// gives error 1, d gives ok 1, for totals of ok 2, rate_limited 2, not_found 1 and error 1 over 6
// requests, matching the 6 duration samples.
TEST_F(FetchTest, EveryAttemptIsCountedWithItsResultAndItsOwnTime) {
  backoff_ = kQuickBackoff;
  Metrics metrics({"osm"}, 0);
  auto run = [&](std::string path) {
    (void)run_async(fetch_upstream(*client_, upstream_.url(path), kAgent, {3, 5, 7}, backoff_,
                                   metrics.layer("osm")));
  };
  upstream_.push("/a/3/5/7", test::status(429));
  upstream_.push("/a/3/5/7", test::status(429));
  upstream_.push("/a/3/5/7", test::ok("tile"));
  // Path b has no answer set and is expected to come back 404.
  run("/a/{z}/{x}/{y}");  // 429, 429, 200 with 0.1 s and 0.2 s of back-off between
  run("/b/{z}/{x}/{y}");  // 404
  upstream_.set("/c/3/5/7", test::status(503));
  run("/c/{z}/{x}/{y}");  // 503: one attempt
  MockAnswer slow = test::ok("slow");
  slow.delay = 300ms;
  upstream_.push("/d/3/5/7", slow);
  run("/d/{z}/{x}/{y}");

  // An empty error means the rendered metrics text parsed.
  const auto e = test::parse_exposition(metrics.render());
  ASSERT_EQ(e.error, "");
  auto fetches = [&](const char* result) {
    return e.value("gravlin_upstream_fetches_total", {{"layer", "osm"}, {"result", result}});
  };
  EXPECT_EQ(fetches("ok"), 2);
  EXPECT_EQ(fetches("rate_limited"), 2);
  EXPECT_EQ(fetches("not_found"), 1);
  EXPECT_EQ(fetches("error"), 1);
  EXPECT_EQ(upstream_.request_count(), 6u);
  EXPECT_EQ(e.value("gravlin_upstream_fetch_duration_seconds_count", {{"layer", "osm"}}), 6);
  // The delayed attempt took at least its delay.
  EXPECT_LE(e.value("gravlin_upstream_fetch_duration_seconds_bucket",
                    {{"layer", "osm"}, {"le", "0.25"}}),
            5);
  // The sum covers every attempt, so the 300 ms one alone brings it to 0.3 s.
  EXPECT_GE(e.value("gravlin_upstream_fetch_duration_seconds_sum", {{"layer", "osm"}}), 0.3);
}

TEST_F(FetchTest, RequestFailureAndRateLimitShareOneBackoff) {
  // Attempt 1 times out before any head, attempt 2 is rate limited: the
  // second wait is the doubled one, whatever kind of failure came first.
  backoff_ = kQuickBackoff;
  // One second of total timeout is shorter than the 2 s delay of the first answer, so attempt 1
  // fails before any head arrives.
  auto client = make_client({.total_timeout = 1s});
  MockAnswer late = test::ok("too late");
  late.delay = 2s;
  upstream_.push("/t/3/5/7", late);
  upstream_.push("/t/3/5/7", test::status(429));
  upstream_.push("/t/3/5/7", test::ok("tile"));

  const auto [outcome, elapsed] =
      fetch(upstream_.url("/t/{z}/{x}/{y}"), kAgent, 3, 5, 7, client.get());
  ASSERT_TRUE(std::holds_alternative<TileBytes>(outcome)) << describe(outcome);
  EXPECT_EQ(*std::get<TileBytes>(outcome), "tile");
  const auto warnings = upstream_warnings(log_);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0],
              MatchesRegex("Request error \\(attempt 1\\): Operation timed out after [0-9]+ "
                           "milliseconds with 0 bytes received"));
  EXPECT_EQ(warnings[1], "Rate limited (429) fetching tile z=3 x=5 y=7, backing off 0.2s");
  // Worked as 1 s of timeout, then 0.1 s before the 429, then 0.2 s before the tile.
  EXPECT_GE(elapsed, 1300ms);  // 1 s timeout, then 0.1 s and 0.2 s of back-off
}

TEST_F(FetchTest, RefusedConnectionsAreRetriedThenAnError) {
  backoff_ = kQuickBackoff;
  asio::io_context io;
  // The socket is bound to a free port but never listens, so connections to it are refused while
  // the port stays taken for the test.
  asio::ip::tcp::socket holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(holder.local_endpoint().port());
  // Dots are escaped for the regex; the trailing ".+" takes the system's reason text.
  const std::string refused = "Failed to connect to 127\\.0\\.0\\.1 port " + port +
                              " after [0-9]+ ms: .+";

  // Three refused attempts: two warnings with the waits of 0.1 s and 0.2 s between, then the last
  // failure as the error.
  const auto [outcome, elapsed] = fetch("http://127.0.0.1:" + port + "/{z}/{x}/{y}");
  EXPECT_THAT(error_message(outcome), MatchesRegex(refused));
  const auto warnings = upstream_warnings(log_);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], MatchesRegex("Request error \\(attempt 1\\): " + refused));
  EXPECT_THAT(warnings[1], MatchesRegex("Request error \\(attempt 2\\): " + refused));
  EXPECT_GE(elapsed, 300ms);
}

// A CR LF in the user agent is refused before any connection (the mock accepts none), yet it is
// retried like any request error.
TEST_F(FetchTest, UserAgentWithLineBreakFailsEveryAttemptBeforeSending) {
  backoff_ = kQuickBackoff;
  const auto [outcome, elapsed] =
      fetch(upstream_.url("/t/{z}/{x}/{y}"), "agent\r\nX-Injected: yes");
  EXPECT_EQ(error_message(outcome), "invalid HTTP header value for User-Agent");
  EXPECT_THAT(upstream_warnings(log_),
              ElementsAre("Request error (attempt 1): invalid HTTP header value for User-Agent",
                          "Request error (attempt 2): invalid HTTP header value for User-Agent"));
  EXPECT_EQ(upstream_.connections_accepted(), 0u);
  EXPECT_GE(elapsed, 300ms);
}

// The redirect is followed, but an error after it names the expanded template URL rather than the
// redirect target.
TEST_F(FetchTest, RedirectIsFollowedAndErrorsNameTheTemplateUrl) {
  upstream_.set("/t/3/5/7", test::redirect("/moved/3/5/7"));
  upstream_.push("/moved/3/5/7", test::ok("moved tile"));
  // Two answers are queued on the target: the first fetch gets the tile, the second gets the 502.
  upstream_.push("/moved/3/5/7", test::status(502));

  const auto first = fetch(upstream_.url("/t/{z}/{x}/{y}"));
  ASSERT_TRUE(std::holds_alternative<TileBytes>(first.outcome)) << describe(first.outcome);
  EXPECT_EQ(*std::get<TileBytes>(first.outcome), "moved tile");

  const auto second = fetch(upstream_.url("/t/{z}/{x}/{y}"));
  EXPECT_EQ(error_message(second.outcome),
            "Upstream 502 Bad Gateway for " + upstream_.url("/t/3/5/7"));
  EXPECT_THAT(log_.lines(), IsEmpty());
}

// Eleven hops, /r/0 to /r/11: the fetch fails once ten have been followed and retries from /r/0
// each time, so /r/0 sees 3 requests and /r/11 none.
TEST_F(FetchTest, EleventhRedirectIsARetriedRequestFailure) {
  backoff_ = kQuickBackoff;
  for (int i = 0; i < 11; ++i) {
    upstream_.set("/r/" + std::to_string(i), test::redirect("/r/" + std::to_string(i + 1)));
  }
  upstream_.set("/r/11", test::ok("never reached"));

  const auto [outcome, elapsed] = fetch(upstream_.url("/r/0"));
  EXPECT_EQ(error_message(outcome), "Maximum (10) redirects followed");
  EXPECT_THAT(upstream_warnings(log_),
              ElementsAre("Request error (attempt 1): Maximum (10) redirects followed",
                          "Request error (attempt 2): Maximum (10) redirects followed"));
  EXPECT_EQ(upstream_.request_count("/r/0"), 3u);
  EXPECT_EQ(upstream_.request_count("/r/11"), 0u);
  EXPECT_GE(elapsed, 300ms);
}

// Once the head has arrived, a body that stops coming is an error after the client's 1 s timeout
// and is not retried or logged.
TEST_F(FetchTest, BodyStallingAfterTheHeadIsAnErrorWithoutRetry) {
  auto client = make_client({.total_timeout = 1s});
  MockAnswer stalled = test::ok(std::string(100, 'x'));
  stalled.stall_after_head = true;
  upstream_.set("/t/3/5/7", stalled);

  const auto [outcome, elapsed] =
      fetch(upstream_.url("/t/{z}/{x}/{y}"), kAgent, 3, 5, 7, client.get());
  EXPECT_THAT(error_message(outcome),
              MatchesRegex("Operation timed out after [0-9]+ milliseconds with 0 out of 100 "
                           "bytes received"));
  EXPECT_EQ(upstream_.request_count(), 1u);
  EXPECT_THAT(log_.lines(), IsEmpty());
  // Bounded below the timeout plus the 2 s first back-off, so any retry wait would fail this.
  EXPECT_LT(elapsed, 2s + 1s);  // the timeout, and no back-off after it
}

// A streamed chunked body over the cap of 33554432 bytes (32 MiB) is an error at once, with no
// retry and no warning.
TEST_F(FetchTest, BodyOverTheLimitIsAnErrorWithoutRetry) {
  upstream_.set("/t/3/5/7", test::streamed(MockAnswer::Framing::kChunked));
  const auto [outcome, elapsed] = fetch(upstream_.url("/t/{z}/{x}/{y}"));
  EXPECT_EQ(error_message(outcome), "upstream body too large (over 33554432 bytes)");
  EXPECT_EQ(upstream_.request_count(), 1u);
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(FetchTest, RequestCarriesTheConfiguredHeaders) {
  upstream_.set("/t/3/5/7.png", test::ok("t"));
  const auto [outcome, elapsed] =
      fetch(upstream_.url("/t/{z}/{x}/{y}.png"), "MyTiles/1.0 (ops@example.invalid)");
  ASSERT_TRUE(std::holds_alternative<TileBytes>(outcome)) << describe(outcome);
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "MyTiles/1.0 (ops@example.invalid)");
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_EQ(requests[0].header_count("Accept-Encoding"), 0u);
}

// 200 fetches share one client on an io_context run by 4 threads; tile i asks for x=i and y=200-i,
// so each path and body is distinct.
TEST_F(FetchTest, ManyConcurrentFetchesShareTheClient) {
  constexpr std::uint32_t kCount = 200;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    upstream_.set("/t/12/" + n + "/" + std::to_string(kCount - i), test::ok("tile-" + n));
  }
  const std::string tmpl = upstream_.url("/t/{z}/{x}/{y}");
  asio::io_context io(4);
  std::vector<std::future<FetchOutcome>> outcomes;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // No backoff argument here, so the call's default is used.
    outcomes.push_back(asio::co_spawn(io, fetch_upstream(*client_, tmpl, kAgent, {12, i, kCount - i}),
                                      asio::use_future));
  }
  std::vector<std::thread> threads;
  // run_for bounds the run at 60 s; the ready check below then fails any fetch that had not
  // finished.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(60s); });
  for (auto& t : threads) t.join();

  for (std::uint32_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(outcomes[i].wait_for(0s), std::future_status::ready);
    const FetchOutcome o = outcomes[i].get();
    ASSERT_TRUE(std::holds_alternative<TileBytes>(o)) << describe(o);
    EXPECT_EQ(*std::get<TileBytes>(o), "tile-" + std::to_string(i));
  }
  EXPECT_EQ(upstream_.request_count(), kCount);
  EXPECT_THAT(log_.lines(), IsEmpty());
}

// With the default back-off the first 429 starts a 2 s wait; the 500 ms timer wins during it and
// the || operator cancels the fetch.
TEST_F(FetchTest, AbandonedFetchStopsDuringTheBackoff) {
  using namespace asio::experimental::awaitable_operators;
  upstream_.set("/t/3/5/7", test::status(429));
  const std::string tmpl = upstream_.url("/t/{z}/{x}/{y}");

  // Returns whether the timer won the race.
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
    // The fetch's own alternatives are merged into the result: the timer's
    // is the last one.
    auto winner = co_await (fetch_upstream(*client_, tmpl, kAgent, {3, 5, 7}) ||
                            timer.async_wait(asio::use_awaitable));
    co_return std::holds_alternative<std::monostate>(winner);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_async(race()));
  // Under 2 s shows the cancellation ended the back-off wait rather than sleeping through it, and
  // the single request shows no retry followed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(upstream_.request_count(), 1u);
}

// Each case uses its own MockUpstream, so request counts and answers start fresh.
TEST_F(FetchTest, PrimaryThenFallbackOnlyWhenThePrimaryFailed) {
  // The fallback is asked only after the primary failed (not after its
  // 404); without a tile from either, the primary's error stands.
  struct Case {
    const char* name;
    MockAnswer primary;
    std::optional<MockAnswer> fallback;  // none: no fallback configured
    std::string outcome;                 // "tile:<bytes>", "not found" or the error
    bool from_fallback;
    int primary_failures;  // calls of on_primary_failure
    std::size_t requests;
  };
  const std::string failed = "Upstream 500 Internal Server Error for ";
  const Case cases[] = {
      {"primary answers", test::ok("p"), test::ok("f"), "tile:p", false, 0, 1},
      {"primary says 404", test::status(404), test::ok("f"), "not found", false, 0, 1},
      {"fallback answers", test::status(500), test::ok("f"), "tile:f", true, 1, 2},
      {"both fail", test::status(500), test::status(502), failed, false, 1, 2},
      {"fallback says 404", test::status(500), test::status(404), failed, false, 1, 2},
      {"no fallback", test::status(500), std::nullopt, failed, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockUpstream up;
    up.set("/p/1/0/0.png", c.primary);
    // An empty fallback URL means the layer has no fallback.
    LayerConfig sources{up.url("/p/{z}/{x}/{y}.png"), {}};
    if (c.fallback) {
      up.set("/f/1/0/0.png", *c.fallback);
      sources.fallback_upstream_url = up.url("/f/{z}/{x}/{y}.png");
    }
    int primary_failures = 0;
    // Called once per primary failure, with the primary's error for its expanded URL.
    const std::function<void(const Error&)> heard = [&](const Error& e) {
      ++primary_failures;
      EXPECT_EQ(e.message, failed + up.url("/p/1/0/0.png"));
    };
    // Layer name, its sources, and the client, user agent and back-off the fetches use.
    const Sources layer_sources("osm", sources, {client_, kAgent, backoff_});
    const Fetched got = run_async(fetch_from_sources(layer_sources, {1, 0, 0}, heard));
    std::string outcome = "not found";
    if (got.has_tile()) outcome = "tile:" + *got.tile;
    // Unavailable carries the primary's error even when the fallback also failed or answered 404.
    if (got.outcome == Outcome::Unavailable) outcome = got.error ? got.error->message : "no error";
    // Cases naming an upstream error are completed here with the primary's expanded URL.
    EXPECT_EQ(outcome, c.outcome.starts_with("Upstream") ? c.outcome + up.url("/p/1/0/0.png") : c.outcome);
    EXPECT_EQ(got.outcome == Outcome::Fallback, c.from_fallback);
    EXPECT_EQ(primary_failures, c.primary_failures);
    EXPECT_EQ(up.request_count(), c.requests);
  }
}

// The memory of a source's failure, step by step on a fake clock: one
// attempt at a time once the down time is up, a failed probe starts a new
// one, a dropped probe lets the next fetch try, an answer brings the source
// back. Without a down time nothing is remembered.
TEST(SourceHealthTest, DownTimeProbesAndReturn) {
  using Change = SourceHealth::Change;
  using Failure = SourceHealth::Failure;
  // The clock starts at the epoch and advances only when the test moves now, which the lambda
  // reads by reference.
  std::chrono::steady_clock::time_point now{};
  SourceHealth health(std::chrono::seconds(30), [&] { return now; });

  // Both attempts are admitted while the source is up; admit yields nothing once it is down.
  auto a = health.admit();
  auto straggler = health.admit();
  ASSERT_TRUE(a && straggler);
  // A single timeout takes the source down at once.
  EXPECT_EQ(a->failed({1, 0, 0}, Failure::Timeout), Change::WentDown);
  EXPECT_TRUE(health.down());
  // Began before it went down: adds nothing, and gets no new down time.
  EXPECT_EQ(straggler->failed({1, 1, 0}, Failure::Timeout), Change::None);
  EXPECT_FALSE(health.admit());

  // After the full 30 s, one probe is let through.
  now += std::chrono::seconds(30);
  auto probe = health.admit();
  ASSERT_TRUE(probe);
  EXPECT_FALSE(health.admit());  // one probe at a time
  // The probe's failure changes nothing while down, but starts a new 30 s of down time: still
  // refused at 29 s, admitted at 30 s.
  EXPECT_EQ(probe->failed({1, 0, 0}, Failure::Error), Change::None);
  probe.reset();
  EXPECT_FALSE(health.admit());  // a new down time from the probe's failure
  now += std::chrono::seconds(29);
  EXPECT_FALSE(health.admit());
  now += std::chrono::seconds(1);
  {
    // An attempt destroyed without reporting frees the probe slot for the next fetch.
    auto dropped = health.admit();
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(health.admit());
  }  // cancelled without a report
  auto second = health.admit();
  ASSERT_TRUE(second);
  // An answer brings the source back; once up, admit succeeds even while second is still held.
  EXPECT_EQ(second->answered(), Change::CameBack);
  EXPECT_FALSE(health.down());
  EXPECT_TRUE(health.admit());

  // With a zero down time, ten failures, alternating error and timeout, never take the source
  // down.
  SourceHealth never(std::chrono::seconds(0), [&] { return now; });
  for (std::uint32_t i = 0; i < 2 * SourceHealth::kFailuresToGoDown; ++i) {
    auto attempt = never.admit();
    ASSERT_TRUE(attempt);
    const Failure how = i % 2 ? Failure::Error : Failure::Timeout;
    EXPECT_EQ(attempt->failed({5, i, 0}, how), Change::None);
  }
  EXPECT_FALSE(never.down());
}

// Which runs of attempts take a source down: five failures in a row on
// different tiles within one down time, or one timeout. A tile failing
// again counts once; an answer, or a failure further than the down time
// from the first of the run, starts the count over.
TEST(SourceHealthTest, FailuresOnDifferentTilesInARow) {
  // The cases below are written for a threshold of five.
  static_assert(SourceHealth::kFailuresToGoDown == 5);
  // Steps, one fetch each: "f<x>" a failure of tile x, "t<x>" a timeout of
  // tile x, "a" an answer, "+" 10 s pass. `down_at` is the step after which
  // the source is down (none: it stays up).
  struct Case {
    const char* name;
    const char* steps;
    std::optional<std::size_t> down_at;
  };
  // "spread" has its fifth failure 30 s after its first, which already counts as outside the down
  // time; in "the count starts over" the late f5 begins a new run that ends down with f4 at step
  // 11.
  const Case cases[] = {
      {"five different tiles", "f1 f2 f3 f4 f5", 4},
      {"one tile again and again", "f1 f1 f1 f1 f1 f1 f1 f1", std::nullopt},
      {"repeats count once", "f1 f1 f2 f2 f3 f1 f4 f4 f5", 8},
      {"an answer between starts over", "f1 f2 f3 f4 a f5 f6 f7 f8", std::nullopt},
      {"four, an answer, five", "f1 f2 f3 f4 a f1 f2 f3 f4 f5", 9},
      {"spread over more than the down time", "f1 f2 + f3 + f4 + f5", std::nullopt},
      {"the count starts over at the late one", "f1 f2 f3 f4 + + + f5 f1 f2 f3 f4", 11},
      {"within the down time", "f1 + f2 + f3 f4 f5", 6},
      {"one timeout", "t1", 0},
      {"a timeout after failures", "f1 f2 t2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point now{};
    SourceHealth health(std::chrono::seconds(30), [&] { return now; });
    std::istringstream steps(c.steps);
    std::string step;
    // A step that reports neither failure nor answer still takes an attempt, which is dropped at
    // the end of the iteration.
    for (std::size_t i = 0; steps >> step; ++i) {
      SCOPED_TRACE(fmt::format("step {}: {}", i, step));
      auto attempt = health.admit();
      ASSERT_TRUE(attempt);  // never down before `down_at`
      // Digits after the letter give x; "a" and "+" use 0.
      const std::uint32_t x = step.size() > 1 ? std::stoul(step.substr(1)) : 0;
      const TileKey tile{9, x, 7};
      SourceHealth::Change change = SourceHealth::Change::None;
      switch (step[0]) {
        case 'f': change = attempt->failed(tile, SourceHealth::Failure::Error); break;
        case 't': change = attempt->failed(tile, SourceHealth::Failure::Timeout); break;
        case 'a': change = attempt->answered(); break;
        case '+': now += std::chrono::seconds(10); break;
      }
      // An empty down_at never equals a step index, so such a case expects no change at every
      // step.
      const bool went_down = c.down_at == i;
      EXPECT_EQ(change, went_down ? SourceHealth::Change::WentDown : SourceHealth::Change::None);
      EXPECT_EQ(health.down(), went_down);
      // Once down, admit would fail, so the remaining steps are not run.
      if (went_down) break;
    }
    EXPECT_EQ(health.down(), c.down_at.has_value());
  }
}

// What the real client's failures count for, over five different tiles and
// over one tile five times: a 5xx or a refused connection counts, and five
// of them on different tiles take the source down; a timeout takes it down
// at once; an answer (404, 429, 403) never; nor does a limit of this
// process (a body over the size cap, bodies in flight over their budget),
// which the source did nothing for.
TEST_F(FetchTest, WhatTakesASourceDown) {
  asio::io_context io;
  asio::ip::tcp::socket holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Base URL of a port bound but not listening, for the refused-connection case.
  const std::string refused = "http://127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  MockAnswer stalls = test::ok("late");
  stalls.delay = 5s;
  MockAnswer too_large = test::ok("");
  too_large.stall_after_head = true;
  // The announced length is one byte over the cap, so the fetch fails on size and the source sent
  // nothing wrong.
  too_large.announced_length = kMaxUpstreamBodyBytes + 1;
  auto quick_timeout = make_client({.total_timeout = 300ms});
  // A client whose budget for bodies in flight is too small for the 100-byte tile.
  auto tiny_budget = make_client({.max_bodies_in_flight = 10});

  struct Case {
    const char* name;
    std::optional<MockAnswer> answer;  // none: a refused connection
    std::shared_ptr<HttpClient> client;
    std::size_t tiles_to_go_down;  // 0: never
    bool one_tile_takes_it_down;
  };
  const Case cases[] = {
      {"500", test::status(500), client_, 5, false},
      {"503", test::status(503), client_, 5, false},
      {"refused connection", std::nullopt, client_, 5, false},
      {"timeout", stalls, quick_timeout, 1, true},
      {"404", test::status(404), client_, 0, false},
      {"429 after every attempt", test::status(429), client_, 0, false},
      {"403", test::status(403), client_, 0, false},
      {"body over the size cap", too_large, client_, 0, false},
      {"bodies in flight over the budget", test::ok(std::string(100, 'b')), tiny_budget, 0,
       false},
  };
  // Returns at once while recording waits, so the 429 retries here take no time.
  test::ManualSleeper sleeper(test::ManualSleeper::Mode::kAtOnce);
  for (const Case& c : cases) {
    for (const bool different_tiles : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, different_tiles ? "different tiles" : "one tile"));
      MockUpstream up;
      // A refused case points at the unused port; other cases answer every tile x from 0 to 4
      // alike.
      const std::string base = c.answer ? up.url() : refused;
      if (c.answer) {
        for (std::uint32_t x = 0; x < 5; ++x) up.set(fmt::format("/p/9/{}/7", x), *c.answer);
      }
      // 30 s down time, zero back-off, and a fresh Sources per run, so health starts up every
      // time.
      const Sources sources("osm", LayerConfig{base + "/p/{z}/{x}/{y}", {}},
                            {c.client, kAgent, {0ms, &sleeper}}, 30s);
      for (std::uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const TileKey key{9, different_tiles ? i : 0u, 7};
        const Fetched got =
            run_async(fetch_from_sources(sources, key));
        EXPECT_NE(got.outcome, Outcome::Miss);
        // Over different tiles the source is down from fetch number tiles_to_go_down onwards (the
        // fifth for 5xx and refusals, the first for a timeout); over one tile only a timeout
        // counts.
        const bool down = different_tiles
                              ? c.tiles_to_go_down != 0 && i + 1 >= c.tiles_to_go_down
                              : c.one_tile_takes_it_down;
        EXPECT_EQ(sources.primary.health.down(), down);
      }
    }
  }
}

// A source that accepts connections and then stalls: once one fetch of it
// has timed out, the fetches still waiting for it go to the fallback at
// once, and so do those that start later, without asking it. The one that
// timed out does not try again. Without a down time each waits for its own
// answer and the timed-out fetch backs off for its next attempt.
TEST_F(FetchTest, StallingSourceSendsTheWaitingFetchesToTheFallback) {
  // 30 s: a timeout takes the source down; 0 s: it never goes down.
  for (const auto down_for : {30s, 0s}) {
    SCOPED_TRACE(down_for.count());
    LogCapture log;
    MockUpstream up;
    MockAnswer stalls = test::ok("late");
    stalls.delay = 30s;
    for (std::uint32_t x = 0; x < 4; ++x) {
      up.set(fmt::format("/p/9/{}/7", x), stalls);
      up.set(fmt::format("/f/9/{}/7", x), test::ok("fallback"));
    }
    // The two clients split by tile through ClientByTile: tile 0 times out after 500 ms, the
    // others would wait a minute.
    auto patient = make_client({.total_timeout = 60s});
    auto impatient = make_client({.total_timeout = 500ms});
    test::ManualSleeper sleeper;  // a back-off waits until released: never here
    // Tile 0 times out first; the others would wait a minute.
    const Sources sources("osm", LayerConfig{up.url("/p/{z}/{x}/{y}"), up.url("/f/{z}/{x}/{y}")},
                          {std::make_shared<ClientByTile>("/9/0/7", impatient, patient), kAgent,
                           {2s, &sleeper}},
                          down_for);
    asio::io_context io;
    // One signal per fetch, so the cleanup can cancel only those still running.
    asio::cancellation_signal stop[3];
    auto start = [&](std::uint32_t x, asio::cancellation_signal& signal) {
      return asio::co_spawn(io, fetch_from_sources(sources, {9, x, 7}),
                            asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    };
    // Runs handlers one at a time until done holds or 20 s pass, then reports done.
    auto run_until = [&](auto done) {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
      return done();
    };
    // Two fetches (1 and 2) wait on the stalled source before the third (0)
    // times out.
    std::future<Fetched> fetches[3];
    auto ready = [&](int i) {
      return !fetches[i].valid() || fetches[i].wait_for(0s) == std::future_status::ready;
    };
    auto all_ready = [&] { return ready(0) && ready(1) && ready(2); };
    // However the test ends, nothing of it is left running.
    const std::unique_ptr<void, std::function<void(void*)>> drain(&io, [&](void*) {
      for (int i = 0; i < 3; ++i) {
        if (!ready(i)) stop[i].emit(asio::cancellation_type::terminal);
      }
      run_until(all_ready);
    });
    fetches[1] = start(1, stop[1]);
    fetches[2] = start(2, stop[2]);
    // Fetches 1 and 2 must both be waiting on the primary before fetch 0 starts and times out.
    ASSERT_TRUE(run_until([&] { return up.request_count() == 2; }));
    fetches[0] = start(0, stop[0]);

    // Without down time, fetch 0 is parked in its 2 s back-off, nothing has finished and the
    // primary has had 3 requests; the guard then cancels all three.
    if (down_for.count() == 0) {
      ASSERT_TRUE(run_until([&] { return sleeper.parked() == 1; }));  // backing off
      EXPECT_THAT(sleeper.requested(), ElementsAre(2s));
      EXPECT_FALSE(ready(0) || ready(1) || ready(2));
      EXPECT_EQ(up.request_count(), 3u);
      continue;
    }

    // With down time, the timeout sends all three fetches, the two waiting ones included, to the
    // fallback.
    ASSERT_TRUE(run_until(all_ready));
    for (auto& f : fetches) {
      const Fetched got = f.get();
      EXPECT_EQ(got.outcome, Outcome::Fallback);
      ASSERT_TRUE(got.has_tile());
      EXPECT_EQ(*got.tile, "fallback");
    }
    // No back-off was asked for: the timed-out fetch did not retry the primary.
    EXPECT_TRUE(sleeper.requested().empty());
    EXPECT_TRUE(sources.primary.health.down());
    // A later fetch does not ask the primary at all.
    const Fetched later = run_async(fetch_from_sources(sources, {9, 3, 7}));
    EXPECT_EQ(later.outcome, Outcome::Fallback);
    std::size_t primary_requests = 0;
    for (const auto& r : up.requests()) primary_requests += r.target.starts_with("/p/") ? 1 : 0;
    // Only the first three fetches reached the primary; tile 3 did not.
    EXPECT_EQ(primary_requests, 3u);
    std::size_t downs = 0;
    for (const auto& line : log.lines()) downs += line.contains("Upstream source down") ? 1 : 0;
    // Going down is logged once, not once per fetch.
    EXPECT_EQ(downs, 1u);
  }
}

TEST(FetchHttps, TileFromServerTrustedThroughSslCertFile) {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  test::TestCertificates certs;
  test::TempDir files;
  files.write("4/8/9.png", "tls tile");
  // The server's certificate comes from the test certificates whose CA file SSL_CERT_FILE names,
  // so the trust comes from the environment, not from the client's options.
  test::ScopedEnv trust("SSL_CERT_FILE", certs.ca_file().string());
  test::TlsFileServer server(certs.server_cert(), certs.server_key(), files.path());
  auto client = make_client();

  const FetchOutcome o = run_async(
      fetch_upstream(*client, server.url("/{z}/{x}/{y}.png"), kAgent, {4, 8, 9}));
  ASSERT_TRUE(std::holds_alternative<TileBytes>(o)) << describe(o);
  EXPECT_EQ(*std::get<TileBytes>(o), "tls tile");
}

}  // namespace
}  // namespace gravlin
