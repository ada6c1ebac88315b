// Fetching one tile from one URL template, with retries: at most three
// attempts, waiting 2 then 4 seconds after a request failure or a 429.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "bytes.hpp"
#include "error.hpp"
#include "http_client.hpp"

namespace gravlin {

// The upstream answered 404.
struct NotFound {};

// Tile bytes, Not found, or an Error.
using FetchOutcome = std::variant<TileBytes, NotFound, Error>;

// Replaces every "{z}", then every "{x}", then every "{y}" with the decimal
// coordinate. Nothing else is touched or encoded.
std::string expand_url(std::string_view url_template, std::uint8_t z, std::uint32_t x,
                       std::uint32_t y);

// Never blocks a thread: the network and the back-off waits suspend only the
// calling coroutine. Logs the retry warnings on "gravlin::upstream".
boost::asio::awaitable<FetchOutcome> fetch_upstream(HttpClient& client,
                                                    std::string_view url_template,
                                                    std::string_view user_agent, std::uint8_t z,
                                                    std::uint32_t x, std::uint32_t y);

}  // namespace gravlin
