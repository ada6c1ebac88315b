// The listening address: `bind_addr` from the configuration, parsed and
// resolved to socket addresses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace gravlin {

// A numeric socket address: IPv4 "a.b.c.d:port" or IPv6 "[addr]:port"; the
// port one to five decimal digits, at most 65535. Nothing for anything else.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

// The addresses `bind_addr` stands for: a numeric socket address as it is,
// otherwise host and port split at the last colon and the host resolved on
// the blocking pool. Errors: "invalid socket address" (no colon), "invalid
// port value", or "failed to lookup address information: <reason>".
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_bind_addr(
    std::string_view bind_addr);

}  // namespace gravlin
