// A scripted HTTP/1.1 upstream on 127.0.0.1 for tests.
//
// It listens on an ephemeral port from construction until stop() or
// destruction, serving keep-alive connections on its own thread with its own
// io_context. Each request is answered from the script, in this order:
//   1. the next queued answer for its path (push(path, ...)),
//   2. the next queued answer for any path (push(...)),
//   3. the fixed answer for its path (set(path, ...)),
//   4. the default answer (404, empty body).
// Paths are request targets as sent, query included ("/t/1/2/3.png?k=v").
// Every request is recorded before it is answered, so a client that saw an
// answer can read the record at once.
//
// Thread-safety: every member function may be called from any thread while
// the server runs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace gravlin::test {

struct MockAnswer {
  unsigned status = 200;
  std::string body;
  // Extra response headers, e.g. {"Location", "/next"}.
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait before the head is written.
  std::chrono::milliseconds delay{0};
  // Write the head (announcing body.size() bytes, or `announced_length`) and
  // then nothing more: the connection stays open until the client closes it
  // or the server stops.
  bool stall_after_head = false;
  std::optional<std::uint64_t> announced_length;
  // How a 2xx body is framed. kLength: Content-Length and `body`. The other
  // two send `streamed_bytes` bytes of filler instead of `body`, endlessly
  // when that is empty, without a Content-Length: kChunked in chunks, then
  // the last chunk; kUntilClose as they are, then closing the connection.
  // Either way `headers` are written too, after the framing's own.
  enum class Framing { kLength, kChunked, kUntilClose };
  Framing framing = Framing::kLength;
  std::optional<std::uint64_t> streamed_bytes;
};

// Shorthands.
MockAnswer ok(std::string body);
MockAnswer status(unsigned code, std::string body = {});
MockAnswer redirect(std::string location, unsigned code = 302);
// A 200 whose body is streamed (see MockAnswer::framing); endless without `bytes`.
MockAnswer streamed(MockAnswer::Framing framing, std::optional<std::uint64_t> bytes = {});

struct RecordedRequest {
  std::string method;
  std::string target;
  // Header fields in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The request's head exactly as it arrived: the request line, the fields
  // and the empty line.
  std::string head;

  // The first value of the header `name` (compared case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
  // How many fields named `name` arrived.
  std::size_t header_count(std::string_view name) const;
};

class MockUpstream {
 public:
  // Binds 127.0.0.1:0 and starts serving. Throws on failure.
  MockUpstream();
  MockUpstream(const MockUpstream&) = delete;
  MockUpstream& operator=(const MockUpstream&) = delete;
  ~MockUpstream();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // The answer to every request for `path` once its queue is empty.
  void set(std::string path, MockAnswer answer);
  // One answer for the next request for `path`.
  void push(std::string path, MockAnswer answer);
  // One answer for the next request for any path without a queued answer.
  void push(MockAnswer answer);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t request_count(std::string_view target) const;
  // TCP connections accepted and closed so far.
  std::size_t connections_accepted() const;
  std::size_t connections_closed() const;

  // Stops serving and closes every connection; idempotent.
  void stop();

 private:
  struct Session;
  MockAnswer next_answer(const std::string& target);
  void record(RecordedRequest request);

  // Destroyed by stop(), which closes every socket its coroutines own.
  std::optional<boost::asio::io_context> io_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<MockAnswer>, std::less<>> queued_;  // guarded by mutex_
  std::deque<MockAnswer> queued_any_;                                 // guarded by mutex_
  std::map<std::string, MockAnswer, std::less<>> fixed_;              // guarded by mutex_
  std::vector<RecordedRequest> requests_;                             // guarded by mutex_
  std::size_t accepted_ = 0;                                          // guarded by mutex_
  std::size_t closed_ = 0;                                            // guarded by mutex_
};

}  // namespace gravlin::test
