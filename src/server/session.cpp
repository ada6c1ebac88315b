/*
 * Implements the tile listener's per-connection handler steps that session() calls: maps Beast
 * parse errors to answer statuses, reads a request's conditional and User-Agent fields, and writes
 * access log lines. start() decides once per request whether it is logged, and its Mark carries
 * that choice and the start time on to reject() or written(), so the filter and the clock are
 * consulted at most once per request.
 */
#include "server/session.hpp"

#include <boost/beast/http/error.hpp>

#include "server/access_log.hpp"

namespace gravlin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

unsigned status_for_parse_error(const boost::system::error_code& ec) {
  // Errors outside Beast's HTTP category (socket reset, timeout and the like), and the two that
  // mean the client closed, give 0, so session() drops the connection without an answer.
  if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return 0;
  }
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

namespace {

// The peer's address for the access log; "" when it cannot be read.
std::string client_address(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  // The error_code overload does not throw; a peer that is already gone leaves the log's address
  // empty.
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return {};
  return access_log::client_address(peer.address());
}

// The request's User-Agent header, absent when it has none.
std::optional<std::string_view> user_agent(const HttpRequest& req) {
  const auto it = req.find(http::field::user_agent);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

// router_ is declared first, so the config that allow_origin_ refers to stays alive through
// router_'s state as long as this object does.
TileConnection::TileConnection(std::shared_ptr<const Router> router, const asio::ip::tcp::socket& socket)
    : router_(std::move(router)),
      allow_origin_(router_->state().config->cors_allow_origin),
      cache_status_(router_->state().config->cache_status_header),
      validators_(router_->state().config->client_validators),
      client_(access_log::enabled() ? client_address(socket) : std::string()),
      gauge_(router_->metrics()) {}

Conditions TileConnection::conditions_of(const HttpRequest& req) {
  auto field = [&](http::field name) -> std::optional<std::string_view> {
    const auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    // The views point into req's fields and are valid only while req lives.
    return std::string_view(it->value().data(), it->value().size());
  };
  return {field(http::field::if_none_match), field(http::field::if_modified_since)};
}

TileConnection::Mark TileConnection::start() const {
  // The filter is tested once per request; the clock is read only for a
  // request that will be logged.
  const bool log = access_log::enabled();
  return {log, log ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}};
}

asio::awaitable<void> TileConnection::reject(beast::tcp_stream& stream, const HttpRequest& partial,
                                             unsigned status, Mark mark) const {
  (void)co_await write_reply(stream, Reply::empty(status), 11, false, false, allow_origin_);
  if (mark.log) {
    access_log::write(partial.method_string(), partial.target(), status, 0, Outcome::None,
                      std::chrono::steady_clock::now() - mark.started, false, false,
                      {client_, user_agent(partial)});
  }
}

void TileConnection::written(const HttpRequest& req, const Reply& reply, Mark mark) const {
  if (!mark.log) return;
  // A HEAD answer is logged with 0 body bytes because write() drops its body.
  const bool head = req.method() == http::verb::head;
  access_log::write(req.method_string(), req.target(), reply.status, head ? 0 : reply.body_size(),
                    reply.outcome, std::chrono::steady_clock::now() - mark.started,
                    reply.store_failed, reply.not_modified, {client_, user_agent(req)});
}

}  // namespace gravlin
