#include "upstream/http_client.hpp"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async_run.hpp"
#include "client_support.hpp"
#include "mock_upstream.hpp"
#include "tls_server.hpp"
#include "util/large_blocks.hpp"

namespace gravlin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::MockAnswer;
using test::MockUpstream;
using test::run_async;
using ::testing::MatchesRegex;

constexpr const char* kAgent = "gravlin-test/1.0 (+https://example.invalid/contact)";

using test::make_client;

HttpReply get(HttpClient& client, std::string url, std::string agent = kAgent) {
  return run_async(client.get(std::move(url), std::move(agent)));
}

std::string error_of(const HttpReply& r) { return r.error ? r.error->message : "<none>"; }

// Polls `cond` for up to five seconds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Expects `reply` to have ended with operation_aborted.
void expect_aborted(std::future<HttpReply>& reply) {
  ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
  try {
    reply.get();
    ADD_FAILURE() << "expected operation_aborted";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("no_proxy", "127.0.0.1,localhost", 1); }

  MockUpstream upstream_;
  std::shared_ptr<HttpClient> client_ = make_client();
};

// A conditional GET sends the validators it is given, and every answer's
// own ETag and Last-Modified come back with it; a plain GET sends neither
// condition.
TEST_F(HttpClientTest, ConditionalRequestsAndTheValidatorsOfTheAnswer) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Row {
    const char* name;
    std::optional<Validators> have;  // absent: a plain get()
    MockAnswer answer;
    std::optional<std::string> if_none_match, if_modified_since;  // as sent
    int status;
    Validators got;
  };
  auto with = [](MockAnswer a, std::vector<std::pair<std::string, std::string>> h) {
    a.headers = std::move(h);
    return a;
  };
  const Row rows[] = {
      {"plain get", std::nullopt, with(test::ok("png"), {{"ETag", "\"v1\""}}), std::nullopt,
       std::nullopt, 200, {"\"v1\"", ""}},
      {"both conditions, 304", Validators{"\"v1\"", date},
       with(test::status(304), {{"ETag", "\"v1\""}, {"Last-Modified", date}}), "\"v1\"", date,
       304, {"\"v1\"", date}},
      {"weak tag only, changed", Validators{"W/\"v1\"", ""},
       with(test::ok("new"), {{"etag", "W/\"v2\""}}), "W/\"v1\"", std::nullopt, 200,
       {"W/\"v2\"", ""}},
      {"date only", Validators{"", date}, test::ok("new"), std::nullopt, date, 200, {}},
      {"no validators is a plain request", Validators{}, test::ok("new"), std::nullopt,
       std::nullopt, 200, {}},
      {"a line break is never sent", Validators{"\"a\"\r\nX-Evil: 1", date}, test::ok("new"),
       std::nullopt, date, 200, {}},
      {"404 without validators", std::nullopt, test::status(404),
       std::nullopt, std::nullopt, 404, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MockUpstream upstream;
    upstream.set("/t", r.answer);
    HttpReply reply;
    if (r.have) {
      reply = run_async(client_->get_if_changed(upstream.url("/t"), kAgent, *r.have));
    } else {
      reply = get(*client_, upstream.url("/t"));
    }
    ASSERT_EQ(reply.status, std::optional<int>(r.status)) << error_of(reply);
    EXPECT_EQ(reply.validators, r.got);
    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("If-None-Match"), r.if_none_match);
    EXPECT_EQ(requests[0].header("If-Modified-Since"), r.if_modified_since);
    EXPECT_EQ(requests[0].header_count("X-Evil"), 0u);
  }
}

// The validators are the final answer's, not those of a redirect on the way.
TEST_F(HttpClientTest, ValidatorsOfARedirectAreNotTheAnswers) {
  MockAnswer moved = test::redirect("/final");
  moved.headers.emplace_back("ETag", "\"of-the-redirect\"");
  upstream_.set("/start", moved);
  upstream_.set("/final", test::ok("png"));
  const HttpReply reply = get(*client_, upstream_.url("/start"));
  ASSERT_EQ(reply.status, std::optional<int>(200)) << error_of(reply);
  EXPECT_TRUE(reply.validators.empty()) << reply.validators.etag;
}

TEST_F(HttpClientTest, ReplyShapeFollowsTheFinalStatus) {
  struct Row {
    const char* name;
    MockAnswer answer;
    int status;
    std::optional<std::string> body;  // absent: no body handed out
  };
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const Row rows[] = {
      {"200 with bytes", test::ok(png), 200, png},
      {"200 empty", test::ok(""), 200, ""},
      {"204", test::status(204), 204, ""},
      {"201", test::status(201, "made"), 201, "made"},
      {"404 body dropped", test::status(404, "no such tile"), 404, std::nullopt},
      {"429", test::status(429, "slow down"), 429, std::nullopt},
      {"500", test::status(500, "boom"), 500, std::nullopt},
      {"599", test::status(599), 599, std::nullopt},
      {"302 without Location is final", test::status(302), 302, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    upstream_.push("/shape", row.answer);
    const HttpReply r = get(*client_, upstream_.url("/shape"));
    ASSERT_EQ(r.status, row.status);
    EXPECT_FALSE(r.error) << error_of(r);
    if (row.body) {
      ASSERT_TRUE(r.body);
      EXPECT_EQ(*r.body, *row.body);
    } else {
      EXPECT_FALSE(r.body);
    }
  }
  EXPECT_EQ(upstream_.request_count("/shape"), std::size(rows));
}

TEST_F(HttpClientTest, SendsExactlyTheAgreedRequestHeaders) {
  struct Row {
    const char* name;
    std::string agent;
    std::string received;
  };
  const Row rows[] = {
      {"plain", kAgent, kAgent},
      {"tab and UTF-8 are valid", "agent\twith tab caf\xc3\xa9", "agent\twith tab caf\xc3\xa9"},
      {"empty", "", ""},
      // Receivers strip blanks around a value; the header is still sent.
      {"blanks only", "  \t ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = upstream_.request_count();
    upstream_.push("/h/1/2/3.png?key=a%20b&x={x}", test::ok("t"));
    const HttpReply r = get(*client_, upstream_.url("/h/1/2/3.png?key=a%20b&x={x}"), row.agent);
    ASSERT_EQ(r.status, 200) << error_of(r);
    const auto requests = upstream_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& req = requests.back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/h/1/2/3.png?key=a%20b&x={x}");
    EXPECT_EQ(req.header_count("User-Agent"), 1u);
    EXPECT_EQ(req.header("User-Agent"), row.received);
    EXPECT_EQ(req.header_count("Accept"), 1u);
    EXPECT_EQ(req.header("Accept"), "*/*");
    EXPECT_EQ(req.header_count("Accept-Encoding"), 0u);
  }
}

// A handle kept from earlier transfers sends what a new one sends: the same
// request head, byte for byte, whatever the requests before it on the handle
// carried (conditions, another user agent).
TEST_F(HttpClientTest, ReusedHandlesSendTheBytesOfNewOnes) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string agent_fields = "Accept: */*\r\nUser-Agent: " + std::string(kAgent) + "\r\n";
  struct Row {
    const char* name;
    std::string agent;
    std::optional<Validators> have;  // absent: a plain get()
    std::string fields;              // after the request line and Host
  };
  const Row rows[] = {
      {"plain", kAgent, std::nullopt, agent_fields},
      {"both conditions", kAgent, Validators{"\"v1\"", date},
       agent_fields + "If-None-Match: \"v1\"\r\nIf-Modified-Since: " + date + "\r\n"},
      {"plain after conditions", kAgent, std::nullopt, agent_fields},
      {"tag only", kAgent, Validators{"W/\"v2\"", ""}, agent_fields + "If-None-Match: W/\"v2\"\r\n"},
      {"date only", kAgent, Validators{"", date}, agent_fields + "If-Modified-Since: " + date + "\r\n"},
      {"no validators after conditions", kAgent, Validators{}, agent_fields},
      {"another agent", "other/2.0", std::nullopt, "Accept: */*\r\nUser-Agent: other/2.0\r\n"},
      {"another agent with a condition", "other/2.0", Validators{"\"v3\"", ""},
       "Accept: */*\r\nUser-Agent: other/2.0\r\nIf-None-Match: \"v3\"\r\n"},
      {"empty agent", "", std::nullopt, "Accept: */*\r\nUser-Agent:\r\n"},
      {"the first agent again", kAgent, std::nullopt, agent_fields},
  };
  // First with a new client for each request (a new handle), then with one
  // client for all (each request on the handle of the one before).
  std::shared_ptr<HttpClient> shared = make_client();
  for (const bool reused : {false, true}) {
    int n = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (reused ? ", reused handle" : ", new handle"));
      const std::string path = "/r/" + std::to_string(reused) + "/" + std::to_string(n++) + ".png";
      upstream_.push(path, test::ok("t"));
      std::shared_ptr<HttpClient> client = reused ? shared : make_client();
      const HttpReply r =
          row.have ? run_async(client->get_if_changed(upstream_.url(path), row.agent, *row.have))
                   : get(*client, upstream_.url(path), row.agent);
      ASSERT_EQ(r.status, 200) << error_of(r);
      const auto requests = upstream_.requests();
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(requests.back().head, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                          std::to_string(upstream_.port()) + "\r\n" +
                                          row.fields + "\r\n");
    }
  }
}

TEST_F(HttpClientTest, UserAgentWithControlCharacterNeverReachesTheWire) {
  const std::string agents[] = {
      "agent\r\nX-Injected: 1", "agent\nX-Injected: 1", "agent\r", "bell\x07",
      std::string("nul\0byte", 8), "del\x7f",
  };
  for (const auto& agent : agents) {
    SCOPED_TRACE(::testing::PrintToString(agent));
    const HttpReply r = get(*client_, upstream_.url("/tile"), agent);
    EXPECT_FALSE(r.status);
    EXPECT_FALSE(r.body);
    EXPECT_EQ(error_of(r), "invalid HTTP header value for User-Agent");
  }
  EXPECT_EQ(upstream_.connections_accepted(), 0u);
}

TEST_F(HttpClientTest, UnparsableUrlFailsBeforeConnecting) {
  struct Row {
    const char* name;
    std::string url;
    const char* error;
  };
  const Row rows[] = {
      {"space", upstream_.url("/a b"), "URL using bad/illegal format or missing URL"},
      {"line break", upstream_.url("/a\r\nX-Injected: 1"),
       "URL using bad/illegal format or missing URL"},
      {"empty", "", "URL using bad/illegal format or missing URL"},
      {"other scheme", "ftp://127.0.0.1/tile", "Protocol \"ftp\" not supported or disabled in libcurl"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpReply r = get(*client_, row.url);
    EXPECT_FALSE(r.status);
    EXPECT_EQ(error_of(r), row.error);
  }
  EXPECT_EQ(upstream_.connections_accepted(), 0u);
}

TEST_F(HttpClientTest, RefusedConnectionIsARequestFailure) {
  // Bound but not listening: connecting is refused, and no one else can take
  // the port while the socket is held.
  asio::io_context io;
  asio::ip::tcp::socket holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = holder.local_endpoint().port();

  const HttpReply r = get(*client_, "http://127.0.0.1:" + std::to_string(port) + "/tile");
  EXPECT_FALSE(r.status);
  EXPECT_FALSE(r.body);
  EXPECT_THAT(error_of(r), MatchesRegex("Failed to connect to 127\\.0\\.0\\.1 port " +
                                        std::to_string(port) + " after [0-9]+ ms: .+"));
}

TEST_F(HttpClientTest, FollowsUpToTenRedirectsAndFailsOnTheEleventh) {
  // /r/0 -> /r/1 -> ... -> /r/11 -> /end, cycling through every redirect status
  // and through absolute and relative locations.
  const unsigned codes[] = {301, 302, 303, 307, 308};
  for (int i = 0; i <= 11; ++i) {
    const std::string next = i == 11 ? "/end" : "/r/" + std::to_string(i + 1);
    upstream_.set("/r/" + std::to_string(i),
                  test::redirect(i % 2 ? upstream_.url(next) : next, codes[i % 5]));
  }
  upstream_.set("/end", test::ok("arrived"));

  {
    SCOPED_TRACE("ten redirects");
    const HttpReply r = get(*client_, upstream_.url("/r/2"));
    ASSERT_EQ(r.status, 200) << error_of(r);
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, "arrived");
  }
  {
    SCOPED_TRACE("eleven redirects");
    const auto before = upstream_.request_count("/end");
    const HttpReply r = get(*client_, upstream_.url("/r/1"));
    EXPECT_FALSE(r.status);
    EXPECT_FALSE(r.body);
    EXPECT_EQ(error_of(r), "Maximum (10) redirects followed");
    EXPECT_EQ(upstream_.request_count("/end"), before);
  }
}

TEST_F(HttpClientTest, RedirectToAnotherProtocolIsRefused) {
  upstream_.set("/away", test::redirect("file:///etc/passwd"));
  const HttpReply r = get(*client_, upstream_.url("/away"));
  EXPECT_FALSE(r.status);
  EXPECT_FALSE(r.body);
  EXPECT_EQ(error_of(r), "Protocol \"file\" not supported or disabled in libcurl");
}

TEST_F(HttpClientTest, RedirectStatusesAreFinalWhenTheyAreNotFollowed) {
  // Without a usable Location the redirect's own head is the answer.
  struct Row {
    const char* name;
    MockAnswer answer;
    int status;
  };
  const Row rows[] = {
      {"301 without Location", test::status(301), 301},
      {"302 with empty Location", test::redirect(""), 302},
      {"304", test::status(304), 304},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    upstream_.push("/redirect", row.answer);
    const HttpReply r = get(*client_, upstream_.url("/redirect"));
    EXPECT_EQ(r.status, row.status);
    EXPECT_FALSE(r.error) << error_of(r);
    EXPECT_FALSE(r.body);
  }
}

TEST_F(HttpClientTest, BodyThatStallsAfterTheHeadFailsWithTheStatusKept) {
  auto client = make_client({.total_timeout = 1s});
  MockAnswer stalled = test::ok(std::string(100, 'x'));
  stalled.stall_after_head = true;
  upstream_.push("/stall", stalled);

  const HttpReply r = get(*client, upstream_.url("/stall"));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.body);
  EXPECT_THAT(error_of(r),
              MatchesRegex("Operation timed out after [0-9]+ milliseconds with 0 out of 100 "
                           "bytes received"));
}

TEST_F(HttpClientTest, BodyOverTheLimitFailsWithTheStatusKept) {
  using Framing = MockAnswer::Framing;
  // Declared too long: refused on the head alone, with not a byte sent after
  // it (waiting would end in the timeout instead).
  MockAnswer declared = test::ok("");
  declared.stall_after_head = true;
  declared.announced_length = kMaxUpstreamBodyBytes + 1;
  struct Row {
    const char* name;
    MockAnswer answer;
  };
  const Row rows[] = {
      {"declared one byte over", declared},
      {"chunked without end", test::streamed(Framing::kChunked)},
      {"until close without end", test::streamed(Framing::kUntilClose)},
      {"chunked one byte over", test::streamed(Framing::kChunked, kMaxUpstreamBodyBytes + 1)},
      {"until close one byte over",
       test::streamed(Framing::kUntilClose, kMaxUpstreamBodyBytes + 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    upstream_.push("/big", row.answer);
    const HttpReply r = get(*client_, upstream_.url("/big"));
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.body);
    EXPECT_EQ(error_of(r), "upstream body too large (over 33554432 bytes)");
  }
  // The client goes on serving after the transfers it cut off.
  upstream_.push("/after", test::ok("fine"));
  const HttpReply after = get(*client_, upstream_.url("/after"));
  ASSERT_TRUE(after.body) << error_of(after);
  EXPECT_EQ(*after.body, "fine");
}

TEST_F(HttpClientTest, BodiesInFlightStayWithinTheClientsBudget) {
  // A body that would take the bodies in flight past the budget fails like
  // one over the limit; what it had counted is given back, and so is what
  // every finished transfer counted.
  auto client = make_client(HttpClientOptions{.max_bodies_in_flight = 100'000});
  upstream_.push("/over", test::ok(std::string(100'001, 'o')));
  const HttpReply over = get(*client, upstream_.url("/over"));
  EXPECT_EQ(over.status, 200);
  EXPECT_FALSE(over.body);
  EXPECT_EQ(error_of(over), "upstream bodies in flight over 100000 bytes");
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    upstream_.push("/fits", test::ok(std::string(100'000, 'f')));
    const HttpReply fits = get(*client, upstream_.url("/fits"));
    ASSERT_TRUE(fits.body) << error_of(fits);
    EXPECT_EQ(fits.body->size(), 100'000u);
  }
}

TEST_F(HttpClientTest, AChunkedBodyIsNotReservedAtTheLengthBesideIt) {
  // A body is reserved whole at its first bytes only when the head's
  // Content-Length is the body's own. Beside a Transfer-Encoding it is not
  // (curl reads the chunks and ignores it), and reserving it would charge
  // the budget for bytes that never come: this 20 kB body would fail as
  // over a budget of 100 kB.
  auto client = make_client(HttpClientOptions{.max_bodies_in_flight = 100'000});
  test::MockAnswer chunked = test::streamed(test::MockAnswer::Framing::kChunked, 20'000);
  chunked.headers.emplace_back("Content-Length", "5000000");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    upstream_.push("/tile", chunked);
    const HttpReply r = get(*client, upstream_.url("/tile"));
    ASSERT_TRUE(r.body) << error_of(r);
    EXPECT_EQ(*r.body, std::string(20'000, 's'));
  }
}

TEST_F(HttpClientTest, ABodyHandedOutCountsUntilItsLastHolderLetsItGo) {
  // A body waiting for a slow client to take it is memory all the same: it
  // counts against the budget until the last copy of it goes.
  auto client = make_client(HttpClientOptions{.max_bodies_in_flight = 100'000});
  upstream_.set("/a", test::ok(std::string(60'000, 'a')));
  upstream_.set("/b", test::ok(std::string(60'000, 'b')));
  HttpReply a = get(*client, upstream_.url("/a"));
  ASSERT_TRUE(a.body) << error_of(a);
  TileBytes held_elsewhere = a.body;  // as a slow client's answer holds it
  a.body.reset();
  const HttpReply refused = get(*client, upstream_.url("/b"));
  EXPECT_FALSE(refused.body);
  EXPECT_EQ(error_of(refused), "upstream bodies in flight over 100000 bytes");

  // Let go on another thread, as a connection's thread does.
  std::thread([body = std::move(held_elsewhere)]() mutable { body.reset(); }).join();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const HttpReply b = get(*client, upstream_.url("/b"));
    ASSERT_TRUE(b.body) << error_of(b);
    EXPECT_EQ(*b.body, std::string(60'000, 'b'));
  }
}

TEST_F(HttpClientTest, AFreedLargeBodyGoesBackToTheSystem) {
  // glibc raises its mmap threshold to the size of each larger mapped block
  // freed: without the fixed threshold, once a 16 MiB body has gone, a 2 MiB
  // one would come from an arena, which keeps it after it is freed.
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's allocator ignores mallopt: large blocks stay with it, which "
                  "costs memory, not correctness (the other tests run so)";
#endif
  auto client = make_client();  // sets the threshold
  // Through volatile pointers, so that the compiler cannot drop a pair.
  void* (*volatile allocate)(std::size_t) = std::malloc;
  void (*volatile release)(void*) = std::free;
  void* first = allocate(16 << 20);
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, 16 << 20);
  release(first);
  for (const std::size_t size : {kLargeBlockBytes, std::size_t{2} << 20, std::size_t{12} << 20}) {
    SCOPED_TRACE(size);
    const std::size_t before = ::mallinfo2().hblkhd;
    void* body = allocate(size);
    ASSERT_NE(body, nullptr);
    std::memset(body, 2, size);
    const std::size_t held = ::mallinfo2().hblkhd;
    EXPECT_GE(held, before + size);  // a mapping of its own
    release(body);
    EXPECT_LE(::mallinfo2().hblkhd + size, held);  // and unmapped when freed
  }
}

TEST_F(HttpClientTest, BodyOfExactlyTheLimitArrivesWhole) {
  using Framing = MockAnswer::Framing;
  struct Row {
    const char* name;
    MockAnswer answer;
    char filler;
  };
  const Row rows[] = {
      {"declared", test::ok(std::string(kMaxUpstreamBodyBytes, 'b')), 'b'},
      {"chunked", test::streamed(Framing::kChunked, kMaxUpstreamBodyBytes), 's'},
      {"until close", test::streamed(Framing::kUntilClose, kMaxUpstreamBodyBytes), 's'},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    upstream_.push("/limit", row.answer);
    const HttpReply r = get(*client_, upstream_.url("/limit"));
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.body) << error_of(r);
    EXPECT_EQ(r.body->size(), kMaxUpstreamBodyBytes);
    EXPECT_EQ(r.body->find_first_not_of(row.filler), std::string::npos);
  }
}

TEST_F(HttpClientTest, TimeoutBeforeTheHeadIsANoResponseFailure) {
  auto client = make_client({.total_timeout = 1s});
  MockAnswer slow = test::ok("late");
  slow.delay = 3s;
  upstream_.push("/slow", slow);

  const HttpReply r = get(*client, upstream_.url("/slow"));
  EXPECT_FALSE(r.status);
  EXPECT_THAT(error_of(r),
              MatchesRegex("Operation timed out after [0-9]+ milliseconds with 0 bytes received"));
}

TEST_F(HttpClientTest, NonSuccessStatusDoesNotWaitForItsBody) {
  // The status decides; a body that never comes must not hold the answer up.
  for (unsigned code : {404u, 429u, 503u}) {
    SCOPED_TRACE(code);
    MockAnswer stalled = test::status(code, std::string(100, 'x'));
    stalled.stall_after_head = true;
    upstream_.push("/stall", stalled);
    const auto start = std::chrono::steady_clock::now();
    const HttpReply r = get(*client_, upstream_.url("/stall"));
    EXPECT_EQ(r.status, static_cast<int>(code));
    EXPECT_FALSE(r.error) << error_of(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST_F(HttpClientTest, SequentialRequestsReuseOnePooledConnection) {
  // A 304 ends at its head, so its connection stays as reusable as a 200's:
  // a refresh answered 304 must not cost a new connection (a TLS handshake
  // for an HTTPS source).
  upstream_.set("/a", test::ok("a"));
  upstream_.set("/b", test::ok("b"));
  upstream_.set("/same", test::status(304));
  const struct {
    const char* path;
    int status;
  } steps[] = {{"/a", 200}, {"/b", 200}, {"/same", 304}, {"/a", 200}, {"/same", 304}, {"/same", 304}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.path);
    const HttpReply r = get(*client_, upstream_.url(step.path));
    ASSERT_EQ(r.status, step.status) << error_of(r);
    EXPECT_FALSE(r.error) << error_of(r);
    EXPECT_EQ(static_cast<bool>(r.body), step.status == 200);
  }
  EXPECT_EQ(upstream_.connections_accepted(), 1u);
}

// Counts the client's changes to the set of sockets it waits on.
struct WaitSetChanges {
  std::atomic<int> added{0};
  std::atomic<int> modified{0};
  std::atomic<int> deleted{0};

  int total() const { return added + modified + deleted; }
  // Sockets in the set, where none left it by being closed.
  int watched() const { return added - deleted; }
  std::string text() const {
    return std::to_string(added) + " added, " + std::to_string(modified) + " modified, " +
           std::to_string(deleted) + " deleted";
  }
};

HttpClientOptions counting(const std::shared_ptr<WaitSetChanges>& changes) {
  HttpClientOptions options;
  options.on_wait_set_change_for_test = [changes](int op) {
    std::atomic<int>& count = op == EPOLL_CTL_ADD   ? changes->added
                              : op == EPOLL_CTL_MOD ? changes->modified
                                                    : changes->deleted;
    ++count;
  };
  return options;
}

TEST_F(HttpClientTest, AKeptAliveConnectionIsWatchedWithoutChangesPerRequest) {
  auto changes = std::make_shared<WaitSetChanges>();
  auto client = make_client(counting(changes));
  upstream_.set("/k", test::ok("kept"));
  // The first request connects, and its socket joins the set.
  const HttpReply first = get(*client, upstream_.url("/k"));
  ASSERT_EQ(first.status, 200) << error_of(first);
  const int after_first = changes->total();
  EXPECT_GT(after_first, 0);
  const std::string seen_first = changes->text();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const HttpReply r = get(*client, upstream_.url("/k"));
    ASSERT_EQ(r.status, 200) << error_of(r);
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, "kept");
  }
  EXPECT_EQ(changes->total(), after_first)
      << "first request: " << seen_first << "; after ten more: " << changes->text();
  EXPECT_EQ(upstream_.connections_accepted(), 1u);
}

// A listener whose connections the test answers and closes by hand.
class HandServer {
 public:
  HandServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::listen(listener_, 8) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  HandServer(const HandServer&) = delete;
  HandServer& operator=(const HandServer&) = delete;
  ~HandServer() {
    if (answering_.joinable()) answering_.join();
    close_connection();
    if (listener_ >= 0) ::close(listener_);
  }

  bool listening() const { return port_ != 0; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_; }

  // On a thread of its own: accepts the next connection (waiting up to ten
  // seconds), reads one request and answers it with `body`, keeping the
  // connection open.
  void answer_next(std::string body) {
    if (answering_.joinable()) answering_.join();
    answering_ = std::thread([this, body = std::move(body)] {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 10000) != 1) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(fd, answer.data(), answer.size());
      connection_ = fd;
    });
  }
  // Waits for the answering thread, then closes the connection it answered.
  void close_connection() {
    if (answering_.joinable()) answering_.join();
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  int connection_ = -1;
  std::thread answering_;
};

TEST_F(HttpClientTest, AnIdleConnectionClosedByItsPeerLeavesTheSetAndIsReplaced) {
  // The socket of a kept-alive connection stays in the set between requests.
  // Once the peer closes it, it would be reported ready on every wait (the
  // loop spinning) unless it leaves; its number is then free for the next
  // connection's socket, which must be watched afresh.
  HandServer server;
  ASSERT_TRUE(server.listening());
  auto changes = std::make_shared<WaitSetChanges>();
  auto client = make_client(counting(changes));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string body = "answer " + std::to_string(i);
    server.answer_next(body);
    const HttpReply r = get(*client, server.url("/c"));
    ASSERT_EQ(r.status, 200) << error_of(r);
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, body);
    server.close_connection();
    EXPECT_TRUE(eventually([&] { return changes->watched() == 0; })) << changes->text();
  }
  EXPECT_EQ(server.accepted(), 3);
}

TEST_F(HttpClientTest, ManyConcurrentRequestsFromSeveralThreads) {
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    upstream_.set("/c/" + n, test::ok("body-" + n));
  }
  asio::io_context io(4);
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < kCount; ++i) {
    replies.push_back(asio::co_spawn(
        io, client_->get(upstream_.url("/c/" + std::to_string(i)), kAgent), asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(60s); });
  for (auto& t : threads) t.join();

  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replies[i].wait_for(0s), std::future_status::ready);
    const HttpReply r = replies[i].get();
    ASSERT_EQ(r.status, 200) << error_of(r);
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, "body-" + std::to_string(i));
  }
  EXPECT_EQ(upstream_.request_count(), static_cast<std::size_t>(kCount));
}

TEST_F(HttpClientTest, CancelledRequestIsDroppedAndItsConnectionClosed) {
  using namespace asio::experimental::awaitable_operators;
  MockAnswer stalled = test::ok(std::string(100, 'x'));
  stalled.stall_after_head = true;
  upstream_.push("/stall", stalled);

  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto winner = co_await (client_->get(upstream_.url("/stall"), kAgent) ||
                            timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_async(race()), 1u);  // the timer won
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(eventually([&] { return upstream_.connections_closed() == 1; }));

  // The client still serves requests afterwards.
  upstream_.push("/after", test::ok("fine"));
  const HttpReply r = get(*client_, upstream_.url("/after"));
  EXPECT_EQ(r.status, 200) << error_of(r);
}

TEST_F(HttpClientTest, DestroyingTheClientAbortsTransfersInFlight) {
  MockAnswer stalled = test::ok(std::string(100, 'x'));
  stalled.stall_after_head = true;
  upstream_.push("/stall", stalled);

  asio::io_context io;
  auto reply = asio::co_spawn(io, client_->get(upstream_.url("/stall"), kAgent), asio::use_future);
  std::thread runner([&] { io.run_for(30s); });
  ASSERT_TRUE(eventually([&] { return upstream_.request_count("/stall") == 1; }));
  client_.reset();
  runner.join();
  expect_aborted(reply);
}

// The server's arrangement: the client and the coroutines awaiting it share
// one io_context, run by two threads. A client that left work behind after
// its destruction would keep run_for() from returning early, so `stopped()`
// afterwards shows it let go.
class ClientOnWorkersTest : public HttpClientTest {
 protected:
  ClientOnWorkersTest() : io_(2), client_on_io_(make_client(io_.get_executor())) {}
  ~ClientOnWorkersTest() override {
    client_on_io_.reset();
    join();
  }

  void run() {
    for (int t = 0; t < 2; ++t) threads_.emplace_back([this] { io_.run_for(60s); });
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }


  asio::io_context io_;
  std::shared_ptr<HttpClient> client_on_io_;
  std::vector<std::thread> threads_;
};

TEST_F(ClientOnWorkersTest, ManyConcurrentTransfersAllCompleteWithTheirOwnBodies) {
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    upstream_.set("/w/" + n, test::ok("body-" + n + std::string(static_cast<std::size_t>(i) * 97, 'w')));
  }
  // Callers on the io_context itself and on strands of it, as connections
  // are served with one worker and with several.
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < kCount; ++i) {
    auto op = client_on_io_->get(upstream_.url("/w/" + std::to_string(i)), kAgent);
    replies.push_back(i % 2 ? asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future)
                            : asio::co_spawn(io_, std::move(op), asio::use_future));
  }
  run();
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replies[i].wait_for(60s), std::future_status::ready);
    const HttpReply r = replies[i].get();
    ASSERT_EQ(r.status, 200) << error_of(r);
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, "body-" + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 97, 'w'));
  }
  EXPECT_EQ(upstream_.request_count(), static_cast<std::size_t>(kCount));

  client_on_io_.reset();
  join();
  EXPECT_TRUE(io_.stopped()) << "work left on the io_context after the client was destroyed";
}

TEST_F(ClientOnWorkersTest, DestroyingTheClientAbortsEveryTransferAndLeavesNoWork) {
  constexpr std::size_t kCount = 5;
  MockAnswer stalled = test::ok(std::string(100, 'x'));
  stalled.stall_after_head = true;
  upstream_.set("/stall", stalled);
  std::vector<std::future<HttpReply>> replies;
  for (std::size_t i = 0; i < kCount; ++i) {
    replies.push_back(asio::co_spawn(io_, client_on_io_->get(upstream_.url("/stall"), kAgent),
                                     asio::use_future));
  }
  run();
  ASSERT_TRUE(eventually([&] { return upstream_.request_count("/stall") == kCount; }));

  client_on_io_.reset();  // from a thread that is not one of the workers
  join();
  EXPECT_TRUE(io_.stopped()) << "work left on the io_context after the client was destroyed";
  for (auto& reply : replies) expect_aborted(reply);
  EXPECT_TRUE(eventually([&] { return upstream_.connections_closed() == kCount; }));
}

// The number of descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A listener whose accept queue is full and never drained: a connection to
// it stays in progress until the connecting side gives up.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Fill the queue until a connection no longer completes.
    for (int i = 0; i < 16 && !full_; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return;
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      full_ = errno == EINPROGRESS && ::poll(&p, 1, 300) == 0;
    }
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }

  // Whether connections to it are known to hang.
  bool full() const { return full_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
  bool full_ = false;
};

TEST_F(HttpClientTest, CancelWhileConnectingDropsTheAttempt) {
  FullListener listener;
  if (!listener.full()) GTEST_SKIP() << "could not fill a listener's accept queue here";
  // A new client, so that no pooled connection counts among the descriptors.
  auto client = make_client();
  asio::io_context io;
  asio::cancellation_signal cancel;
  const std::size_t before = open_descriptors();

  auto reply = asio::co_spawn(io, client->get(listener.url("/tile"), kAgent),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  io.poll();  // sends the request off
  // Connecting holds a socket of its own until the attempt is dropped.
  ASSERT_TRUE(eventually([&] { return open_descriptors() > before; }));
  io.poll();
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout) << "the connection was not pending";
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(20s);
  expect_aborted(reply);
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }));

  // The client still serves requests afterwards.
  upstream_.push("/after", test::ok("fine"));
  const HttpReply r = get(*client, upstream_.url("/after"));
  EXPECT_EQ(r.status, 200) << error_of(r);
}

// A name other than "localhost" (which curl answers without asking the
// system) that the system resolves to 127.0.0.1 only, from /etc/hosts; empty
// when there is none.
std::string loopback_host_name() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(fields >> address) || address != "127.0.0.1") continue;
    while (fields >> name) {
      if (name == "localhost" || name.ends_with(".localhost")) continue;
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) continue;
      bool only_loopback = true;
      for (addrinfo* a = found; a; a = a->ai_next) {
        only_loopback = only_loopback && a->ai_family == AF_INET &&
                        reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr ==
                            htonl(INADDR_LOOPBACK);
      }
      ::freeaddrinfo(found);
      if (only_loopback) return name;
    }
  }
  return {};
}

// A listener that accepts connections when polled and then either keeps
// them open without a byte of answer (a TLS handshake there never ends) or
// closes them at once.
class SilentListener {
 public:
  explicit SilentListener(bool close_accepted) : close_accepted_(close_accepted) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("could not listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
    for (int fd : kept_) ::close(fd);
    ::close(fd_);
  }

  // Accepts what is queued; returns how many connections came so far.
  std::size_t accept_pending() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++accepted_) {
      if (close_accepted_) {
        ::close(c);
      } else {
        kept_.push_back(c);
      }
    }
    return accepted_;
  }
  std::string url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  bool close_accepted_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t accepted_ = 0;
  std::vector<int> kept_;
};

// Requests to an HTTPS host that has not answered yet wait for the first
// one's handshake, but no longer than the client's cap, and no longer than
// that first request lasts; plain HTTP never waits. Each case starts a
// burst at a host that never completes a handshake (or closes every
// connection): all of the burst must reach it while the first is still
// stuck, or once it has failed, long before a stuck one would end.
TEST_F(HttpClientTest, RequestsWaitingForAFirstHandshakeAreHeldOnlyBriefly) {
  struct Case {
    const char* name;
    const char* scheme;
    std::chrono::milliseconds wait_cap;
    bool close_accepted;
  };
  const Case cases[] = {
      {"first handshake never ends: held until the cap", "https", 50ms, false},
      {"first connection closed: held until it failed", "https", 3'600'000ms, true},
      {"plain HTTP: not held at all", "http", 3'600'000ms, false},
  };
  constexpr std::size_t kBurst = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentListener listener(c.close_accepted);
    auto client = make_client({.total_timeout = 3'600'000ms, .tls_warmup_wait = c.wait_cap});
    asio::io_context io;
    std::vector<std::future<HttpReply>> replies;
    for (std::size_t i = 0; i < kBurst; ++i) {
      replies.push_back(asio::co_spawn(
          io, client->get(listener.url(c.scheme, "/" + std::to_string(i)), kAgent),
          asio::use_future));
    }
    std::thread runner([&] { io.run_for(60s); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (listener.accept_pending() < kBurst && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(listener.accept_pending(), kBurst);
    if (c.close_accepted) {
      for (std::size_t i = 0; i < kBurst; ++i) {
        SCOPED_TRACE(i);
        // Not ASSERT: the runner must be joined either way.
        if (replies[i].wait_for(30s) != std::future_status::ready) {
          ADD_FAILURE() << "still waiting after the first connection failed";
          continue;
        }
        const HttpReply r = replies[i].get();
        EXPECT_FALSE(r.status);
        EXPECT_TRUE(r.error);
      }
    }
    // Ends what is still stuck: the rest are aborted, and the client's cap
    // timer must not keep its loop alive (the handle's destruction would
    // hang on it).
    client.reset();
    runner.join();
    if (!c.close_accepted) {
      for (auto& reply : replies) expect_aborted(reply);
    }
  }
}

TEST_F(HttpClientTest, DestroyingTheClientAbortsRequestsWaitingForAFirstHandshake) {
  SilentListener listener(false);
  auto client = make_client({.tls_warmup_wait = 3'600'000ms});
  asio::io_context io;
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(
        asio::co_spawn(io, client->get(listener.url("https", "/w"), kAgent), asio::use_future));
  }
  std::thread runner([&] { io.run_for(60s); });
  // Not ASSERT: the runner must be joined either way.
  EXPECT_TRUE(eventually([&] { return listener.accept_pending() == 1; }));
  client.reset();
  runner.join();
  for (auto& reply : replies) expect_aborted(reply);
  EXPECT_EQ(listener.accept_pending(), 1u);
}

TEST_F(HttpClientTest, HostNamesAreResolvedWithoutStallingTheLoop) {
  // The system resolver runs on a thread of curl's, which signals the result
  // through a socket of its own; the answer must still arrive.
  const std::string name = loopback_host_name();
  if (name.empty()) GTEST_SKIP() << "no name for 127.0.0.1 in /etc/hosts besides localhost";
  test::ScopedEnv no_proxy("no_proxy", "*");
  const std::string base = "http://" + name + ":" + std::to_string(upstream_.port());
  for (const char* path : {"/n/1", "/n/2", "/n/3"}) {
    SCOPED_TRACE(path);
    upstream_.push(path, test::ok(std::string("named ") + path));
    const HttpReply r = get(*client_, base + path);
    ASSERT_EQ(r.status, 200) << error_of(r);
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, std::string("named ") + path);
  }
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    files_.write("tile.png", "secure tile");
  }

  // Both ways a client may give its connections their roots: the store
  // parsed once, and the fallback where each connection reads the bundle.
  struct Mode {
    const char* name;
    bool share_trust_store;
  };
  static constexpr Mode kModes[] = {{"shared store", true}, {"bundle per connection", false}};

  test::TestCertificates certs_;
  test::TempDir files_;
  test::ScopedEnv trust_{"SSL_CERT_FILE", certs_.ca_file().string()};
};

TEST_F(HttpsTest, ServerSignedByTrustedCaAnswers) {
  test::TlsFileServer server(certs_.server_cert(), certs_.server_key(), files_.path());
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto client = make_client({.share_trust_store = mode.share_trust_store});
    const HttpReply r = get(*client, server.url("/tile.png"));
    ASSERT_EQ(r.status, 200) << error_of(r);
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, "secure tile");
  }
}

TEST_F(HttpsTest, UntrustedCertificateIsARequestFailure) {
  test::TlsFileServer server(certs_.untrusted_cert(), certs_.untrusted_key(), files_.path());
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    auto client = make_client({.share_trust_store = mode.share_trust_store});
    const HttpReply r = get(*client, server.url("/tile.png"));
    EXPECT_FALSE(r.status);
    EXPECT_FALSE(r.body);
    EXPECT_EQ(error_of(r), "SSL certificate problem: self-signed certificate");
  }
}

TEST_F(HttpsTest, RootsAreReadOnceWhenTheClientIsBuilt) {
  // The server answers one request per connection, so every request below is
  // a new connection with a new TLS context. With the shared store none of
  // them reads the bundle: it may be gone. The fallback shows that this test
  // sees the difference.
  test::TlsFileServer server(certs_.server_cert(), certs_.server_key(), files_.path());
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    test::TempDir trust_dir;
    const auto bundle = trust_dir.write("roots.pem", test::read_file(certs_.ca_file()));
    test::ScopedEnv trust("SSL_CERT_FILE", bundle.string());
    auto client = make_client({.share_trust_store = mode.share_trust_store});
    std::filesystem::remove(bundle);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const HttpReply r = get(*client, server.url("/tile.png"));
      if (mode.share_trust_store) {
        ASSERT_EQ(r.status, 200) << error_of(r);
        ASSERT_TRUE(r.body);
        EXPECT_EQ(*r.body, "secure tile");
      } else {
        EXPECT_FALSE(r.status);
        EXPECT_EQ(error_of(r), "error setting certificate file: " + bundle.string());
      }
    }
  }
}

TEST_F(HttpsTest, NewConnectionsResumeTheSessionOfAnEarlierOne) {
  // s_server's "/stats" page says whether the connection it came on resumed
  // a session ("Reused, ...") or made a new one ("New, ...").
  test::TlsFileServer server(certs_.server_cert(), certs_.server_key(), files_.path());
  auto client = make_client();
  auto resumed = [](const HttpReply& r) -> std::optional<bool> {
    if (r.status != 200 || !r.body) return std::nullopt;
    if (r.body->find("\nReused, ") != std::string::npos) return true;
    if (r.body->find("\nNew, ") != std::string::npos) return false;
    return std::nullopt;
  };
  const HttpReply first = get(*client, server.url("/stats"));
  ASSERT_EQ(first.status, 200) << error_of(first);
  EXPECT_EQ(resumed(first), false);

  // The first request's easy handle is kept busy by a plain server that
  // stalls after the head, so the second HTTPS request gets a handle of its
  // own, which can find the session only in the client's shared cache.
  MockUpstream plain;
  MockAnswer stalled = test::ok("busy");
  stalled.stall_after_head = true;
  plain.push("/busy", stalled);
  asio::io_context io;
  asio::cancellation_signal cancel_busy;
  // Started in this order, so they reach the client's strand in this order.
  auto busy = asio::co_spawn(io, client->get(plain.url("/busy"), kAgent),
                             asio::bind_cancellation_slot(cancel_busy.slot(), asio::use_future));
  auto second = asio::co_spawn(io, client->get(server.url("/stats"), kAgent), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (second.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(100ms);
  }
  cancel_busy.emit(asio::cancellation_type::terminal);
  io.run_for(10s);
  expect_aborted(busy);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  const HttpReply r = second.get();
  ASSERT_EQ(r.status, 200) << error_of(r);
  EXPECT_EQ(resumed(r), true) << *r.body;
}


TEST_F(HttpsTest, ABurstAtANewHostMakesOneFullHandshakeAndResumesItForTheRest) {
  // s_server answers one connection at a time and each request comes on a
  // connection of its own, so every request of the burst is a TLS handshake;
  // "/stats" says whether it resumed a session. The cap is far beyond the
  // test's length: the burst waits for the first handshake however slow
  // this machine is. The server speaks TLS 1.2 and keeps no session cache,
  // as nginx does by default, so only the ticket it handed out can be
  // resumed. (Over TLS 1.3 some connections of a released burst still make
  // a full handshake when the machine is loaded; that share is not fixed
  // enough to assert here.)
  constexpr int kBurst = 6;
  {
    test::TlsFileServer server(certs_.server_cert(), certs_.server_key(), files_.path(),
                               {"-tls1_2", "-no_cache"});
    auto client = make_client({.tls_warmup_wait = 3'600'000ms});
    asio::io_context io;
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < kBurst; ++i) {
      replies.push_back(
          asio::co_spawn(io, client->get(server.url("/stats"), kAgent), asio::use_future));
    }
    io.run_for(120s);
    int full = 0;
    int resumed = 0;
    for (int i = 0; i < kBurst; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(replies[i].wait_for(0s), std::future_status::ready);
      const HttpReply r = replies[i].get();
      ASSERT_EQ(r.status, 200) << error_of(r);
      ASSERT_TRUE(r.body);
      if (r.body->find("\nReused, ") != std::string::npos) ++resumed;
      if (r.body->find("\nNew, ") != std::string::npos) ++full;
    }
    EXPECT_EQ(full, 1);
    EXPECT_EQ(resumed, kBurst - 1);
  }
}

}  // namespace
}  // namespace gravlin
