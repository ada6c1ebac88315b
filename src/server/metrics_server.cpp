#include "server/metrics_server.hpp"

#include <boost/beast/http/write.hpp>

#include <chrono>
#include <optional>

#include "server/listener.hpp"
#include "server/session.hpp"

namespace gravlin {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// How long a connection may sit between requests: a scraper asks and
// goes, and an idle connection holds a descriptor that tile clients share.
constexpr auto kIdleTimeout = std::chrono::seconds(5);
constexpr auto kTimeout = std::chrono::seconds(60);

http::response<http::string_body> empty_answer(http::status status, unsigned version) {
  http::response<http::string_body> res{status, version};
  res.content_length(0);
  return res;
}

// One of the listener's open connections, counted from its accept (so that
// the next accept already sees it) until its session ends.
// The count is shared: frames left at shutdown go in no particular order.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::size_t> open) : open_(std::move(open)) { ++*open_; }
  ConnectionSlot(ConnectionSlot&&) = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (open_) --*open_;
  }

 private:
  std::shared_ptr<std::size_t> open_;
};

using MetricsResponse = http::response<http::string_body>;

// The metrics listener's session handler: a body of at most 4 KiB, 400 for
// every request the parser rejects, and answer_metrics_request().
class MetricsConnection {
 public:
  MetricsConnection(std::shared_ptr<const Metrics> metrics, std::shared_ptr<CoveragePages> coverage,
                    ConnectionSlot slot)
      : metrics_(std::move(metrics)), coverage_(std::move(coverage)), slot_(std::move(slot)) {}

  struct Mark {};

  // Implementations of the ConnectionHandler steps.
  void limit(HttpRequestParser& parser) const { parser.body_limit(4096); }
  std::chrono::steady_clock::duration read_timeout() const { return kIdleTimeout; }
  Mark start() const { return {}; }
  asio::awaitable<void> reject(beast::tcp_stream& stream, const HttpRequest&, unsigned,
                               Mark) const {
    auto res = empty_answer(http::status::bad_request, 11);
    res.keep_alive(false);
    stream.expires_after(kTimeout);
    (void)co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<MetricsResponse> handle(const HttpRequest& req) const {
    if (coverage_) {
      auto answer = co_await coverage_->answer(req.method(), req.target());
      if (answer) co_return std::move(*answer);
    }
    co_return answer_metrics_request(req.method(), req.target(), *metrics_);
  }
  asio::awaitable<boost::system::error_code> write(beast::tcp_stream& stream,
                                                   const HttpRequest& req, MetricsResponse& res,
                                                   bool keep_alive) const {
    res.version(req.version());
    res.keep_alive(keep_alive);
    stream.expires_after(kTimeout);
    auto [ec, written] =
        co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void written(const HttpRequest&, const MetricsResponse&, Mark) const {}

 private:
  std::shared_ptr<const Metrics> metrics_;
  std::shared_ptr<CoveragePages> coverage_;  // null: no coverage page
  [[maybe_unused]] ConnectionSlot slot_;
};

}  // namespace

http::response<http::string_body> answer_metrics_request(http::verb method, std::string_view target,
                                                         const Metrics& metrics) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics") return empty_answer(http::status::not_found, 11);
  if (method != http::verb::get && method != http::verb::head) {
    auto res = empty_answer(http::status::method_not_allowed, 11);
    res.set(http::field::allow, "GET,HEAD");
    return res;
  }
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, kMetricsContentType);
  std::string page = metrics.render();
  // HEAD: the length of the page that GET would send, and no body.
  res.content_length(page.size());
  if (method == http::verb::get) res.body() = std::move(page);
  return res;
}

asio::awaitable<void> serve_metrics(tcp::acceptor acceptor,
                                    std::shared_ptr<const Metrics> metrics,
                                    std::shared_ptr<CoveragePages> coverage) {
  const asio::any_io_executor ex = acceptor.get_executor();
  // One thread runs the listener and its sessions: a plain count will do.
  const auto open = std::make_shared<std::size_t>(0);
  auto pick = [ex] { return ex; };
  auto admit = [&](const tcp::socket&) -> std::optional<MetricsConnection> {
    // Over the cap the connection is closed unanswered: a scraper tries again.
    if (*open >= kMaxMetricsConnections) return std::nullopt;
    return std::optional<MetricsConnection>(std::in_place, metrics, coverage, ConnectionSlot(open));
  };
  co_await accept_loop(std::move(acceptor), pick, admit,
                       AcceptLabels{"metrics accept error", "metrics connection"});
}

}  // namespace gravlin
