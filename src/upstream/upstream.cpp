#include "upstream/upstream.hpp"

#include <fmt/format.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "log.hpp"
#include "metrics.hpp"

namespace gravlin {
namespace {

namespace asio = boost::asio;

constexpr int kMaxAttempts = 3;

// Replaces every non-overlapping occurrence of `from`, scanning left to right.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

// The reason phrases of the IANA HTTP status code registry. Codes listed
// there only as "(Unused)" (306, 418) or as temporary registrations have no
// standard phrase.
std::string_view reason_phrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// How one attempt's reply is counted.
FetchResult fetch_result(const HttpReply& reply) {
  if (!reply.status) return FetchResult::Error;
  const int status = *reply.status;
  if (status >= 200 && status <= 299) return reply.error ? FetchResult::Error : FetchResult::Ok;
  if (status == 404) return FetchResult::NotFound;
  if (status == 429) return FetchResult::RateLimited;
  return FetchResult::Error;
}

}  // namespace

std::string expand_url(std::string_view url_template, TileKey key) {
  std::string url(url_template);
  replace_all(url, "{z}", fmt::format("{}", key.z));
  replace_all(url, "{x}", fmt::format("{}", key.x));
  replace_all(url, "{y}", fmt::format("{}", key.y));
  return url;
}

std::string status_text(int code) {
  const std::string_view phrase = reason_phrase(code);
  return fmt::format("{} {}", code, phrase.empty() ? "<unknown status code>" : phrase);
}

namespace {

// What one attempt's reply says about the source: an answer (a tile, a 404,
// a 429, any status but 5xx), a failure of the source, one that ran out of
// time, or nothing (a failure of this process's own).
enum class Verdict : std::uint8_t { Answer, Failed, TimedOut, Local };

Verdict verdict_of(const HttpReply& reply) {
  if (reply.status && !(*reply.status >= 200 && *reply.status <= 299)) {
    return *reply.status >= 500 && *reply.status <= 599 ? Verdict::Failed : Verdict::Answer;
  }
  if (!reply.error) return Verdict::Answer;
  switch (reply.cause) {
    case HttpReply::Cause::Timeout: return Verdict::TimedOut;
    case HttpReply::Cause::Local: return Verdict::Local;
    case HttpReply::Cause::Source: break;
  }
  return Verdict::Failed;
}

// A failed attempt's error as the log shows it.
std::string failure_text(const HttpReply& reply, std::string_view url) {
  if (reply.error) return reply.error->message;
  return fmt::format("Upstream {} for {}", status_text(reply.status.value_or(0)), url);
}

// One source of a layer as one fetch sees it: the source, its admission, and
// where to say that it went down or came back.
class Watch {
 public:
  Watch(const Source& source, std::string_view layer, LayerMetrics* metrics,
        SourceHealth::Attempt attempt)
      : source_(source), layer_(layer), metrics_(metrics), attempt_(std::move(attempt)) {}

  // Tells the source's health how an attempt for `key` at `url` ended.
  void note(const HttpReply& reply, TileKey key, std::string_view url) {
    switch (verdict_of(reply)) {
      case Verdict::Answer: return announce(attempt_.answered(), reply, url);
      case Verdict::Failed:
        return announce(attempt_.failed(key, SourceHealth::Failure::Error), reply, url);
      case Verdict::TimedOut:
        return announce(attempt_.failed(key, SourceHealth::Failure::Timeout), reply, url);
      case Verdict::Local: return;
    }
  }
  // Whether the fetch ends here instead of trying again: the source is down.
  bool stop() const { return source_.health.down(); }
  boost::asio::awaitable<void> until_down() const { return attempt_.until_down(); }
  Error down_error() const { return Error{fmt::format("{} source is down", source_.role), {}}; }

 private:
  // Logs a change, and shows it in the gauge; `reply` is the attempt that
  // made it.
  void announce(SourceHealth::Change change, const HttpReply& reply, std::string_view url) {
    switch (change) {
      case SourceHealth::Change::WentDown:
        log::warn(log::kUpstream, "Upstream source down",
                  {log::text("layer", layer_), log::text("source", source_.role),
                   log::num("for_secs", source_.health.down_for().count()),
                   log::display("err", failure_text(reply, url))});
        if (metrics_) metrics_->set_source_up(source_.role, false);
        break;
      case SourceHealth::Change::CameBack:
        log::info(log::kUpstream, "Upstream source back",
                  {log::text("layer", layer_), log::text("source", source_.role)});
        if (metrics_) metrics_->set_source_up(source_.role, true);
        break;
      case SourceHealth::Change::None: break;
    }
  }

  const Source& source_;
  std::string_view layer_;
  LayerMetrics* metrics_;
  SourceHealth::Attempt attempt_;
};

// The error of a failed reply (one without a usable answer).
Error error_of(HttpReply& reply) {
  return reply.error ? std::move(*reply.error) : Error{"request failed", {}};
}

// One source's answer, and whether the fetch was cut short because the
// source was down when asked or went down while the fetch waited for it:
// then the source gave the fetch neither an answer nor a failure of its own.
struct Asked {
  FetchOutcome outcome;
  bool cut = false;
  // A 304 to a conditional request; `outcome` then holds null bytes.
  bool not_modified = false;
  // The validators of a 2xx or 304 answer.
  Validators validators;
};

// The attempt loop. With a `watch`, each attempt's end is reported to the
// source's health, and once the source is down the fetch stops: at once
// while it waits for an answer or between attempts, and after a failed
// attempt instead of trying again.
asio::awaitable<Asked> ask_source(const FetchContext& context, std::string_view url_template,
                                  TileKey key, Watch* watch, const Validators* have = nullptr) {
  using namespace asio::experimental::awaitable_operators;
  HttpClient& client = *context.client;
  LayerMetrics* const metrics = context.metrics;
  const std::string url = expand_url(url_template, key);
  const std::string& agent = context.user_agent;
  Sleeper& sleeper = context.backoff.sleeper ? *context.backoff.sleeper : steady_sleeper();
  std::chrono::milliseconds wait = context.backoff.first;

  for (int attempt = 1;; ++attempt) {
    const auto started =
        metrics ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    HttpReply reply;
    // A plain request goes through get() as it always did.
    auto request = [&] {
      return have ? client.get_if_changed(url, agent, *have) : client.get(url, agent);
    };
    if (watch == nullptr) {
      reply = co_await request();
    } else {
      auto raced = co_await (request() || watch->until_down());
      if (raced.index() == 1) co_return Asked{watch->down_error(), true};
      reply = std::get<0>(std::move(raced));
    }
    const bool not_modified = have != nullptr && reply.status == 304;
    if (metrics) {
      metrics->count_fetch(not_modified ? FetchResult::Ok : fetch_result(reply),
                           std::chrono::steady_clock::now() - started);
    }
    if (watch) watch->note(reply, key, url);
    if (not_modified) co_return Asked{TileBytes{}, false, true, std::move(reply.validators)};

    Error error;  // of a failed attempt that may be tried again
    if (!reply.status) {
      error = error_of(reply);
      if (attempt == kMaxAttempts) co_return Asked{std::move(error)};
      if (watch && watch->stop()) co_return Asked{std::move(error)};
      log::warn(log::kUpstream,
                fmt::format("Request error (attempt {}): {}", attempt, error.message));
    } else if (const int status = *reply.status; status >= 200 && status <= 299) {
      if (reply.error) co_return Asked{std::move(*reply.error)};
      co_return Asked{reply.body ? std::move(reply.body) : std::make_shared<const std::string>(),
                      false, false, std::move(reply.validators)};
    } else if (status == 429) {
      error = Error{fmt::format("Rate limited after {} attempts: {}", kMaxAttempts, url), {}};
      if (attempt == kMaxAttempts) co_return Asked{std::move(error)};
      log::warn(log::kUpstream,
                fmt::format("Rate limited (429) fetching tile z={} x={} y={}, backing off {}s",
                            key.z, key.x, key.y, std::chrono::duration<double>(wait).count()));
    } else if (status == 404) {
      co_return Asked{NotFound{}};
    } else {
      co_return Asked{Error{fmt::format("Upstream {} for {}", status_text(status), url), {}}};
    }
    if (watch == nullptr) {
      co_await sleeper.sleep_for(wait);
    } else {
      auto raced = co_await (sleeper.sleep_for(wait) || watch->until_down());
      if (raced.index() == 1) co_return Asked{std::move(error)};
    }
    wait *= 2;
  }
}

// Asks one source of `sources` through its health: at once cut short when it
// is down, otherwise ask_source, watched when the source keeps a down time.
asio::awaitable<Asked> ask_through_health(const Sources& sources, const Source& source,
                                          TileKey key, const Validators* have = nullptr) {
  if (source.health.down_for().count() == 0) {
    co_return co_await ask_source(sources.context, source.url_template, key, nullptr, have);
  }
  auto attempt = source.health.admit();
  if (!attempt) co_return Asked{Error{fmt::format("{} source is down", source.role), {}}, true};
  Watch watch(source, sources.layer, sources.context.metrics, std::move(*attempt));
  co_return co_await ask_source(sources.context, source.url_template, key, &watch, have);
}

}  // namespace

asio::awaitable<FetchOutcome> fetch_upstream(HttpClient& client, std::string_view url_template,
                                             std::string_view user_agent, TileKey key,
                                             Backoff backoff, LayerMetrics* metrics) {
  // The caller keeps the client alive; the context only borrows it.
  const FetchContext context{std::shared_ptr<HttpClient>(std::shared_ptr<HttpClient>(), &client),
                             std::string(user_agent), backoff, metrics};
  Asked got = co_await ask_source(context, url_template, key, nullptr);
  co_return std::move(got.outcome);
}

// --- SourceHealth ------------------------------------------------------------

// The fetches waiting in until_down(), each by an id that stays unique across
// the registries of one SourceHealth.
class SourceHealth::Waiters {
 public:
  using Wake = std::move_only_function<void(boost::system::error_code)>;

  explicit Waiters(std::uint64_t first_id = 0) : next_id_(first_id) {}
  // A registry for the next waiters, with ids after this one's.
  std::unique_ptr<Waiters> successor() const { return std::make_unique<Waiters>(next_id_); }

  std::uint64_t reserve() { return next_id_++; }
  void add(std::uint64_t id, Wake wake) { waiting_.emplace(id, std::move(wake)); }
  std::optional<Wake> take(std::uint64_t id) {
    auto node = waiting_.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }
  // Completes every wait with success.
  void wake_all() {
    for (auto& [id, wake] : waiting_) wake({});
    waiting_.clear();
  }

 private:
  std::uint64_t next_id_;
  std::map<std::uint64_t, Wake> waiting_;
};

SourceHealth::SourceHealth(std::chrono::seconds down_for, Clock clock)
    : down_for_(down_for), clock_(std::move(clock)), waiters_(std::make_unique<Waiters>()) {
  failed_tiles_.reserve(kFailuresToGoDown);
}

SourceHealth::~SourceHealth() = default;

std::chrono::steady_clock::time_point SourceHealth::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<SourceHealth::Attempt> SourceHealth::admit() {
  std::lock_guard lock(mutex_);
  if (!down_) return Attempt(this, false, downs_);
  if (probing_ || now() < until_) return std::nullopt;
  probing_ = true;
  return Attempt(this, true, downs_);
}

bool SourceHealth::down() const {
  std::lock_guard lock(mutex_);
  return down_;
}

std::unique_ptr<SourceHealth::Waiters> SourceHealth::go_down() {
  down_ = true;
  until_ = now() + down_for_;
  ++downs_;
  failed_tiles_.clear();
  auto next = waiters_->successor();
  return std::exchange(waiters_, std::move(next));
}

SourceHealth::Attempt::Attempt(Attempt&& other) noexcept
    : health_(std::exchange(other.health_, nullptr)), probe_(other.probe_), downs_(other.downs_) {}

SourceHealth::Attempt::~Attempt() {
  if (health_ != nullptr && probe_) {
    std::lock_guard lock(health_->mutex_);
    health_->probing_ = false;
  }
}

SourceHealth::Change SourceHealth::Attempt::answered() {
  SourceHealth* const h = health_;
  if (h == nullptr || h->down_for_.count() == 0) return Change::None;
  std::lock_guard lock(h->mutex_);
  h->failed_tiles_.clear();
  if (!h->down_) return Change::None;
  h->down_ = false;
  return Change::CameBack;
}

SourceHealth::Change SourceHealth::Attempt::failed(TileKey tile, Failure how) {
  SourceHealth* const h = health_;
  if (h == nullptr || h->down_for_.count() == 0) return Change::None;
  std::unique_ptr<Waiters> woken;
  {
    std::lock_guard lock(h->mutex_);
    if (h->down_) {
      // A fetch admitted before the source went down adds nothing; the
      // probe's failure starts a new down time.
      if (probe_) h->until_ = h->now() + h->down_for_;
      return Change::None;
    }
    if (how == Failure::Error) {
      const auto now = h->now();
      auto& tiles = h->failed_tiles_;
      if (!tiles.empty() && now - h->first_failure_ >= h->down_for_) tiles.clear();
      if (std::ranges::find(tiles, tile) != tiles.end()) return Change::None;
      if (tiles.empty()) h->first_failure_ = now;
      tiles.push_back(tile);
      if (tiles.size() < kFailuresToGoDown) return Change::None;
    }
    woken = h->go_down();
  }
  woken->wake_all();
  return Change::WentDown;
}

asio::awaitable<void> SourceHealth::Attempt::until_down() const {
  SourceHealth* const h = health_;
  const std::uint64_t since = downs_;
  auto initiate = [h, since](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Completes on the waiting coroutine's executor, never inline: the waker
    // may be another coroutine, on another thread.
    Waiters::Wake wake = [handler = std::move(handler)](boost::system::error_code ec) mutable {
      const auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), ec]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(ec);
      });
    };
    std::unique_lock lock(h->mutex_);
    if (h->downs_ != since) {
      lock.unlock();
      wake({});
      return;
    }
    const std::uint64_t id = h->waiters_->reserve();
    if (slot.is_connected()) {
      slot.assign([h, id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        std::optional<Waiters::Wake> wake;
        {
          std::lock_guard lock(h->mutex_);
          wake = h->waiters_->take(id);
        }
        if (wake) (*wake)(asio::error::operation_aborted);
      });
    }
    h->waiters_->add(id, std::move(wake));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      initiate, asio::use_awaitable);
}

Sources::Sources(std::string layer, const LayerConfig& config, FetchContext context,
                 std::chrono::seconds down_for, const SourceHealth::Clock& clock)
    : layer(std::move(layer)),
      primary(config.upstream_url, "primary", down_for, clock),
      context(std::move(context)) {
  if (config.fallback_upstream_url) {
    fallback = std::make_unique<Source>(*config.fallback_upstream_url, "fallback", down_for, clock);
  }
}

asio::awaitable<Fetched> fetch_from_sources(
    const Sources& sources, TileKey key,
    const std::function<void(const Error&)>& on_primary_failure, const Validators* have) {
  Asked primary = co_await ask_through_health(sources, sources.primary, key, have);
  if (auto* bytes = std::get_if<TileBytes>(&primary.outcome)) {
    Fetched fetched{Outcome::Miss, std::move(*bytes)};
    fetched.not_modified = primary.not_modified;
    fetched.validators = std::move(primary.validators);
    co_return fetched;
  }
  if (std::holds_alternative<NotFound>(primary.outcome)) co_return Fetched{Outcome::NotFound};
  Error& error = std::get<Error>(primary.outcome);
  if (!primary.cut && on_primary_failure) on_primary_failure(error);
  if (sources.fallback) {
    Asked second = co_await ask_through_health(sources, *sources.fallback, key);
    if (auto* bytes = std::get_if<TileBytes>(&second.outcome)) {
      co_return Fetched{Outcome::Fallback, std::move(*bytes)};
    }
  }
  co_return Fetched{Outcome::Unavailable, nullptr, std::move(error)};
}

}  // namespace gravlin
