/*
 * Checks the reply writer two ways: `reply_head` must match, byte for byte, a head built by the
 * Beast-based reference `test::beast_reply_head`, and `write_reply` is run over a real loopback
 * TCP connection whose buffers are kept small. `SocketPair` gives the server end as an Asio socket
 * and the client end as a raw descriptor, which a plain blocking loop reads. Each write test
 * follows the same order: start the coroutine, run the io_context for a bounded time, then shut
 * down the send side so the reader sees end of stream. Only then are the future's result and the
 * bytes that arrived checked.
 */
#include "server/reply.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "beast_head.hpp"
#include "temp_dir.hpp"

namespace gravlin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// write_reply takes this by reference and needs it until it completes.
const std::optional<std::string> kNoOrigin;

// The head goes out byte for byte as it did when it was built as Beast's
// field list and written by Beast's serializer: every kind of answer, both
// protocol versions, kept alive or not, with and without the optional
// headers.
TEST(ReplyHeadTest, WritesWhatBeastWrote) {
  // 14873 bytes, so the file-backed reply has a size that differs from the 1234-byte in-memory
  // tiles.
  test::TempDir dir;
  const auto path = dir.write("tile.png", std::string(14873, 'p'));
  // `refreshed` marks a fetch that replaced an earlier copy. The cache-status test below expects
  // such a tile to show as EXPIRED.
  auto tile = [](Outcome outcome, bool refreshed = false) {
    Reply r = Reply::tile_of(std::make_shared<const std::string>(1234, 't'), outcome);
    r.refreshed = refreshed;
    return r;
  };
  auto with_validators = [](Reply r, Validators v) {
    r.validators = std::move(v);
    return r;
  };
  auto empty = [](unsigned status, Outcome outcome) {
    Reply r = Reply::empty(status);
    r.outcome = outcome;
    return r;
  };
  // The descriptor and the size handed over must agree with the file written above. If `open`
  // fails, the descriptor is invalid, and the assertion below stops the test.
  Reply from_file = Reply::tile_of(
      OpenTile{FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 14873}, Outcome::Hit);
  ASSERT_TRUE(from_file.file->fd.valid());
  auto not_modified_with = [&](Validators v) {
    Reply r = empty(304, Outcome::Hit);
    r.kind = Reply::Kind::NotModified;
    r.validators = std::move(v);
    return r;
  };
  Reply method = Reply::empty(405);
  method.kind = Reply::Kind::MethodNotAllowed;
  // One entity tag and one HTTP date, so that both validator headers are exercised.
  const Validators both{"\"v1\"", "Sun, 06 Nov 1994 08:49:37 GMT"};

  struct Case {
    const char* name;
    const Reply* reply;
  };
  const Reply hit = tile(Outcome::Hit);
  const Reply miss = tile(Outcome::Miss);
  const Reply fallback = tile(Outcome::Fallback);
  const Reply expired = tile(Outcome::Miss, true);
  const Reply stale = tile(Outcome::Stale);
  const Reply hit_validated = with_validators(tile(Outcome::Hit), both);
  // A weak tag with an empty last-modified covers a reply that sends only one of the two
  // validators.
  const Reply hit_etag_only = with_validators(tile(Outcome::Hit), {"W/\"abc\"", ""});
  const Reply not_modified = not_modified_with({});
  const Reply nm_validated = not_modified_with(both);
  const Reply not_found = empty(404, Outcome::NotFound);
  const Reply unavailable = empty(503, Outcome::Unavailable);
  const Reply text = Reply::text_of(400, "bad tile\n");
  const Reply json = Reply::document_of(Reply::Kind::Json, "{\"a\":1}");
  const Reply xml = Reply::document_of(Reply::Kind::Xml, "<a/>");
  // 299 has no registered reason phrase, so this case exercises a status line without one.
  const Reply unnamed = empty(299, Outcome::None);
  const Case cases[] = {
      {"hit in memory", &hit},
      {"hit from a file", &from_file},
      {"miss", &miss},
      {"fallback", &fallback},
      {"expired", &expired},
      {"stale", &stale},
      {"hit with validators", &hit_validated},
      {"hit with an etag only", &hit_etag_only},
      {"304", &not_modified},
      {"304 with validators", &nm_validated},
      {"404", &not_found},
      {"503", &unavailable},
      {"405", &method},
      {"text", &text},
      {"json", &json},
      {"xml", &xml},
      {"a status without a name", &unnamed},
  };
  // The padded origin has a leading space and a trailing tab. The head must treat it exactly as
  // the reference does.
  const std::optional<std::string> origins[] = {std::nullopt, "*", "https://maps.example",
                                                " https://padded.example\t"};
  // A fixed date makes both heads deterministic, so they can be compared as plain strings.
  const std::string_view date = "Wed, 16 Dec 2026 07:00:00 GMT";
  // 17 replies × 2 versions × 2 keep-alive settings × 4 origins × 2 cache-status settings gives
  // 544 comparisons.
  for (const Case& c : cases) {
    for (const unsigned version : {10u, 11u}) {
      for (const bool keep_alive : {false, true}) {
        for (const auto& origin : origins) {
          for (const bool cache_status : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << c.name << ", HTTP/" << version / 10 << "." << version % 10
                         << (keep_alive ? ", kept alive" : ", closing") << ", origin "
                         << origin.value_or("none") << (cache_status ? ", x-cache-status" : ""));
            const std::string expected =
                test::beast_reply_head(*c.reply, version, keep_alive, origin, cache_status, date);
            EXPECT_EQ(reply_head(*c.reply, version, keep_alive, origin, cache_status, date),
                      expected);
          }
        }
      }
    }
  }
}

// A connected pair of loopback sockets; the reading end takes little at a
// time, so that a large answer cannot go out in one call.
struct SocketPair {
  asio::io_context io;
  tcp::socket server{io};
  // -1 until the constructor creates the socket. The destructor closes only this end; Asio closes
  // `server`.
  int client = -1;

  SocketPair() {
    // Port 0 lets the system pick a free port, which `local_endpoint` reads back. This acceptor is
    // already listening, so the blocking `connect` below completes into its backlog before
    // `accept` runs.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The small receive buffer is set before connecting, so the connection starts with it.
    const int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const auto ep = acceptor.local_endpoint();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ep.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    acceptor.accept(server);
    // Together with the client's 4096-byte receive buffer, this keeps each send small. A
    // multi-megabyte answer must then go out in many partial writes.
    server.set_option(asio::socket_base::send_buffer_size(4096));
  }
  ~SocketPair() { ::close(client); }

  // Reads until `n` bytes arrived or the peer closed, after a pause that
  // lets the writer fill the socket first.
  std::string read_client(std::size_t n) {
    // The pause lets the writer fill both buffers and block partway through, so the resumed writes
    // are exercised too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string got;
    char buf[1500];
    while (got.size() < n) {
      const ssize_t r = ::read(client, buf, sizeof buf);
      // A return of 0 means the server side shut down, and a negative return is an error. Either
      // way, the bytes read so far are returned, even if fewer than `n`.
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
};

// The answer as it reaches the client: the head, then exactly `body`.
void expect_answer(const std::string& got, std::string_view body, const std::string& what) {
  // The first CRLF CRLF ends the head. Anything after it is the body, even if the body contains
  // that sequence itself.
  const auto end_of_head = got.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos) << what;
  const std::string head = got.substr(0, end_of_head + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << what << ": " << head;
  EXPECT_NE(head.find("content-length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos)
      << what << ": " << head;
  // Plain `==` rather than EXPECT_EQ, so that a failure does not print megabytes of body.
  EXPECT_TRUE(got.substr(end_of_head + 4) == body) << what << ": body differs";
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Each byte depends on its index and on its 4096-byte block. For example, i=1 gives 'h' and i=4
  // gives 'c', so a dropped, repeated or reordered stretch changes the bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST(WriteReplyTest, AnswersLargerThanTheSocketTakesArriveWhole) {
  // 3 MiB plus 17 is far larger than the socket buffers, and it is not a multiple of them.
  const std::string body = pattern(3 * 1024 * 1024 + 17);
  test::TempDir dir;
  const auto path = dir.write("tile.png", body);

  // The same bytes are sent once from a shared string and once from an open file.
  for (const bool from_file : {false, true}) {
    const std::string what = from_file ? "from a file" : "from memory";
    SocketPair pair;
    Reply reply = Reply::tile_of(std::make_shared<const std::string>(body), Outcome::Hit);
    if (from_file) {
      reply = Reply::tile_of(OpenTile{FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
                                      body.size()},
                             Outcome::Hit);
      ASSERT_TRUE(reply.file->fd.valid());
    }
    beast::tcp_stream stream(std::move(pair.server));
    auto written = asio::co_spawn(
        pair.io, write_reply(stream, reply, 11, true, false, kNoOrigin), asio::use_future);
    std::string got;
    // The client reads on its own thread because this thread runs the io_context. The extra 200
    // bytes leave room for the head.
    std::thread reader([&] { got = pair.read_client(body.size() + 200); });
    // 60 seconds bounds the test if the write stalls.
    pair.io.run_for(std::chrono::seconds(60));
    // Shutting down the send side ends the reader's loop even when fewer bytes than asked for
    // arrived.
    stream.socket().shutdown(tcp::socket::shutdown_send);
    reader.join();
    // The write must have finished while the io_context ran. A result that tests false means it
    // reported no error.
    ASSERT_EQ(written.wait_for(std::chrono::seconds(0)), std::future_status::ready) << what;
    EXPECT_FALSE(written.get()) << what;
    expect_answer(got, body, what);
  }
}

TEST(WriteReplyTest, HeadSendsTheLengthWithoutTheBody) {
  const std::string body = pattern(100000);
  SocketPair pair;
  const Reply reply = Reply::tile_of(std::make_shared<const std::string>(body), Outcome::Hit);
  beast::tcp_stream stream(std::move(pair.server));
  // The fifth argument `true` makes this a HEAD request: the head still carries the GET's length
  // of 100000.
  auto written = asio::co_spawn(pair.io, write_reply(stream, reply, 11, true, true, kNoOrigin),
                                asio::use_future);
  pair.io.run_for(std::chrono::seconds(10));
  stream.socket().shutdown(tcp::socket::shutdown_send);
  // The head fits in the socket buffers, so this read can run after the writer has finished. The
  // shutdown above ends it.
  const std::string got = pair.read_client(body.size());
  EXPECT_FALSE(written.get());
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("content-length: 100000\r\n"), std::string::npos) << got;
  // The answer must end at the blank line. Any body bytes after it would fail this check.
  EXPECT_TRUE(got.ends_with("\r\n\r\n")) << "a body followed the head";
}

// x-cache-status goes out only when asked for, and only with a tile; its
// value follows the outcome (and whether the fetch replaced a copy).
TEST(WriteReplyTest, CacheStatusHeaderOnlyWhenConfigured) {
  struct Case {
    const char* name;
    Reply reply;
    bool configured;
    const char* header;  // the header line expected, or nullptr for none
  };
  auto tile = [](Outcome outcome, bool refreshed = false) {
    Reply r = Reply::tile_of(std::make_shared<const std::string>("png"), outcome);
    r.refreshed = refreshed;
    return r;
  };
  auto empty = [](unsigned status, Outcome outcome) {
    Reply r = Reply::empty(status);
    r.outcome = outcome;
    return r;
  };
  // A fallback tile also reports MISS. A Miss that replaced a copy reports EXPIRED. Empty replies
  // get no header, even when the header is configured.
  const Case cases[] = {
      {"hit", tile(Outcome::Hit), true, "x-cache-status: HIT\r\n"},
      {"miss", tile(Outcome::Miss), true, "x-cache-status: MISS\r\n"},
      {"fallback", tile(Outcome::Fallback), true, "x-cache-status: MISS\r\n"},
      {"refreshed", tile(Outcome::Miss, true), true, "x-cache-status: EXPIRED\r\n"},
      {"stale", tile(Outcome::Stale), true, "x-cache-status: STALE\r\n"},
      {"503", empty(503, Outcome::Unavailable), true, nullptr},
      {"404", empty(404, Outcome::NotFound), true, nullptr},
      {"hit, not configured", tile(Outcome::Hit), false, nullptr},
  };
  // Each case gets a new connection, so one case's bytes cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    beast::tcp_stream stream(std::move(pair.server));
    // Each case is written as a HEAD request; the header being checked is in the head.
    // `c.configured` switches the cache-status header on or off.
    auto written = asio::co_spawn(
        pair.io, write_reply(stream, c.reply, 11, true, true, kNoOrigin, c.configured),
        asio::use_future);
    pair.io.run_for(std::chrono::seconds(10));
    stream.socket().shutdown(tcp::socket::shutdown_send);
    // 4096 is only an upper bound; the read stops at end of stream.
    const std::string got = pair.read_client(4096);
    EXPECT_FALSE(written.get());
    if (c.header) {
      EXPECT_NE(got.find(c.header), std::string::npos) << got;
    } else {
      EXPECT_EQ(got.find("x-cache-status"), std::string::npos) << got;
    }
  }
}

// Validators go out after cache-control; a 304 carries them with the tile
// answer's cache-control and neither a body nor a content-length; a reply
// without validators goes out as it always did.
TEST(WriteReplyTest, ValidatorsAndNotModified) {
  const Validators v{"\"v1\"", "Sun, 06 Nov 1994 08:49:37 GMT"};
  struct Case {
    const char* name;
    Reply reply;
    bool head;
    std::string expected;  // what follows the date line
  };
  auto tile = [](Validators validators) {
    Reply r = Reply::tile_of(std::make_shared<const std::string>("png"), Outcome::Hit);
    r.validators = std::move(validators);
    return r;
  };
  auto not_modified = [](Validators validators) {
    Reply r = Reply::empty(304);
    r.kind = Reply::Kind::NotModified;
    r.outcome = Outcome::Hit;
    r.validators = std::move(validators);
    return r;
  };
  // Each expectation starts after the date line, because that line carries the current time.
  const Case cases[] = {
      {"tile without validators", tile({}), false,
       "content-type: image/png\r\ncache-control: public, max-age=86400\r\n"
       "content-length: 3\r\n\r\npng"},
      {"tile with validators", tile(v), false,
       "content-type: image/png\r\ncache-control: public, max-age=86400\r\n"
       "etag: \"v1\"\r\nlast-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "content-length: 3\r\n\r\npng"},
      {"304", not_modified(v), false,
       "cache-control: public, max-age=86400\r\netag: \"v1\"\r\n"
       "last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"304 to HEAD", not_modified(v), true,
       "cache-control: public, max-age=86400\r\netag: \"v1\"\r\n"
       "last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    beast::tcp_stream stream(std::move(pair.server));
    auto written = asio::co_spawn(pair.io, write_reply(stream, c.reply, 11, true, c.head, kNoOrigin),
                                  asio::use_future);
    pair.io.run_for(std::chrono::seconds(10));
    stream.socket().shutdown(tcp::socket::shutdown_send);
    const std::string got = pair.read_client(4096);
    EXPECT_FALSE(written.get());
    // The expected status line depends on the reply's status: 304 gets "Not Modified", anything
    // else "200 OK".
    const std::string status_line =
        c.reply.status == 304 ? "HTTP/1.1 304 Not Modified\r\n" : "HTTP/1.1 200 OK\r\n";
    ASSERT_TRUE(got.starts_with(status_line + "date: ")) << got;
    // The search starts after the status line, so this finds the end of the date line. Adding 2
    // skips its CRLF.
    const auto after_date = got.find("\r\n", status_line.size()) + 2;
    EXPECT_EQ(got.substr(after_date), c.expected);
  }
}

}  // namespace
}  // namespace gravlin
