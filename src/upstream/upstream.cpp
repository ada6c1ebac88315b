#include "upstream/upstream.hpp"

#include <fmt/format.h>

#include <chrono>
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

// One source's answer, and whether it counts against the source's health:
// no response after every attempt, a body that failed to arrive, or a 5xx.
struct Asked {
  FetchOutcome outcome;
  bool source_failed = false;
};

asio::awaitable<Asked> ask_source(HttpClient& client, std::string_view url_template,
                                  std::string_view user_agent, TileKey key, Backoff backoff,
                                  LayerMetrics* metrics) {
  const std::string url = expand_url(url_template, key);
  const std::string agent(user_agent);
  Sleeper& sleeper = backoff.sleeper ? *backoff.sleeper : steady_sleeper();
  std::chrono::milliseconds wait = backoff.first;

  for (int attempt = 1;; ++attempt) {
    const auto started =
        metrics ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    HttpReply reply = co_await client.get(url, agent);
    if (metrics)
      metrics->count_fetch(fetch_result(reply), std::chrono::steady_clock::now() - started);
    if (!reply.status) {
      Error error = reply.error ? std::move(*reply.error) : Error{"request failed", {}};
      if (attempt == kMaxAttempts) co_return Asked{std::move(error), true};
      log::warn(log::kUpstream,
                fmt::format("Request error (attempt {}): {}", attempt, error.message));
    } else if (const int status = *reply.status; status >= 200 && status <= 299) {
      if (reply.error) co_return Asked{std::move(*reply.error), true};
      co_return Asked{reply.body ? std::move(reply.body) : std::make_shared<const std::string>()};
    } else if (status == 429) {
      if (attempt == kMaxAttempts) {
        co_return Asked{
            Error{fmt::format("Rate limited after {} attempts: {}", kMaxAttempts, url), {}}};
      }
      log::warn(log::kUpstream,
                fmt::format("Rate limited (429) fetching tile z={} x={} y={}, backing off {}s",
                            key.z, key.x, key.y, std::chrono::duration<double>(wait).count()));
    } else if (status == 404) {
      co_return Asked{NotFound{}};
    } else {
      co_return Asked{Error{fmt::format("Upstream {} for {}", status_text(status), url), {}},
                      status >= 500 && status <= 599};
    }
    co_await sleeper.sleep_for(wait);
    wait *= 2;
  }
}

// Asks one source through its health: at once an Error when it is down,
// otherwise ask_source, whose end is reported (and logged when it changes
// the source's state).
asio::awaitable<FetchOutcome> ask_through_health(HttpClient& client, const Source& source,
                                                 std::string_view layer,
                                                 std::string_view user_agent, TileKey key,
                                                 Backoff backoff, LayerMetrics* metrics,
                                                 bool& asked) {
  auto attempt = source.health.admit();
  asked = attempt.has_value();
  if (!attempt) co_return Error{fmt::format("{} source is down", source.role), {}};
  Asked got = co_await ask_source(client, source.url_template, user_agent, key, backoff, metrics);
  switch (attempt->report(got.source_failed)) {
    case SourceHealth::Change::WentDown:
      log::warn(log::kUpstream, "Upstream source down",
                {log::text("layer", layer), log::text("source", source.role),
                 log::num("for_secs", source.health.down_for().count()),
                 log::display("err", std::get<Error>(got.outcome).message)});
      if (metrics) metrics->set_source_up(source.role, false);
      break;
    case SourceHealth::Change::CameBack:
      log::info(log::kUpstream, "Upstream source back",
                {log::text("layer", layer), log::text("source", source.role)});
      if (metrics) metrics->set_source_up(source.role, true);
      break;
    case SourceHealth::Change::None:
      break;
  }
  co_return std::move(got.outcome);
}

}  // namespace

asio::awaitable<FetchOutcome> fetch_upstream(HttpClient& client, std::string_view url_template,
                                             std::string_view user_agent, TileKey key,
                                             Backoff backoff, LayerMetrics* metrics) {
  Asked got = co_await ask_source(client, url_template, user_agent, key, backoff, metrics);
  co_return std::move(got.outcome);
}

// --- SourceHealth ------------------------------------------------------------

SourceHealth::SourceHealth(std::chrono::seconds down_for, Clock clock)
    : down_for_(down_for), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point SourceHealth::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<SourceHealth::Attempt> SourceHealth::admit() {
  std::lock_guard lock(mutex_);
  if (!down_) return Attempt(this, false);
  if (probing_ || now() < until_) return std::nullopt;
  probing_ = true;
  return Attempt(this, true);
}

bool SourceHealth::down() const {
  std::lock_guard lock(mutex_);
  return down_;
}

SourceHealth::Attempt::Attempt(Attempt&& other) noexcept
    : health_(std::exchange(other.health_, nullptr)), probe_(other.probe_) {}

SourceHealth::Attempt::~Attempt() {
  if (health_ != nullptr && probe_) {
    std::lock_guard lock(health_->mutex_);
    health_->probing_ = false;
  }
}

SourceHealth::Change SourceHealth::Attempt::report(bool failed) {
  SourceHealth* const h = std::exchange(health_, nullptr);
  if (h == nullptr || h->down_for_.count() == 0) return Change::None;
  std::lock_guard lock(h->mutex_);
  if (probe_) h->probing_ = false;
  if (failed) {
    // A fetch that began before the source went down adds nothing; the
    // probe's failure starts a new down time.
    if (h->down_ && !probe_) return Change::None;
    h->until_ = h->now() + h->down_for_;
    if (h->down_) return Change::None;
    h->down_ = true;
    return Change::WentDown;
  }
  if (!h->down_) return Change::None;
  h->down_ = false;
  return Change::CameBack;
}

Sources::Sources(std::string layer, const LayerConfig& config, std::chrono::seconds down_for,
                 const SourceHealth::Clock& clock)
    : layer(std::move(layer)), primary(config.upstream_url, "primary", down_for, clock) {
  if (config.fallback_upstream_url) {
    fallback = std::make_unique<Source>(*config.fallback_upstream_url, "fallback", down_for, clock);
  }
}

asio::awaitable<Fetched> fetch_from_sources(
    HttpClient& client, const Sources& sources, std::string_view user_agent, TileKey key,
    Backoff backoff, LayerMetrics* metrics,
    const std::function<void(const Error&)>& on_primary_failure) {
  bool asked = false;
  FetchOutcome primary = co_await ask_through_health(client, sources.primary, sources.layer,
                                                     user_agent, key, backoff, metrics, asked);
  if (auto* bytes = std::get_if<TileBytes>(&primary)) {
    co_return Fetched{Outcome::Miss, std::move(*bytes)};
  }
  if (std::holds_alternative<NotFound>(primary)) co_return Fetched{Outcome::NotFound};
  Error& error = std::get<Error>(primary);
  if (asked && on_primary_failure) on_primary_failure(error);
  if (sources.fallback) {
    FetchOutcome second = co_await ask_through_health(client, *sources.fallback, sources.layer,
                                                      user_agent, key, backoff, metrics, asked);
    if (auto* bytes = std::get_if<TileBytes>(&second)) {
      co_return Fetched{Outcome::Fallback, std::move(*bytes)};
    }
  }
  co_return Fetched{Outcome::Unavailable, nullptr, std::move(error)};
}

}  // namespace gravlin
