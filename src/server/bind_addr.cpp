/*
 * Turns the configured listening address into endpoints. parse_socket_addr accepts only literal
 * IPv4 or bracketed IPv6 addresses with a port. resolve_bind_addr tries that first. Otherwise it
 * splits at the last colon, checks the port and runs getaddrinfo off the calling thread, putting
 * the parsed port on every returned address.
 */
#include "server/bind_addr.hpp"

#include <fmt/format.h>
#include <netdb.h>

#include <cstring>
#include <string>

#include "runtime.hpp"
#include "util/text.hpp"

namespace gravlin {
namespace {

using tcp = asio::ip::tcp;

std::optional<unsigned short> parse_port(std::string_view text) {
  // Text longer than five characters is refused before parsing, so "000080" fails even though its
  // value is 80. Values are limited to 65535.
  if (text.size() > 5) return std::nullopt;
  const auto port = parse_decimal(text, 65535);
  if (!port) return std::nullopt;
  return static_cast<unsigned short>(*port);
}

}  // namespace

std::optional<tcp::endpoint> parse_socket_addr(std::string_view s) {
  std::string host;
  std::string_view port;
  if (s.starts_with('[')) {
    // The bracketed form needs "]:" right after the address: "[::1]:8080" gives host "::1" and
    // port "8080".
    const auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(s.substr(1, close - 1));
    port = s.substr(close + 2);
  } else {
    const auto colon = s.find(':');
    // Unbracketed text must have exactly one colon, so "::1:80" is refused here and left to the
    // resolver path.
    if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    host = std::string(s.substr(0, colon));
    port = s.substr(colon + 1);
  }
  const auto p = parse_port(port);
  if (!p) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = s.starts_with('[') ? asio::ip::address(asio::ip::make_address_v6(host, ec))
                                       : asio::ip::address(asio::ip::make_address_v4(host, ec));
  if (ec) return std::nullopt;
  return tcp::endpoint(addr, *p);
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_bind_addr(std::string_view bind_addr) {
  if (auto ep = parse_socket_addr(bind_addr)) co_return std::vector<tcp::endpoint>{*ep};
  // rfind keeps a colon-rich host whole: "::1:8080" splits into host "::1" and port "8080".
  const auto colon = bind_addr.rfind(':');
  if (colon == std::string_view::npos) co_return fail("invalid socket address");
  const std::string host(bind_addr.substr(0, colon));
  const auto parsed_port = parse_port(bind_addr.substr(colon + 1));
  if (!parsed_port) co_return fail("invalid port value");
  const unsigned short port = *parsed_port;

  // A named job, not a temporary inside the co_await: GCC 12 destroys such
  // temporaries twice.
  auto lookup = [host, port]() -> Result<std::vector<tcp::endpoint>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // No service name is given, so the port is set on each result afterwards. Any address family
    // is accepted, limited to stream sockets.
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      return fail(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
    }
    std::vector<tcp::endpoint> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      tcp::endpoint ep;
      // An entry whose address is larger than the endpoint's storage is skipped rather than
      // copied.
      if (ai->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      ep.port(port);
      out.push_back(ep);
    }
    ::freeaddrinfo(res);
    return out;
  };
  // getaddrinfo blocks, so the lookup runs on the blocking pool and the coroutine resumes with its
  // result or error.
  co_return co_await spawn_blocking(std::move(lookup));
}

}  // namespace gravlin
