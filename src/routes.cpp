#include "routes.hpp"

#include <fmt/format.h>

#include <array>
#include <variant>

#include "db.hpp"
#include "log.hpp"
#include "upstream.hpp"
#include "utf8.hpp"

namespace gravlin {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::uint8_t kMaxZoom = 19;
constexpr std::int64_t kSecondsPerDay = 86400;

Reply tile_reply(TileBytes bytes) { return {200, Reply::Kind::Tile, std::move(bytes), {}}; }

Reply bad_param(std::string text) { return {400, Reply::Kind::Text, nullptr, std::move(text)}; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Answers a fresh copy, the old copy or nothing, reading the file.
asio::awaitable<std::optional<TileBytes>> read_copy(const LayerState& layer, std::uint8_t z,
                                                    std::uint32_t x, std::uint32_t y) {
  auto r = co_await layer.read_tile(z, x, y);
  if (r && *r) co_return std::move(**r);
  co_return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint32_t> parse_tile_row(std::string_view text) {
  while (text.ends_with(".png")) text.remove_suffix(4);
  auto v = parse_unsigned(text, 0xffffffffu);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

Reply health() { return Reply::empty(200); }

boost::asio::awaitable<Reply> serve_tile(const AppState& state, std::string layer_name, std::uint8_t z,
                                  std::uint32_t x, std::string y_text) {
  const std::shared_ptr<LayerState> layer = state.find_layer(layer_name);
  if (!layer) {
    log::warn(log::kRoutes, fmt::format("Unknown layer '{}'", layer_name));
    co_return Reply::empty(404);
  }
  const auto parsed_y = parse_tile_row(y_text);
  if (!parsed_y) co_return Reply::empty(400);
  const std::uint32_t y = *parsed_y;
  if (z > kMaxZoom) co_return Reply::empty(400);
  const std::uint32_t max = (std::uint32_t{1} << z) - 1;
  if (x > max || y > max) co_return Reply::empty(400);

  auto meta = layer->with_db([&](db::Connection& c) { return db::get_tile_meta(c, z, x, y); });
  if (!meta) {
    log::error(log::kRoutes, fmt::format("DB error: {}", meta.error().message));
    co_return Reply::empty(500);
  }
  const bool had_row = meta->has_value();
  const Config& config = *state.config;
  const std::int64_t ttl_secs = std::int64_t{config.tile_ttl_days} * kSecondsPerDay;

  if (had_row && LayerState::is_fresh(**meta, ttl_secs)) {
    if (auto bytes = co_await read_copy(*layer, z, x, y)) {
      // Best effort: a failed touch changes nothing in the answer. A row
      // already marked in this second would only get the same value again.
      if ((*meta)->last_accessed_at != now_secs()) {
        (void)layer->with_db([&](db::Connection& c) { return db::touch_accessed(c, z, x, y); });
      }
      log::debug(log::kRoutes, "cache hit",
                 {log::text("layer", layer_name), log::num("z", z), log::num("x", x),
                  log::num("y", y)});
      co_return tile_reply(std::move(*bytes));
    }
  }

  auto store_and_answer = [&](TileBytes bytes) -> asio::awaitable<Reply> {
    // A failed store is ignored: the client still gets the tile.
    (void)co_await layer->store_tile(z, x, y, bytes);
    co_return tile_reply(std::move(bytes));
  };

  FetchOutcome primary = co_await fetch_upstream(*state.client, layer->config().upstream_url,
                                                 config.user_agent, z, x, y);
  if (auto* bytes = std::get_if<TileBytes>(&primary)) co_return co_await store_and_answer(*bytes);
  if (std::holds_alternative<NotFound>(primary)) {
    if (had_row) {
      if (auto old = co_await read_copy(*layer, z, x, y)) co_return tile_reply(std::move(*old));
    }
    co_return Reply::empty(404);
  }
  log::warn(log::kRoutes, "Primary upstream failed",
            {log::text("layer", layer_name), log::num("z", z), log::num("x", x), log::num("y", y),
             log::display("err", std::get<Error>(primary).message)});

  if (const auto& fallback = layer->config().fallback_upstream_url) {
    FetchOutcome second =
        co_await fetch_upstream(*state.client, *fallback, config.user_agent, z, x, y);
    if (auto* bytes = std::get_if<TileBytes>(&second)) co_return co_await store_and_answer(*bytes);
  }

  if (had_row) {
    if (auto old = co_await read_copy(*layer, z, x, y)) {
      log::debug(log::kRoutes, "serving stale tile (offline)",
                 {log::text("layer", layer_name), log::num("z", z), log::num("x", x),
                  log::num("y", y)});
      co_return tile_reply(std::move(*old));
    }
  }
  co_return Reply::empty(503);
}

boost::asio::awaitable<Reply> Router::handle(http::verb method, std::string_view target) const {
  std::string_view path = target.substr(0, target.find('?'));

  enum class Route { Health, Tile } route;
  std::array<std::string_view, 4> segments;
  if (path == "/health") {
    route = Route::Health;
  } else if (path.starts_with("/tiles/")) {
    std::string_view rest = path.substr(7);
    std::size_t n = 0;
    for (;;) {
      const std::size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      if (seg.empty() || n == segments.size()) co_return Reply::empty(404);
      segments[n++] = seg;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (n != segments.size()) co_return Reply::empty(404);
    route = Route::Tile;
  } else {
    co_return Reply::empty(404);
  }

  if (method != http::verb::get && method != http::verb::head) {
    co_return Reply{405, Reply::Kind::MethodNotAllowed, nullptr, {}};
  }
  if (route == Route::Health) co_return health();

  static constexpr std::array<std::string_view, 4> kNames = {"layer", "z", "x", "y"};
  std::array<std::string, 4> decoded;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    decoded[i] = percent_decode(segments[i]);
    if (!is_valid_utf8(decoded[i])) {
      co_return bad_param(fmt::format("Invalid URL: Invalid UTF-8 in `{}`", kNames[i]));
    }
  }
  const auto z = parse_unsigned(decoded[1], 0xff);
  if (!z) {
    co_return bad_param(fmt::format(
        "Invalid URL: Cannot parse value at index 1 with value `{}` to a `u8`", decoded[1]));
  }
  const auto x = parse_unsigned(decoded[2], 0xffffffffu);
  if (!x) {
    co_return bad_param(fmt::format(
        "Invalid URL: Cannot parse value at index 2 with value `{}` to a `u32`", decoded[2]));
  }
  co_return co_await serve_tile(state_, std::move(decoded[0]), static_cast<std::uint8_t>(*z),
                                static_cast<std::uint32_t>(*x), std::move(decoded[3]));
}

Router router(AppState state) { return Router(std::move(state)); }

}  // namespace gravlin
