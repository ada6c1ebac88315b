#include "http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace gravlin {
namespace {

// Idle connections kept for reuse, across all upstream hosts.
constexpr long kMaxPooledConnections = 512;

namespace asio = boost::asio;
using boost::system::error_code;

// Delivers the outcome of one transfer to its awaiting coroutine. Called once,
// on the client's thread; it only posts to the coroutine's executor.
using Completion = std::move_only_function<void(error_code, HttpReply)>;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Idle easy handles kept for reuse; beyond this they are freed.
constexpr std::size_t kMaxIdleHandles = 64;
// Upper bound of one curl_multi_poll; curl shortens it for its own timers.
constexpr int kMaxPollMs = 1000;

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
HttpReply no_response(Error error) {
  HttpReply reply;
  reply.error = std::move(error);
  return reply;
}

// One submitted GET, from the caller's thread to the client's thread.
struct Request {
  std::uint64_t id;
  std::string url;
  std::string user_agent;
  Completion complete;
};

// One transfer in flight. Owned by the client's thread; curl's callbacks get
// a pointer to it and run on that thread too.
struct Transfer {
  std::uint64_t id = 0;
  EasyPtr easy;
  SlistPtr headers;
  Completion complete;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Whether the head being received carries a non-empty Location.
  bool head_has_location = false;
  // The largest Content-Length of the head being received.
  std::optional<std::uint64_t> declared_length;
  std::optional<long> final_status;
  // Set when we ended the transfer after a non-2xx head on purpose.
  bool stopped_after_head = false;
  // Set when we ended the transfer because the body passed kMaxUpstreamBodyBytes.
  bool body_too_large = false;
  std::string body;
};

// A head ends with an empty line. A 1xx head is interim; a 3xx head with a
// Location is followed by curl (or, past the limit, fails the request), so
// neither is the final response.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t.head_has_location = false;
    t.declared_length.reset();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;
    if (code >= 300 && code <= 399 && t.head_has_location) return len;
    t.final_status = code;
    if (!is_2xx(code)) {
      // The status alone decides a non-2xx answer; waiting for a body that
      // nobody reads could take up to the whole timeout.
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
  } else if (starts_with_nocase(line, "content-length:")) {
    if (auto n = parse_length(line.substr(15))) {
      t.declared_length = std::max(t.declared_length.value_or(0), *n);
    }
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
    return 0;  // not `len`: curl ends the transfer
  }
  t.body.append(data, len);
  return len;
}

// Something a person can read: curl's detailed buffer when it has one.
Error describe(CURLcode code, const char* error_buffer) {
  std::string_view detail = trim(error_buffer);
  return Error{detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail), {}};
}

Result<void> global_init() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) return fail(curl_easy_strerror(result));
  return {};
}

// One thread (the client's thread) owns the multi handle and every easy
// handle: it alone adds, drives, removes and reuses them, and curl's callbacks
// run on it. Other threads only append to `submitted_` / `cancels_` under
// `mutex_` and wake it with curl_multi_wakeup, which is safe from any thread.
// A Transfer lives in `active_` from curl_multi_add_handle until it is
// removed; its Completion is called exactly once, on removal.
class CurlHttpClient final : public HttpClient,
                             public std::enable_shared_from_this<CurlHttpClient> {
 public:
  CurlHttpClient(HttpClientOptions options, MultiPtr multi, std::string ca_file)
      : options_(options), ca_file_(std::move(ca_file)), multi_(std::move(multi)) {}
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;
  ~CurlHttpClient() override;

  // Starts the client's thread. Throws std::system_error when refused.
  void start() {
    thread_ = std::thread([this] { run(); });
  }

  // Implementation of HttpClient.
  asio::awaitable<HttpReply> get(std::string url, std::string user_agent) override;

 private:
  void submit(Request request);
  void cancel(std::uint64_t id);

  // The client's thread and what runs on it.
  void run();
  void start_transfer(Request request);
  CURLcode configure(Transfer& t, const std::string& url);
  void finish(Transfer& t, CURLcode result);
  void abort(std::uint64_t id);
  void release(EasyPtr easy);

  const HttpClientOptions options_;
  const std::string ca_file_;  // empty: curl's default roots
  const MultiPtr multi_;
  std::thread thread_;
  std::atomic<std::uint64_t> next_id_{1};

  std::mutex mutex_;
  std::vector<Request> submitted_;      // guarded by mutex_
  std::vector<std::uint64_t> cancels_;  // guarded by mutex_
  bool stopping_ = false;               // guarded by mutex_

  // Only the client's thread touches these.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::vector<EasyPtr> idle_;
};

CurlHttpClient::~CurlHttpClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    curl_multi_wakeup(multi_.get());
    thread_.join();
  }
  // run() has removed every transfer from the multi handle; the members free
  // the idle easy handles and then the multi handle.
}

asio::awaitable<HttpReply> CurlHttpClient::get(std::string url, std::string user_agent) {
  if (!valid_header_value(user_agent)) {
    co_return no_response(Error{"invalid HTTP header value for User-Agent", {}});
  }
  auto initiate = [this](auto handler, std::string url, std::string user_agent) {
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto self = weak.lock()) self->cancel(id);
      });
    }
    auto work = asio::make_work_guard(handler);
    Completion complete = [handler = std::move(handler), work = std::move(work)](
                              error_code ec, HttpReply reply) mutable {
      // The coroutine resumes on its own executor; the slot is cleared there
      // too, where the awaiting side may also touch it.
      asio::post(work.get_executor(),
                 [handler = std::move(handler), ec, reply = std::move(reply)]() mutable {
                   asio::get_associated_cancellation_slot(handler).clear();
                   std::move(handler)(ec, std::move(reply));
                 });
    };
    submit(Request{id, std::move(url), std::move(user_agent), std::move(complete)});
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(error_code, HttpReply)>(
      initiate, asio::use_awaitable, std::move(url), std::move(user_agent));
}

void CurlHttpClient::submit(Request request) {
  bool accepted = false;
  {
    std::lock_guard lock(mutex_);
    accepted = !stopping_;
    if (accepted) submitted_.push_back(std::move(request));
  }
  if (!accepted) {
    request.complete(asio::error::operation_aborted, HttpReply{});
    return;
  }
  curl_multi_wakeup(multi_.get());
}

void CurlHttpClient::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    cancels_.push_back(id);
  }
  curl_multi_wakeup(multi_.get());
}

void CurlHttpClient::run() {
  std::vector<Request> submitted;
  std::vector<std::uint64_t> cancels;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      submitted.swap(submitted_);
      cancels.swap(cancels_);
      stopping = stopping_;
    }
    // Submissions first: a cancel can only follow its own submission.
    for (auto& r : submitted) start_transfer(std::move(r));
    submitted.clear();
    for (auto id : cancels) abort(id);
    cancels.clear();
    if (stopping) break;

    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      const CURLcode result = msg->data.result;
      // finish() erases the transfer; msg is not used after this.
      finish(*t, result);
    }
    if (curl_multi_poll(multi_.get(), nullptr, 0, kMaxPollMs, nullptr) != CURLM_OK) {
      // Not expected; keeps a persistent failure from spinning a core.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  while (!active_.empty()) abort(active_.begin()->first);
}

void CurlHttpClient::start_transfer(Request request) {
  auto t = std::make_unique<Transfer>();
  t->id = request.id;
  t->complete = std::move(request.complete);
  auto fail_now = [&](Error e) { t->complete({}, no_response(std::move(e))); };

  if (!idle_.empty()) {
    t->easy = std::move(idle_.back());
    idle_.pop_back();
  } else {
    t->easy.reset(curl_easy_init());
    if (!t->easy) return fail_now(Error{"failed to create a libcurl easy handle", {}});
  }
  // "Name;" is curl's way to send a header with an empty value: "Name:" with
  // nothing but blanks after it would remove the header instead. Receivers
  // strip blanks around a field value, so blanks alone are an empty value.
  const std::string user_agent = trim(request.user_agent).empty()
                                     ? std::string("User-Agent;")
                                     : "User-Agent: " + request.user_agent;
  curl_slist* list = curl_slist_append(nullptr, "Accept: */*");
  if (list) {
    t->headers.reset(list);
    list = curl_slist_append(list, user_agent.c_str());
  }
  if (!list) return fail_now(Error{curl_easy_strerror(CURLE_OUT_OF_MEMORY), {}});

  if (const CURLcode rc = configure(*t, request.url); rc != CURLE_OK) {
    fail_now(describe(rc, t->error_buffer));
    return release(std::move(t->easy));
  }
  if (const CURLMcode mc = curl_multi_add_handle(multi_.get(), t->easy.get()); mc != CURLM_OK) {
    fail_now(Error{curl_multi_strerror(mc), {}});
    return release(std::move(t->easy));
  }
  const auto id = t->id;
  active_.emplace(id, std::move(t));
}

CURLcode CurlHttpClient::configure(Transfer& t, const std::string& url) {
  CURL* e = t.easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_PRIVATE, &t);
  set(CURLOPT_URL, url.c_str());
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
  if (!ca_file_.empty()) set(CURLOPT_CAINFO, ca_file_.c_str());
  // A proxy's CONNECT answer is not the upstream's response head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, t.headers.get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t);
  return rc;
}

void CurlHttpClient::finish(Transfer& t, CURLcode result) {
  curl_multi_remove_handle(multi_.get(), t.easy.get());
  HttpReply reply;
  if (t.final_status) reply.status = static_cast<int>(*t.final_status);
  if (t.stopped_after_head) {
    // Our own stop after a non-2xx head, not a failure.
  } else if (t.body_too_large) {
    reply.error = body_too_large();
  } else if (result != CURLE_OK) {
    reply.error = describe(result, t.error_buffer);
  } else if (!reply.status) {
    reply.error = Error{"no response head received", {}};
  } else if (is_2xx(*reply.status)) {
    reply.body = std::make_shared<const std::string>(std::move(t.body));
  }
  auto owned = std::move(active_.extract(t.id).mapped());
  owned->complete({}, std::move(reply));
  release(std::move(owned->easy));
}

void CurlHttpClient::abort(std::uint64_t id) {
  auto node = active_.extract(id);
  if (node.empty()) return;  // already finished
  Transfer& t = *node.mapped();
  curl_multi_remove_handle(multi_.get(), t.easy.get());
  t.complete(asio::error::operation_aborted, HttpReply{});
  release(std::move(t.easy));
}

void CurlHttpClient::release(EasyPtr easy) {
  if (!easy || idle_.size() >= kMaxIdleHandles) return;
  // Drops every pointer into the finished Transfer; connections stay pooled
  // in the multi handle.
  curl_easy_reset(easy.get());
  idle_.push_back(std::move(easy));
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  if (auto init = global_init(); !init) return pass_error(init);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!(info->features & CURL_VERSION_SSL)) return fail("libcurl was built without TLS support");

  MultiPtr multi(curl_multi_init());
  if (!multi) return fail("failed to create the libcurl multi handle");
  // libcurl's default pool holds four connections per transfer in progress,
  // so it shrinks as soon as a burst of misses completes and closes the
  // connections the next burst would reuse.
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  auto client = std::make_shared<CurlHttpClient>(options, std::move(multi), ca_file ? ca_file : "");
  try {
    client->start();
  } catch (const std::system_error& e) {
    return fail(std::string("failed to start the HTTP client thread: ") + e.what());
  }
  return client;
}

}  // namespace gravlin
