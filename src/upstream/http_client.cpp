#include "upstream/http_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "upstream/trust_store.hpp"
#include "util/large_blocks.hpp"
#include "util/text.hpp"

namespace gravlin {
namespace {

// Idle connections kept for reuse, across all upstream hosts.
constexpr long kMaxPooledConnections = 512;

namespace asio = boost::asio;
using boost::system::error_code;

// Delivers the outcome of one transfer to its awaiting coroutine. Called once,
// on the client's strand; it hands the outcome to the coroutine's executor.
using Completion = std::move_only_function<void(error_code, HttpReply)>;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Idle easy handles kept for reuse; beyond this they are freed.
constexpr std::size_t kMaxIdleHandles = 64;

// Header lists of plain requests kept for reuse, one per user agent; a
// request with yet another agent builds its own.
constexpr std::size_t kMaxAgentHeaderLists = 16;

// How long one turn of the event loop may spend on curl's ready sockets
// before it lets the thread's other work in. A TLS handshake step costs a
// millisecond or two of CPU (a new context, key exchange, verification), so
// a burst of new connections handled in one turn would hold up every other
// connection on the thread for the whole burst.
constexpr auto kTurnBudget = std::chrono::milliseconds(2);

// Header values must not be able to end the header line or smuggle control
// bytes onto the wire.
bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool is_2xx(long code) { return code >= 200 && code <= 299; }

// A Content-Length value; one too large to represent counts as the largest.
// Anything else that is not a decimal number is left to curl.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (end != value.data() + value.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc{}) return std::nullopt;
  return n;
}

Error body_too_large() {
  return Error{"upstream body too large (over " + std::to_string(kMaxUpstreamBodyBytes) + " bytes)", {}};
}

// A request that got no response.
HttpReply no_response(Error error, HttpReply::Cause cause) {
  HttpReply reply;
  reply.error = std::move(error);
  reply.cause = cause;
  return reply;
}

// The bytes of 2xx bodies that the client holds, against its limit
// (HttpClientOptions::max_bodies_in_flight): a body counts from its first
// byte, with the memory reserved for it, while its transfer receives it and
// then as long as anyone holds the body handed out, which gives its bytes
// back when its last holder lets it go (a slow client's answer, a store, a
// coalesced wait). Transfers take bytes on the client's strand; bodies give
// them back on whatever thread lets them go last: one atomic count, so both
// are safe from any thread, and what is taken is never more than the limit.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}

  // Counts `n` more bytes; false, and nothing counted, when they would pass
  // the limit.
  bool take(std::uint64_t n) {
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }

  void give_back(std::uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

// Deletes a body handed out and gives its bytes back to the budget.
struct CountedBody {
  std::shared_ptr<BodyBudget> budget;
  std::uint64_t bytes = 0;
  void operator()(const std::string* body) const {
    delete body;
    budget->give_back(bytes);
  }
};

// One submitted GET, handed from the caller to the client's strand.
struct Request {
  std::uint64_t id;
  std::string url;
  std::string user_agent;
  Completion complete;
  Validators have;  // sent as conditions where not empty
};

struct TlsWarmup;

// One transfer in flight. Owned by the client's strand; curl's callbacks get
// a pointer to it and run on that strand too.
struct Transfer {
  std::uint64_t id = 0;
  EasyPtr easy;
  // The request's header list: the client's list for its user agent, or
  // `own_headers`.
  curl_slist* headers = nullptr;
  SlistPtr own_headers;
  Completion complete;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Whether the head being received carries a non-empty Location.
  bool head_has_location = false;
  // The largest Content-Length of the head being received.
  std::optional<std::uint64_t> declared_length;
  // Whether that length is the body's own: not so when the head also has a
  // Transfer-Encoding (curl then reads the body's framing and ignores the
  // length).
  bool length_is_bodys = true;
  std::optional<long> final_status;
  // The ETag and Last-Modified of the head being received.
  Validators validators;
  // Set when the first line of a head arrived: the connection's TLS session,
  // if any, is in the shared cache by then.
  bool head_seen = false;
  // The HTTPS host this transfer goes to (null for plain HTTP), and whether
  // it waits there for a first handshake before curl gets it.
  TlsWarmup* warmup = nullptr;
  bool waiting = false;
  // Set when we ended the transfer after a non-2xx head on purpose.
  bool stopped_after_head = false;
  // Set when we ended the transfer because the body passed kMaxUpstreamBodyBytes.
  bool body_too_large = false;
  std::string body;
  // The client's count of body bytes held, and this transfer's share of it:
  // the memory reserved for `body`.
  std::shared_ptr<BodyBudget> budget;
  std::uint64_t counted = 0;
  // Set when we ended the transfer because the budget would be passed.
  bool over_budget = false;

  // Gives this transfer's share of the count back.
  void uncount() {
    if (budget) budget->give_back(counted);
    counted = 0;
  }
};
// A head ends with an empty line. A 1xx head is interim; a 3xx head with a
// Location is followed by curl (or, past the limit, fails the request), so
// neither is the final response.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t.head_seen = true;
    t.head_has_location = false;
    t.declared_length.reset();
    t.length_is_bodys = true;
    t.validators = {};
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;
    if (code >= 300 && code <= 399 && t.head_has_location) return len;
    t.final_status = code;
    if (!is_2xx(code) && code != 304) {
      // The status alone decides a non-2xx answer; waiting for a body that
      // nobody reads could take up to the whole timeout. Ending the transfer
      // closes its connection. A 304 ends at its head, so it is left to end
      // by itself and its connection stays pooled for the next request.
      t.stopped_after_head = true;
      return 0;
    }
    if (t.declared_length && *t.declared_length > kMaxUpstreamBodyBytes) {
      // Refused before a byte of it is read.
      t.body_too_large = true;
      return 0;
    }
    return len;
  }
  if (starts_with_nocase(line, "location:") && !trim(line.substr(9)).empty()) {
    t.head_has_location = true;
  } else if (starts_with_nocase(line, "etag:")) {
    t.validators.etag = std::string(trim(line.substr(5)));
  } else if (starts_with_nocase(line, "last-modified:")) {
    t.validators.last_modified = std::string(trim(line.substr(14)));
  } else if (starts_with_nocase(line, "content-length:")) {
    if (auto n = parse_length(line.substr(15))) {
      t.declared_length = std::max(t.declared_length.value_or(0), *n);
    }
  } else if (starts_with_nocase(line, "transfer-encoding:")) {
    t.length_is_bodys = false;
  }
  return len;
}

// A body without a declared length (chunked, or until the connection closes)
// is counted as it arrives.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (!t.final_status || !is_2xx(*t.final_status)) return len;
  if (len > kMaxUpstreamBodyBytes - t.body.size()) {
    t.body_too_large = true;
    std::string().swap(t.body);
    t.uncount();
    return 0;  // not `len`: curl ends the transfer
  }
  const std::size_t need = t.body.size() + len;
  if (need > t.body.capacity()) {
    // Grown here rather than by append, so that what is reserved is what is
    // counted. A body that fits its declared length gets all of it at its
    // first bytes (one allocation, nothing moved as the rest arrives; a
    // body of 24 MB ends in 24 MB, not 32); one without, or past it, doubles.
    std::size_t grown = std::max(need, t.body.capacity() * 2);
    if (t.declared_length && t.length_is_bodys && *t.declared_length >= need) {
      grown = static_cast<std::size_t>(*t.declared_length);
    }
    grown = std::min<std::size_t>(grown, kMaxUpstreamBodyBytes);
    const std::uint64_t more = grown > t.counted ? grown - t.counted : 0;
    if (t.budget && !t.budget->take(more)) {
      t.over_budget = true;
      std::string().swap(t.body);
      t.uncount();
      return 0;
    }
    t.counted += more;
    // A new string of exactly that capacity (reserve() on the old one would
    // round a growth of less than double up to double).
    std::string next;
    next.reserve(grown);
    next.append(t.body);
    t.body.swap(next);
  }
  t.body.append(data, len);
  return len;
}

// What a failed transfer says about the source.
HttpReply::Cause cause_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpReply::Cause::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT: return HttpReply::Cause::Local;
    default: return HttpReply::Cause::Source;
  }
}

// Something a person can read: curl's detailed buffer when it has one.
Error describe(CURLcode code, const char* error_buffer) {
  std::string_view detail = trim(error_buffer);
  return Error{detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail), {}};
}

// The "host[:port]" of an https URL (scheme in any case), empty for any
// other URL: the key of a host's first handshake.
std::string_view https_authority(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!starts_with_nocase(url, kScheme)) return {};
  url.remove_prefix(kScheme.size());
  return url.substr(0, url.find_first_of("/?#"));
}

// Lets a map keyed by std::string be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The first TLS handshake with one HTTPS host. A burst of transfers to a
// host with no session to resume (none yet, or none lately) would each make
// a full handshake, all at once: each one's key exchange, certificate and
// verification, on both ends, competing for the same processor. So the
// first transfer goes alone and the rest wait for its answer's head, when
// its session is in the shared cache and each new connection resumes it;
// or, if it ends without a head, for its end; and never longer than
// HttpClientOptions::tls_warmup_wait. Plain-HTTP transfers never wait.
// Owned by the Core and used on its strand only.
struct TlsWarmup {
  explicit TlsWarmup(const asio::strand<asio::any_io_executor>& strand) : cap(strand) {}

  // Until then a transfer goes at once: the host answered lately, so the
  // shared cache has its session and the pool likely a connection.
  std::chrono::steady_clock::time_point warm_until{};
  // The transfer making the first handshake; 0 when none does.
  std::uint64_t pioneer = 0;
  // Transfers held until the first handshake is done, in arrival order.
  std::vector<std::uint64_t> waiting;
  // Ends the wait of `waiting` at the latest; `round` tells a stale expiry
  // (one that fired as the wait ended otherwise) from the current one.
  asio::steady_timer cap;
  std::uint64_t round = 0;
};

// libcurl's OpenSSL backend calls this with each new connection's context,
// after it has set the context up and before the handshake. `store`, when
// not null, is the TrustStore to verify against.
//
// libcurl turns TLS 1.2 session tickets off, which leaves a TLS 1.2 server
// that keeps no cache of sessions (nginx's default) nothing to resume: every
// connection to it is a full handshake. They are turned back on, so that the
// session the shared cache keeps carries the server's ticket. (TLS 1.3
// resumes by tickets whatever this option says.) Should libcurl set its
// options after this call, the ticket stays off and nothing else changes.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* store) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (store) static_cast<const TrustStore*>(store)->install(ctx);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  return CURLE_OK;
}

// Whether libcurl's TLS backend is the OpenSSL this program runs with and
// takes a context callback: only then may on_ssl_ctx touch its contexts.
bool curl_takes_our_ssl_ctx() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info->ssl_version ||
      !curl_runs_our_openssl(info->ssl_version, OpenSSL_version(OPENSSL_VERSION_STRING))) {
    return false;
  }
  const EasyPtr probe(curl_easy_init());
  return probe && curl_easy_setopt(probe.get(), CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx) == CURLE_OK;
}

// The TrustStore every connection verifies against, or null when each
// connection is to read its roots itself, as libcurl does by default. That
// fallback is taken when libcurl's TLS backend is not the OpenSSL this
// program runs with (a store of ours would cross into a library that cannot
// use it), when the backend takes no context callback, and when the roots
// cannot be read: each request then fails with libcurl's own description of
// that, as it did before the store was shared.
//
// The store holds what libcurl would read per connection: the bundle named by
// `ca_file`, else libcurl's built-in bundle, and libcurl's built-in directory.
std::shared_ptr<const TrustStore> shared_trust_store(const std::string& ca_file) {
  if (!curl_takes_our_ssl_ctx()) return nullptr;
  const EasyPtr probe(curl_easy_init());
  if (!probe) return nullptr;
  const char* builtin_file = nullptr;
  const char* builtin_dir = nullptr;
  curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &builtin_file);
  curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &builtin_dir);
  TrustSources sources{.ca_file = !ca_file.empty() ? ca_file : builtin_file ? builtin_file : "",
                       .ca_dir = builtin_dir ? builtin_dir : ""};
  if (sources.ca_file.empty() && sources.ca_dir.empty()) return nullptr;
  auto store = TrustStore::shared(sources);
  return store ? std::move(*store) : nullptr;
}

Result<void> global_init() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) return fail(curl_easy_strerror(result));
  return {};
}

// The multi handle and everything that touches it: every easy handle, curl's
// callbacks, the epoll set of curl's sockets and curl's timer. All of it runs
// on `strand_`; other threads only post to the strand. A Transfer lives in
// `active_` from curl_multi_add_handle until it is removed; its Completion is
// called exactly once, on removal.
//
// curl's sockets are not given to Asio one by one: the socket callback only
// edits an epoll set of our own, and that set's descriptor is what Asio waits
// on. A socket curl closes without telling us leaves the set by itself (the
// kernel drops it on close), and a socket curl opens on its own rather than
// through an open-socket callback (its threaded resolver's socketpair) comes
// through the socket callback like any other.
//
// Connection sockets are opened and closed through callbacks of ours, so the
// Core knows each one's whole life. Such a socket keeps its place in the set
// while curl keeps its connection: when a transfer ends, curl says it no
// longer watches the socket, and the next transfer on the kept-alive
// connection asks for the same events again; a set left as it was serves
// both without a system call. A socket that reports an event while curl does
// not watch it (the peer closed an idle connection) leaves the set then.
//
// Lifetime: every pending wait and post holds a shared_ptr to the Core, so
// the multi handle outlives any callback; shutdown() cancels the waits, and
// the Core goes with the last of them.
class Core final : public std::enable_shared_from_this<Core> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  Core(const asio::any_io_executor& executor, HttpClientOptions options, std::string ca_file,
       std::shared_ptr<const TrustStore> trust, bool ssl_ctx_ours)
      : options_(options),
        ca_file_(std::move(ca_file)),
        trust_(std::move(trust)),
        ssl_ctx_ours_(ssl_ctx_ours),
        strand_(asio::make_strand(executor)),
        epoll_(strand_),
        timer_(strand_),
        budget_(std::make_shared<BodyBudget>(options_.max_bodies_in_flight)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  // Creates the epoll set and the multi handle and starts waiting. Called
  // once, when a shared_ptr holds the Core and before anyone else uses it.
  Result<void> open();

  const Strand& strand() const { return strand_; }

  // These run on the strand.
  void start_transfer(Request request);
  void abort(std::uint64_t id);
  // Aborts every transfer and ends the waits; nothing starts afterwards.
  void shutdown();

 private:
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* user, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* user, curl_socket_t s);

  // Whether `t`, bound for the HTTPS host `host`, waits for that host's first
  // handshake (it is then in warmup->waiting); otherwise curl gets it now,
  // and it may be the one making that handshake.
  bool hold_for_warmup(Transfer& t, std::string_view host);
  // Ends the wait of the host's held transfers: each goes to curl now.
  void end_warmup(TlsWarmup& warmup);
  // Ends the waits whose first handshake is done: its transfer has a head
  // (the host is warm then) or has ended.
  void settle_warmups();

  // A connection socket that curl opened through on_open_socket and has not
  // closed yet.
  struct OwnSocket {
    std::uint32_t wanted = 0;      // the events curl watches now; 0: none
    std::uint32_t registered = 0;  // the events the set holds it with
    bool in_set = false;
  };
  // Changes the set, and tells the options' observer.
  int change_set(int op, curl_socket_t s, std::uint32_t events);
  // on_socket for an own socket; an idle one keeps its registration.
  void watch_own(curl_socket_t s, OwnSocket& own, int what);

  void wait_for_events();
  void on_events();
  void on_timeout();
  void socket_action(curl_socket_t s, int mask);
  void complete_finished();
  // Sets the options every transfer shares, once per handle (a handle keeps
  // them across transfers).
  CURLcode configure_handle(CURL* easy);
  // Sets what belongs to one transfer.
  CURLcode configure_transfer(Transfer& t, const std::string& url);
  // The header list for `request`; empty when there is no memory for it.
  curl_slist* header_list(Transfer& t, const Request& request);
  void finish(Transfer& t, CURLcode result);
  void release(EasyPtr easy);

  const HttpClientOptions options_;
  const std::string ca_file_;  // empty: curl's default roots
  // Null: each connection reads its roots itself (ca_file_ or curl's default).
  const std::shared_ptr<const TrustStore> trust_;
  // Whether on_ssl_ctx sets up each TLS context (always so when trust_ is set).
  const bool ssl_ctx_ours_;
  Strand strand_;
  asio::posix::stream_descriptor epoll_;  // owns the epoll set
  int epoll_fd_ = -1;
  asio::steady_timer timer_;
  // TLS sessions and resolved names, shared by every easy handle so that a new
  // connection to a host resumes the session an earlier one got. It has no
  // lock functions: like everything of curl's here it is only used on the
  // strand (curl's resolver threads hand their answers back to the transfer,
  // which caches them on the strand). Declared before everything that holds
  // an easy handle, so that it goes last: curl refuses to free a share that
  // a handle still uses.
  SharePtr share_;
  MultiPtr multi_;
  // Body bytes held by the transfers in `active_` and the bodies they
  // handed out.
  const std::shared_ptr<BodyBudget> budget_;
  // The header lists of plain requests, by user agent. Declared before the
  // transfers and handles that point to them.
  std::unordered_map<std::string, SlistPtr> agent_headers_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  // Idle handles, with the options of configure_handle() set.
  std::vector<EasyPtr> idle_;
  std::unordered_map<curl_socket_t, OwnSocket> own_sockets_;
  // Every HTTPS host asked so far (a node is never erased: transfers point
  // at theirs), and those whose first handshake is on its way.
  std::unordered_map<std::string, TlsWarmup, TextHash, std::equal_to<>> warmups_;
  std::vector<TlsWarmup*> warming_;
  bool stopped_ = false;
};

Core::~Core() {
  // Normally shutdown() has emptied `active_`. Transfers still here mean the
  // executor's context was destroyed with our work pending: their handlers
  // can no longer run and are destroyed uncalled, as that context does with
  // its own.
  stopped_ = true;
  for (auto& [id, t] : active_) curl_multi_remove_handle(multi_.get(), t->easy.get());
  active_.clear();
  idle_.clear();
  // curl may still report sockets it closes; the epoll set is still open.
  multi_.reset();
}

Result<void> Core::open() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return fail(std::string("failed to create an epoll set: ") + std::strerror(errno));
  error_code ec;
  epoll_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return fail("failed to watch the epoll set: " + ec.message());
  }
  epoll_fd_ = fd;

  share_.reset(curl_share_init());
  if (!share_ ||
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    return fail("failed to create the libcurl share handle");
  }
  multi_.reset(curl_multi_init());
  if (!multi_) return fail("failed to create the libcurl multi handle");
  // libcurl's default pool holds four connections per transfer in progress,
  // so it shrinks as soon as a burst of misses completes and closes the
  // connections the next burst would reuse.
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &Core::on_timer);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  wait_for_events();
  return {};
}

// Registrations are level-triggered: a socket curl did not drain is reported
// again on the next epoll_wait, and keeps the set's own descriptor readable.
int Core::on_socket(CURL*, curl_socket_t s, int what, void* user, void* socket_data) {
  auto& core = *static_cast<Core*>(user);
  if (const auto own = core.own_sockets_.find(s); own != core.own_sockets_.end()) {
    core.watch_own(s, own->second, what);
    return 0;
  }
  if (what == CURL_POLL_REMOVE) {
    // ENOENT or EBADF: curl closed it first, which removed it already.
    core.change_set(EPOLL_CTL_DEL, s, 0);
    return 0;
  }
  const std::uint32_t events =
      ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  // `socket_data` marks a socket added before; either guess is corrected when
  // the kernel disagrees (a socket closed and its number reused, unnoticed).
  const bool known = socket_data != nullptr;
  if (core.change_set(known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, events) != 0) {
    if (errno == (known ? ENOENT : EEXIST)) {
      core.change_set(known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, events);
    }
  }
  if (!known) curl_multi_assign(core.multi_.get(), s, &core);
  return 0;
}

void Core::watch_own(curl_socket_t s, OwnSocket& own, int what) {
  if (what == CURL_POLL_REMOVE) {
    // Kept in the set: the connection's next transfer most likely asks for
    // these events again. Should the socket report one before that,
    // on_events() takes it out.
    own.wanted = 0;
    return;
  }
  own.wanted = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  if (own.in_set && own.registered == own.wanted) return;
  const int op = own.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (change_set(op, s, own.wanted) != 0 && errno == (own.in_set ? ENOENT : EEXIST)) {
    change_set(own.in_set ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, own.wanted);
  }
  own.in_set = true;
  own.registered = own.wanted;
}

int Core::change_set(int op, curl_socket_t s, std::uint32_t events) {
  if (options_.on_wait_set_change_for_test) options_.on_wait_set_change_for_test(op);
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = s;
  return ::epoll_ctl(epoll_fd_, op, s, op == EPOLL_CTL_DEL ? nullptr : &ev);
}

// As curl opens a socket by default, close-on-exec added; the Core tracks it
// from here until on_close_socket.
curl_socket_t Core::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& core = *static_cast<Core*>(user);
  const int s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s < 0) return CURL_SOCKET_BAD;
  // A number the kernel hands out again belongs to a socket that is closed,
  // so nothing of an earlier one with it is left in the set.
  core.own_sockets_.insert_or_assign(s, OwnSocket{});
  return s;
}

int Core::on_close_socket(void* user, curl_socket_t s) {
  auto& core = *static_cast<Core*>(user);
  // Closing takes it out of the set.
  core.own_sockets_.erase(s);
  return ::close(s);
}

// Called from inside curl, so it only arranges for socket_action to be called
// later: never from within a curl callback.
int Core::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& core = *static_cast<Core*>(user);
  if (core.stopped_) return 0;
  if (timeout_ms < 0) {
    core.timer_.cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    core.timer_.cancel();
    asio::post(core.strand_, [self = core.shared_from_this()] {
      if (!self->stopped_) self->on_timeout();
    });
    return 0;
  }
  core.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  core.timer_.async_wait([self = core.shared_from_this()](error_code ec) {
    if (!ec && !self->stopped_) self->on_timeout();
  });
  return 0;
}

void Core::wait_for_events() {
  epoll_.async_wait(asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](error_code ec) {
                      // Only shutdown() cancels this wait; no other error is
                      // expected from waiting on an epoll set.
                      if (!ec && !self->stopped_) self->on_events();
                    });
}

void Core::on_events() {
  // More ready sockets than this leave the set readable: the next wait
  // returns at once for the rest. So do those left unhandled when the turn's
  // budget is spent.
  std::array<epoll_event, 64> events{};
  const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
  const auto turn_start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (i > 0 && std::chrono::steady_clock::now() - turn_start >= kTurnBudget) break;
    const std::uint32_t ev = events[static_cast<std::size_t>(i)].events;
    const curl_socket_t s = events[static_cast<std::size_t>(i)].data.fd;
    if (const auto own = own_sockets_.find(s);
        own != own_sockets_.end() && own->second.wanted == 0) {
      // An idle connection's socket: the peer closed it or sent what nobody
      // asked for. curl finds that out when it next checks the connection;
      // until then the socket would be reported on every wait.
      if (own->second.in_set) change_set(EPOLL_CTL_DEL, s, 0);
      own->second.in_set = false;
      own->second.registered = 0;
      continue;
    }
    // As curl's own poll loop reads them: a hang-up is readable (the read
    // sees the end), an error both readable and writable.
    int mask = 0;
    if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) mask |= CURL_CSELECT_IN;
    if (ev & (EPOLLOUT | EPOLLERR)) mask |= CURL_CSELECT_OUT;
    if (ev & EPOLLERR) mask |= CURL_CSELECT_ERR;
    socket_action(s, mask);
  }
  complete_finished();
  if (!stopped_) wait_for_events();
}

void Core::on_timeout() {
  socket_action(CURL_SOCKET_TIMEOUT, 0);
  complete_finished();
}

void Core::socket_action(curl_socket_t s, int mask) {
  int running = 0;
  // A socket curl no longer knows is ignored by curl; nothing to handle here.
  curl_multi_socket_action(multi_.get(), s, mask, &running);
}

void Core::complete_finished() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    const CURLcode result = msg->data.result;
    // finish() erases the transfer; msg is not used after this. Whatever the
    // resumed coroutine does with the client is posted, not run in here.
    finish(*t, result);
  }
  if (!warming_.empty()) settle_warmups();
}

bool Core::hold_for_warmup(Transfer& t, std::string_view host) {
  auto found = warmups_.find(host);
  if (found == warmups_.end()) found = warmups_.try_emplace(std::string(host), strand_).first;
  TlsWarmup& w = found->second;
  t.warmup = &w;
  if (w.pioneer == 0 || std::chrono::steady_clock::now() < w.warm_until) return false;
  t.waiting = true;
  w.waiting.push_back(t.id);
  if (w.waiting.size() == 1) {
    w.cap.expires_after(options_.tls_warmup_wait);
    w.cap.async_wait([self = shared_from_this(), &w, round = w.round](error_code ec) {
      if (!ec && !self->stopped_ && w.round == round) self->end_warmup(w);
    });
  }
  return true;
}

void Core::end_warmup(TlsWarmup& w) {
  w.pioneer = 0;
  std::erase(warming_, &w);
  ++w.round;
  w.cap.cancel();
  for (const std::uint64_t id : std::exchange(w.waiting, {})) {
    const auto found = active_.find(id);
    if (found == active_.end() || stopped_) continue;
    Transfer& t = *found->second;
    t.waiting = false;
    if (const CURLMcode mc = curl_multi_add_handle(multi_.get(), t.easy.get()); mc != CURLM_OK) {
      auto owned = std::move(active_.extract(found).mapped());
      owned->complete({}, no_response(Error{curl_multi_strerror(mc), {}}, HttpReply::Cause::Local));
      release(std::move(owned->easy));
    }
  }
}

void Core::settle_warmups() {
  // A copy: end_warmup() edits the list.
  const std::vector<TlsWarmup*> warming = warming_;
  for (TlsWarmup* w : warming) {
    const auto pioneer = active_.find(w->pioneer);
    if (pioneer == active_.end()) {
      end_warmup(*w);
    } else if (pioneer->second->head_seen) {
      w->warm_until = std::chrono::steady_clock::now() + options_.idle_timeout;
      end_warmup(*w);
    }
  }
}

void Core::shutdown() {
  stopped_ = true;
  while (!active_.empty()) abort(active_.begin()->first);
  for (auto& [host, warmup] : warmups_) warmup.cap.cancel();
  timer_.cancel();
  error_code ignored;
  epoll_.cancel(ignored);
}

void Core::start_transfer(Request request) {
  auto t = std::make_unique<Transfer>();
  t->id = request.id;
  t->complete = std::move(request.complete);
  t->budget = budget_;
  if (stopped_) return t->complete(asio::error::operation_aborted, HttpReply{});
  // Nothing was sent: whatever failed is this process's own.
  auto fail_now = [&](Error e) {
    t->complete({}, no_response(std::move(e), HttpReply::Cause::Local));
  };

  if (!idle_.empty()) {
    t->easy = std::move(idle_.back());
    idle_.pop_back();
  } else {
    t->easy.reset(curl_easy_init());
    if (!t->easy) return fail_now(Error{"failed to create a libcurl easy handle", {}});
    if (const CURLcode rc = configure_handle(t->easy.get()); rc != CURLE_OK) {
      // Not kept: it lacks some of the options every transfer needs.
      return fail_now(describe(rc, t->error_buffer));
    }
  }
  t->headers = header_list(*t, request);
  if (!t->headers) {
    fail_now(Error{curl_easy_strerror(CURLE_OUT_OF_MEMORY), {}});
    return release(std::move(t->easy));
  }
  if (const CURLcode rc = configure_transfer(*t, request.url); rc != CURLE_OK) {
    fail_now(describe(rc, t->error_buffer));
    return release(std::move(t->easy));
  }
  const auto id = t->id;
  const std::string_view host = https_authority(request.url);
  if (!host.empty() && options_.tls_warmup_wait.count() > 0 && hold_for_warmup(*t, host)) {
    active_.emplace(id, std::move(t));
    return;
  }
  // Adding asks curl's timer callback to start the transfer; it runs from
  // the strand's queue, after this returns.
  if (const CURLMcode mc = curl_multi_add_handle(multi_.get(), t->easy.get()); mc != CURLM_OK) {
    fail_now(Error{curl_multi_strerror(mc), {}});
    return release(std::move(t->easy));
  }
  if (t->warmup && t->warmup->pioneer == 0 &&
      std::chrono::steady_clock::now() >= t->warmup->warm_until) {
    // The host's first handshake: the next transfers there wait for it.
    t->warmup->pioneer = id;
    warming_.push_back(t->warmup);
  }
  active_.emplace(id, std::move(t));
}

curl_slist* Core::header_list(Transfer& t, const Request& request) {
  const std::pair<const char*, const std::string*> conditions[] = {
      {"If-None-Match: ", &request.have.etag}, {"If-Modified-Since: ", &request.have.last_modified}};
  bool conditional = false;
  for (const auto& [name, value] : conditions) {
    conditional = conditional || (!value->empty() && valid_header_value(*value));
  }
  if (!conditional) {
    if (const auto it = agent_headers_.find(request.user_agent); it != agent_headers_.end()) {
      return it->second.get();
    }
  }
  // "Name;" is curl's way to send a header with an empty value: "Name:" with
  // nothing but blanks after it would remove the header instead. Receivers
  // strip blanks around a field value, so blanks alone are an empty value.
  const std::string user_agent = trim(request.user_agent).empty()
                                     ? std::string("User-Agent;")
                                     : "User-Agent: " + request.user_agent;
  SlistPtr list(curl_slist_append(nullptr, "Accept: */*"));
  if (!list || !curl_slist_append(list.get(), user_agent.c_str())) return nullptr;
  for (const auto& [name, value] : conditions) {
    if (value->empty() || !valid_header_value(*value)) continue;
    if (!curl_slist_append(list.get(), (name + *value).c_str())) return nullptr;
  }
  if (!conditional && agent_headers_.size() < kMaxAgentHeaderLists) {
    return agent_headers_.emplace(request.user_agent, std::move(list)).first->second.get();
  }
  t.own_headers = std::move(list);
  return t.own_headers.get();
}

CURLcode Core::configure_handle(CURL* e) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, options_.max_redirects);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (trust_) {
    // No bundle or directory for curl to read: the context callback hands
    // each connection the store parsed once. Verification stays as above.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else if (!ca_file_.empty()) {
    set(CURLOPT_CAINFO, ca_file_.c_str());
  }
  if (ssl_ctx_ours_) {
    set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    set(CURLOPT_SSL_CTX_DATA, const_cast<TrustStore*>(trust_.get()));
  }
  set(CURLOPT_SHARE, share_.get());
  // A proxy's CONNECT answer is not the upstream's response head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, this);
  set(CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, this);
  return rc;
}

CURLcode Core::configure_transfer(Transfer& t, const std::string& url) {
  CURL* e = t.easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_PRIVATE, &t);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPHEADER, t.headers);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEDATA, &t);
  return rc;
}

void Core::finish(Transfer& t, CURLcode result) {
  curl_multi_remove_handle(multi_.get(), t.easy.get());
  HttpReply reply;
  if (t.final_status) reply.status = static_cast<int>(*t.final_status);
  if (t.final_status) reply.validators = std::move(t.validators);
  if (t.stopped_after_head || t.final_status == 304) {
    // Our own stop after a non-2xx head, or a 304 (a head alone): the status
    // decides, whatever curl says of the connection after it.
  } else if (t.body_too_large) {
    reply.error = body_too_large();
    reply.cause = HttpReply::Cause::Local;
  } else if (t.over_budget) {
    reply.error = Error{"upstream bodies in flight over " +
                            std::to_string(options_.max_bodies_in_flight) + " bytes",
                        {}};
    reply.cause = HttpReply::Cause::Local;
  } else if (result != CURLE_OK) {
    reply.error = describe(result, t.error_buffer);
    reply.cause = cause_of(result);
  } else if (!reply.status) {
    reply.error = Error{"no response head received", {}};
  } else if (is_2xx(*reply.status)) {
    // The body goes on counting until its last holder lets go of it.
    // (Its share leaves the transfer first: the deleter alone gives it back.)
    const std::uint64_t share = std::exchange(t.counted, 0);
    reply.body = TileBytes(new std::string(std::move(t.body)), CountedBody{budget_, share});
  }
  t.uncount();
  if (t.warmup && t.head_seen) {
    t.warmup->warm_until = std::chrono::steady_clock::now() + options_.idle_timeout;
  }
  auto owned = std::move(active_.extract(t.id).mapped());
  owned->complete({}, std::move(reply));
  release(std::move(owned->easy));
}

void Core::abort(std::uint64_t id) {
  auto node = active_.extract(id);
  if (node.empty()) return;  // already finished
  Transfer& t = *node.mapped();
  if (t.waiting) {
    std::erase(t.warmup->waiting, id);
  } else {
    curl_multi_remove_handle(multi_.get(), t.easy.get());
  }
  t.uncount();
  t.complete(asio::error::operation_aborted, HttpReply{});
  release(std::move(t.easy));
  // A first handshake given up ends its host's wait.
  if (!warming_.empty() && !stopped_) settle_warmups();
}

void Core::release(EasyPtr easy) {
  if (!easy || idle_.size() >= kMaxIdleHandles) return;
  // Drops every pointer into the finished Transfer and keeps the options
  // all transfers share (curl_easy_reset would make the next transfer set
  // them all again); connections stay pooled in the multi handle.
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(easy.get(), CURLOPT_PRIVATE, static_cast<void*>(nullptr));
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  idle_.push_back(std::move(easy));
}

// The public handle: hands requests and cancellations to the Core's strand,
// and on destruction its shutdown.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;
  ~CurlHttpClient() override {
    // Posted even when called on the strand: the caller may be a coroutine
    // resumed from inside the Core's own loop.
    const Core::Strand strand = core_->strand();
    asio::post(strand, [core = std::move(core_)] { core->shutdown(); });
  }

  // Implementation of HttpClient.
  asio::awaitable<HttpReply> get(std::string url, std::string user_agent) override;
  asio::awaitable<HttpReply> get_if_changed(std::string url, std::string user_agent,
                                            Validators have) override;

 private:
  std::shared_ptr<Core> core_;
  std::atomic<std::uint64_t> next_id_{1};
};

asio::awaitable<HttpReply> CurlHttpClient::get(std::string url, std::string user_agent) {
  return get_if_changed(std::move(url), std::move(user_agent), {});
}

asio::awaitable<HttpReply> CurlHttpClient::get_if_changed(std::string url, std::string user_agent,
                                                          Validators have) {
  if (!valid_header_value(user_agent)) {
    co_return no_response(Error{"invalid HTTP header value for User-Agent", {}},
                          HttpReply::Cause::Local);
  }
  auto initiate = [this](auto handler, std::string url, std::string user_agent, Validators have) {
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Core>(core_), id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto core = weak.lock()) {
          asio::post(core->strand(), [core, id] { core->abort(id); });
        }
      });
    }
    auto work = asio::make_work_guard(handler);
    Completion complete = [handler = std::move(handler), work = std::move(work)](
                              error_code ec, HttpReply reply) mutable {
      // The coroutine resumes on its own executor (at once when the strand
      // already runs there); the slot is cleared there too, where the
      // awaiting side may also touch it. The work guard goes along and ends
      // there: released from here, it could outlive a context that the
      // resumed coroutine lets its owner destroy.
      const auto executor = work.get_executor();
      asio::dispatch(executor, [handler = std::move(handler), work = std::move(work), ec,
                                reply = std::move(reply)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(ec, std::move(reply));
      });
    };
    // Posted, never run inline: this may be called from a coroutine resumed
    // inside the Core's loop, where curl must not be re-entered.
    asio::post(core_->strand(),
               [core = core_, request = Request{id, std::move(url), std::move(user_agent),
                                                std::move(complete), std::move(have)}]() mutable {
                 core->start_transfer(std::move(request));
               });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(error_code, HttpReply)>(
      initiate, asio::use_awaitable, std::move(url), std::move(user_agent), std::move(have));
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor executor,
                                                       HttpClientOptions options) {
  if (auto init = global_init(); !init) return pass_error(init);
  map_large_blocks_apart();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!(info->features & CURL_VERSION_SSL)) return fail("libcurl was built without TLS support");

  const char* env_ca_file = std::getenv("SSL_CERT_FILE");
  std::string ca_file = env_ca_file ? env_ca_file : "";
  auto trust = options.share_trust_store ? shared_trust_store(ca_file) : nullptr;
  const bool ssl_ctx_ours = trust || curl_takes_our_ssl_ctx();
  auto core = std::make_shared<Core>(executor, options, std::move(ca_file), std::move(trust),
                                     ssl_ctx_ours);
  if (auto opened = core->open(); !opened) return pass_error(opened);
  return std::make_shared<CurlHttpClient>(std::move(core));
}

}  // namespace gravlin
