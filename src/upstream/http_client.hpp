// The process-wide outgoing HTTP client: one libcurl multi handle and one
// share handle, so all requests share one connection pool, one DNS cache,
// one cache of TLS sessions and one parsed set of root certificates.
//
// Thread-safety: one HttpClient is safe for concurrent use from any number of
// threads and coroutines. get() suspends only the calling coroutine: the
// transfer is driven on a strand of the executor the client was created with
// (an upstream request never leaves that event loop for a thread of its own),
// and its completion is delivered on the awaiting coroutine's executor. No
// thread blocks on a transfer.
//
// Ownership: create() hands out a shared handle; the client lives as long as
// its last handle. Destroying it hands a shutdown to its strand: transfers
// still in flight then complete with boost::asio::error::operation_aborted,
// and the client's last waits on the executor end. While the client lives it
// keeps a wait pending there, so an io_context it runs on does not run out
// of work before the client is destroyed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bytes.hpp"
#include "error.hpp"
#include "validators.hpp"

namespace gravlin {

// The largest body a 2xx answer may have, far above any real tile. An answer
// that declares a longer body, or sends more bytes than this, fails as a body
// that did not arrive: "upstream body too large (over 33554432 bytes)".
inline constexpr std::uint64_t kMaxUpstreamBodyBytes = 32 * 1024 * 1024;

struct HttpClientOptions {
  // Total time of one request, connecting included, until the whole body is
  // in; redirects followed count against the same budget.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  // Redirects followed in a row; one more fails the request.
  long max_redirects = 10;
  // How long an idle pooled connection is kept for reuse.
  std::chrono::seconds idle_timeout{90};
  // Whether TLS connections verify against the roots parsed once per process
  // (a TrustStore) rather than each reading the CA bundle itself. The client
  // falls back to the latter by itself where the store cannot be shared (see
  // create()); false forces the fallback.
  bool share_trust_store = true;
  // The most bytes of 2xx bodies that the client holds together (each also
  // stays within kMaxUpstreamBodyBytes): the memory reserved for each body
  // while it arrives, and then each body handed out (HttpReply::body) until
  // its last holder lets it go, so a body waiting for a slow client to take
  // it still counts. A transfer whose next bytes would pass it fails like a
  // body over the limit, with "upstream bodies in flight over <n> bytes", so
  // that many large bodies at once cannot take the process's memory. The
  // server and the cache tool each have one client, so this is their
  // process's budget.
  std::uint64_t max_bodies_in_flight = 256 * 1024 * 1024;
  // At most how long a transfer to an HTTPS host waits for the first TLS
  // handshake with that host, so as to resume its session rather than make
  // a full handshake of its own. That wait happens only when the host has
  // not answered within the last `idle_timeout` and another transfer is
  // making that handshake; it ends as soon as that transfer's answer begins
  // or the transfer ends. Zero: transfers never wait.
  std::chrono::milliseconds tls_warmup_wait{200};
  // Test hook: told of each change the client makes to the set of sockets it
  // waits on (the epoll_ctl operation: EPOLL_CTL_ADD, _MOD or _DEL), on the
  // client's strand.
  std::function<void(int op)> on_wait_set_change_for_test;
};

// What one GET produced. Exactly one of these shapes:
//   - no response:       status empty,  error set   (nothing usable arrived)
//   - 2xx, body in:      status 2xx,    body set    (possibly zero bytes)
//   - 2xx, body failed:  status 2xx,    error set   (timeout, broken connection,
//                                                    over kMaxUpstreamBodyBytes)
//   - any other status:  status set,    neither     (the body is not read)
struct HttpReply {
  // Status of the final response, once its head arrived. Interim (1xx) heads
  // and redirects that the client follows are not final.
  std::optional<int> status;
  // The whole body of a 2xx answer whose transfer completed.
  TileBytes body;
  // The client's description of a failed request or body.
  std::optional<Error> error;

  // What `error` says about the source, for those who keep track of it.
  enum class Cause : std::uint8_t {
    // The source failed: no connection, a broken one, a bad answer.
    Source,
    // The total timeout ran out, before the head or during the body.
    Timeout,
    // A limit or a fault of this process: a body over kMaxUpstreamBodyBytes
    // or over the bodies in flight, a URL or user agent that cannot be sent,
    // no memory. Nothing about the source.
    Local,
  };
  // Meaningful only when `error` is set.
  Cause cause = Cause::Source;
  // The final response's ETag and Last-Modified fields (2xx and 304), as
  // sent; empty where it had none.
  Validators validators;
};

class HttpClient {
 public:
  // Builds the client with its settings: HTTP/1.1; http and https only, for
  // requests and redirects; redirects followed; TLS peers verified against the
  // system roots, or against the bundle named by SSL_CERT_FILE when that is
  // set (plus, either way, libcurl's built-in certificate directory); TLS
  // sessions resumed across the client's connections to the same host, a
  // burst of requests to an HTTPS host that has not answered lately waiting
  // (briefly: HttpClientOptions::tls_warmup_wait) for the first handshake
  // there so as to resume its session;
  // proxies from the conventional environment variables ("http_proxy"
  // lower-case only, "https_proxy", "all_proxy", "no_proxy"); "Accept: */*"
  // on every request and no Accept-Encoding.
  //
  // The roots are read here, before the first request, once per process
  // (TrustStore::shared): no connection reads a file for them. That needs
  // libcurl to run on the OpenSSL this program links and the roots to be
  // readable; otherwise each connection reads them itself, as libcurl does by
  // default, and a bundle that cannot be read fails each HTTPS request.
  //
  // All of the client's work (sockets, timers, the library's callbacks) runs
  // serialized on a strand of `executor`, which may be run by several threads.
  // REQUIRES: the client's last handle goes before the execution context of
  // `executor` is destroyed. The context need not run after that: destroying
  // it frees what the client left pending there.
  // The first call also calls map_large_blocks_apart() (util/large_blocks.hpp):
  // with glibc's allocator every body of 1 MiB or more is then a mapping of
  // its own, handed back to the system when the body goes, rather than
  // memory that an arena keeps. Under another allocator (AddressSanitizer's)
  // that has no effect and the client works the same.
  // @return the client, or an Error with the library's description.
  static Result<std::shared_ptr<HttpClient>> create(boost::asio::any_io_executor executor,
                                                    HttpClientOptions options = {});

  virtual ~HttpClient() = default;

  // Sends one GET for `url` with "User-Agent: <user_agent>" and "Accept: */*".
  // A user agent holding a control character (below 0x20 except tab, or 0x7f)
  // is not a valid header value: the request fails before anything is sent.
  // A URL that does not parse fails the same way.
  //
  // Cancellation: when the awaiting coroutine's cancellation slot is emitted,
  // the transfer is dropped (its connection closed) and the co_await throws
  // boost::system::system_error with boost::asio::error::operation_aborted.
  virtual boost::asio::awaitable<HttpReply> get(std::string url, std::string user_agent) = 0;

  // get() made conditional on the copy that `have` describes: its ETag goes
  // as If-None-Match, its Last-Modified as If-Modified-Since (each only when
  // not empty), so that a source whose tile has not changed answers 304
  // without a body. A validator that is not a valid header value is not
  // sent. By default, get() without the conditions (as a source that
  // ignores them answers).
  virtual boost::asio::awaitable<HttpReply> get_if_changed(std::string url,
                                                           std::string user_agent,
                                                           Validators have) {
    (void)have;
    return get(std::move(url), std::move(user_agent));
  }
};

}  // namespace gravlin
