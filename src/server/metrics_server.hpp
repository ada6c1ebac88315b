// The metrics listener: a second HTTP/1.1 server, on `metrics_bind_addr`,
// whose resources are GET /metrics (the page of Metrics::render()) and,
// when it is given the coverage pages, /coverage and the paths below it
// (coverage_page.hpp). Everything else answers 404, other methods on
// /metrics 405.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

#include "metrics.hpp"
#include "server/coverage_page.hpp"

namespace gravlin {

// The Content-Type of the page: Prometheus text exposition format 0.0.4.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The answer to one request on the metrics listener: 200 with the page for
// GET and HEAD of "/metrics" (a query is ignored; HEAD gets the headers
// only), 405 with "allow: GET,HEAD" for other methods there, 404 elsewhere.
boost::beast::http::response<boost::beast::http::string_body> answer_metrics_request(
    boost::beast::http::verb method, std::string_view target, const Metrics& metrics);

// The most connections the metrics listener keeps open at once; one more is
// closed as soon as it is accepted. Descriptors are shared with the tile
// listener, which idle metrics connections must not starve.
inline constexpr std::size_t kMaxMetricsConnections = 64;

// Accepts connections forever and serves each as its own coroutine on the
// acceptor's executor (scrapes are rare and short: no worker thread is
// needed), at most kMaxMetricsConnections at once. Keep-alive as in the tile
// server; a request that cannot be parsed gets 400 and the connection
// closes; a connection is closed after 5 seconds without a request, and a
// write gives up after 60 seconds. Accept errors other than dropped
// connections are logged on http::server and followed by a one-second pause.
// `coverage`, when given, answers the paths of the coverage page; it must
// have been built on the acceptor's executor.
// REQUIRES: the acceptor's executor runs on one thread.
boost::asio::awaitable<void> serve_metrics(boost::asio::ip::tcp::acceptor acceptor,
                                           std::shared_ptr<const Metrics> metrics,
                                           std::shared_ptr<CoveragePages> coverage = nullptr);

}  // namespace gravlin
