#include "server/routes.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <expected>
#include <variant>

#include "log.hpp"
#include "runtime.hpp"
#include "upstream/upstream.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace gravlin {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A tile request whose layer exists and whose key is in range.
struct TileRequest {
  const Layer* layer;
  TileKey key;
};

// Checks the four segments of a tile path, in this order: percent-decoding
// and UTF-8 (400 with a text), z and x as numbers (400 with a text), the
// layer (404), y (400), the ranges of z, x and y (400).
std::expected<TileRequest, Reply> parse_tile_request(const AppState& state,
                                                     const std::array<std::string_view, 4>& raw) {
  static constexpr std::array<std::string_view, 4> kNames = {"layer", "z", "x", "y"};
  std::array<std::string, 4> decoded;
  auto bad_request = [](std::string text) {
    Reply reply = text.empty() ? Reply::empty(400) : Reply::text_of(400, std::move(text));
    reply.outcome = Outcome::BadRequest;
    return std::unexpected(std::move(reply));
  };
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    decoded[i] = percent_decode(raw[i]);
    if (!is_valid_utf8(decoded[i])) {
      return bad_request(fmt::format("Invalid URL: Invalid UTF-8 in `{}`", kNames[i]));
    }
  }
  const auto z = parse_unsigned(decoded[1], 0xff);
  if (!z) {
    return bad_request(fmt::format(
        "Invalid URL: Cannot parse value at index 1 with value `{}` to a `u8`", decoded[1]));
  }
  const auto x = parse_unsigned(decoded[2], 0xffffffffu);
  if (!x) {
    return bad_request(fmt::format(
        "Invalid URL: Cannot parse value at index 2 with value `{}` to a `u32`", decoded[2]));
  }
  const Layer* layer = state.find_layer(decoded[0]);
  if (!layer) {
    log::warn(log::kRoutes, fmt::format("Unknown layer '{}'", decoded[0]));
    return std::unexpected(Reply::empty(404));
  }
  const auto y = parse_tile_row(decoded[3]);
  if (!y) return bad_request({});
  const TileKey key{static_cast<std::uint8_t>(*z), static_cast<std::uint32_t>(*x), *y};
  if (key.z > kMaxZoom) return bad_request({});
  const std::uint32_t max = (std::uint32_t{1} << key.z) - 1;
  if (key.x > max || key.y > max) return bad_request({});
  return TileRequest{layer, key};
}

// Asks the layer's sources and stores the tile one of them gave. A failed
// store is ignored: the client still gets the tile. `expired` is the copy
// an expired lookup found: with conditional refreshes and the validators
// its primary sent, the primary is asked conditionally, and its 304 renews
// that copy instead of a store and answers it. `prior` None when the lookup
// found no row: the store then looks for no earlier file to keep.
asio::awaitable<Fetched> fetch_and_store(const Layer& layer, TileKey key,
                                         std::optional<TileStore::EarlierCopy> expired,
                                         PriorFile prior = PriorFile::Possible) {
  const std::function<void(const Error&)> warn = [&](const Error& error) {
    log::warn(log::kRoutes, "Primary upstream failed",
              {log::text("layer", layer.name), log::num("z", key.z), log::num("x", key.x),
               log::num("y", key.y), log::display("err", error.message)});
  };
  TileStore& store = *layer.store;
  Validators have;
  if (layer.conditional_refresh && expired) have = store.source_validators(key);
  const Validators* conditions = nullptr;
  if (!have.empty()) conditions = &have;
  Fetched fetched = co_await fetch_from_sources(layer.sources, key, warn, conditions);
  if (fetched.not_modified) {
    if (auto old = co_await store.read_earlier(*expired)) {
      auto renewed = co_await store.renew_tile(key, expired->size);
      if (!renewed && layer.metrics != nullptr) layer.metrics->count_store_failure();
      if (layer.metrics != nullptr) layer.metrics->count_not_modified(expired->size);
      fetched.store_failed = !renewed;
      fetched.tile = std::move(*old);
      co_return fetched;
    }
    // The copy went while the source was asked: the tile is needed whole.
    fetched = co_await fetch_from_sources(layer.sources, key, warn);
  }
  if (fetched.has_tile()) {
    // Only the primary's validators describe what a later refresh asks it.
    Validators keep;
    if (layer.keep_validators && fetched.outcome == Outcome::Miss) keep = fetched.validators;
    auto stored = co_await store.store_tile(key, fetched.tile, std::move(keep), prior);
    if (!stored && layer.metrics != nullptr) layer.metrics->count_store_failure();
    fetched.store_failed = !stored;
  }
  co_return fetched;
}

// A refresh behind an answer: the fetch an expired tile's request would have
// made, through the coalescer when the layer has one, holding the layer and
// its slot until it ends. Its outcome goes nowhere but the store: a failure
// or a 404 leaves the expired copy, as it would in the foreground.
asio::awaitable<void> refresh_behind(std::shared_ptr<const Layer> layer, TileKey key,
                                     TileStore::EarlierCopy copy, RefreshSlots::Slot slot) {
  (void)slot;
  if (layer->coalescer != nullptr) {
    (void)co_await layer->coalescer->run(key, fetch_and_store(*layer, key, copy));
  } else {
    (void)co_await fetch_and_store(*layer, key, copy);
  }
}

// Starts refresh_behind for the expired tile on `executor` when the layer
// has a slot for it (RefreshSlots); otherwise the refresh is dropped and a
// later request tries again.
void start_refresh(std::shared_ptr<const Layer> layer, TileKey key, TileStore::EarlierCopy copy,
                   const asio::any_io_executor& executor) {
  auto slot = layer->refreshes->try_take(key);
  if (!slot) return;
  asio::co_spawn(executor, refresh_behind(std::move(layer), key, copy, std::move(*slot)),
                 log_task_failure(log::kRoutes, "background refresh"));
}

// Whether a client holding the tile that `validators` describe may be
// answered 304 (RFC 9110, 13.2.2): If-None-Match decides when present (weak
// comparison); otherwise If-Modified-Since, when it is a date and the tile
// was last modified no later.
bool client_has_tile(const Conditions& conditions, const Validators& validators) {
  if (conditions.if_none_match) {
    return if_none_match_matches(*conditions.if_none_match, validators.etag);
  }
  if (!conditions.if_modified_since || validators.last_modified.empty()) return false;
  const auto since = parse_http_date(*conditions.if_modified_since);
  const auto modified = parse_http_date(validators.last_modified);
  return since && modified && *modified <= *since;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal(text, max);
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

asio::awaitable<Reply> serve_tile(const Layer& layer, TileKey key, bool with_validators) {
  auto no_tile = [](unsigned status, Outcome outcome) {
    Reply reply = Reply::empty(status);
    reply.outcome = outcome;
    return reply;
  };
  TileStore& store = *layer.store;
  auto found = co_await store.lookup(key, with_validators);
  if (!found) {
    log::error(log::kRoutes, fmt::format("DB error: {}", found.error().message));
    co_return no_tile(500, Outcome::InternalError);
  }
  if (found->kind == TileState::Fresh) {
    log::debug(log::kRoutes, "cache hit",
               {log::text("layer", layer.name), log::num("z", key.z), log::num("x", key.x),
                log::num("y", key.y)});
    Reply hit = found->file ? Reply::tile_of(std::move(*found->file), Outcome::Hit)
                            : Reply::tile_of(std::move(found->tile), Outcome::Hit);
    hit.validators = std::move(found->validators);
    co_return hit;
  }
  // Expired and Damaged have a row, and so an earlier copy to try when the
  // sources fail; only a fetch that replaces an expired copy refreshes it
  // (a damaged one was no copy to serve).
  const std::optional<TileStore::EarlierCopy> earlier = found->earlier;
  const bool refreshes = found->kind == TileState::Expired;

  // Refreshed behind the answer: the expired copy goes out at once (while
  // it can be read: otherwise the tile is fetched first, as without).
  std::shared_ptr<const Layer> owner;
  if (refreshes && layer.refreshes != nullptr) owner = layer.weak_from_this().lock();
  if (owner) {
    if (auto old = co_await store.read_earlier(*earlier)) {
      const auto executor = co_await asio::this_coro::executor;
      start_refresh(std::move(owner), key, *earlier, executor);
      Reply reply = Reply::tile_of(std::move(*old), Outcome::Stale);
      if (with_validators) reply.validators = store.answer_validators(key);
      co_return reply;
    }
  }

  // (Two statements: a co_await inside a conditional expression is not
  // safe with every compiler.)
  std::optional<TileStore::EarlierCopy> expired;
  if (refreshes) expired = earlier;
  // Without a row (Missing) there is no earlier file to keep.
  PriorFile prior = PriorFile::None;
  if (earlier) prior = PriorFile::Possible;
  Fetched fetched;
  if (layer.coalescer != nullptr) {
    fetched = co_await layer.coalescer->run(key, fetch_and_store(layer, key, expired, prior));
  } else {
    fetched = co_await fetch_and_store(layer, key, expired, prior);
  }
  // The validators of the copy answered: the stored file's, unless the
  // store failed (the file may be an older copy), then the source's own.
  auto validators_of_fetched = [&]() -> Validators {
    if (!with_validators) return {};
    if (!fetched.store_failed) return store.answer_validators(key);
    if (fetched.validators.etag.empty()) return {};
    return fetched.validators;
  };
  if (fetched.has_tile()) {
    // A large tile goes out from the file just stored, as a hit does, and
    // its bytes are let go at once: a slow client then holds no copy of
    // them (and none of the upstream client's budget) while it reads.
    std::optional<OpenTile> file;
    if (!fetched.store_failed && fetched.tile->size() >= kSendStoredFileFrom) {
      file = store.open_cached(key, fetched.tile->size());
    }
    Reply reply = file ? Reply::tile_of(std::move(*file), fetched.outcome)
                       : Reply::tile_of(std::move(fetched.tile), fetched.outcome);
    fetched.tile.reset();
    reply.store_failed = fetched.store_failed;
    reply.refreshed = refreshes;
    reply.not_modified = fetched.not_modified;
    reply.validators = validators_of_fetched();
    co_return reply;
  }
  if (fetched.outcome == Outcome::NotFound) {
    if (earlier) {
      if (auto old = co_await store.read_earlier(*earlier)) {
        Reply reply = Reply::tile_of(std::move(*old), Outcome::Stale);
        if (with_validators) reply.validators = store.answer_validators(key);
        co_return reply;
      }
    }
    co_return no_tile(404, Outcome::NotFound);
  }
  if (earlier) {
    if (auto old = co_await store.read_earlier(*earlier)) {
      log::debug(log::kRoutes, "serving stale tile (offline)",
                 {log::text("layer", layer.name), log::num("z", key.z), log::num("x", key.x),
                  log::num("y", key.y)});
      Reply reply = Reply::tile_of(std::move(*old), Outcome::Stale);
      if (with_validators) reply.validators = store.answer_validators(key);
      co_return reply;
    }
  }
  co_return no_tile(503, Outcome::Unavailable);
}

Router::Router(AppState state) : state_(std::move(state)) {
  if (state_.config && state_.config->public_url) docs_.emplace(*state_.config);
}

std::optional<Reply> Router::client_document(http::verb method, std::string_view path) const {
  if (!docs_) return std::nullopt;
  std::string_view layer;
  const bool wmts = path == ClientDocs::kWmtsPath;
  if (!wmts) {
    // "/tiles/<layer>.json": one segment after /tiles/ (a tile path has four).
    if (!path.starts_with("/tiles/")) return std::nullopt;
    layer = path.substr(7);
    if (!layer.ends_with(".json") || layer.size() == 5 || layer.find('/') != std::string_view::npos) {
      return std::nullopt;
    }
    layer.remove_suffix(5);
  }
  if (method != http::verb::get && method != http::verb::head) {
    return Reply{405, Reply::Kind::MethodNotAllowed, nullptr, std::nullopt, {}};
  }
  if (wmts) return Reply::document_of(Reply::Kind::Xml, docs_->wmts());
  const std::string* doc = docs_->tilejson(percent_decode(layer));
  if (doc == nullptr) return Reply::empty(404);
  return Reply::document_of(Reply::Kind::Json, *doc);
}

asio::awaitable<Reply> Router::handle(http::verb method, std::string_view target,
                                      Conditions conditions) const {
  std::string_view path = target.substr(0, target.find('?'));

  enum class Route { Health, Tile } route;
  std::array<std::string_view, 4> segments;
  if (auto doc = client_document(method, path)) co_return std::move(*doc);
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
    co_return Reply{405, Reply::Kind::MethodNotAllowed, nullptr, std::nullopt, {}};
  }
  if (route == Route::Health) co_return health();

  Metrics* const metrics = state_.metrics.get();
  const bool head = method == http::verb::head;
  auto request = parse_tile_request(state_, segments);
  if (!request) {
    // A bad path of a configured layer counts for that layer.
    if (metrics != nullptr && request.error().outcome != Outcome::None) {
      const Layer* layer = state_.find_layer(percent_decode(segments[0]));
      if (LayerMetrics* m = layer != nullptr ? layer->metrics : nullptr) {
        m->count_request(request.error().outcome, head ? 0 : request.error().body_size());
      }
    }
    co_return std::move(request.error());
  }
  const Layer& layer = *request->layer;
  const bool validators = state_.config->client_validators;
  Reply reply = co_await serve_tile(layer, request->key, validators);
  if (validators && reply.kind == Reply::Kind::Tile && client_has_tile(conditions, reply.validators)) {
    reply.kind = Reply::Kind::NotModified;
    reply.status = 304;
    reply.tile.reset();
    reply.file.reset();
  }
  if (layer.metrics != nullptr) layer.metrics->count_request(reply.outcome, head ? 0 : reply.body_size());
  co_return reply;
}

}  // namespace gravlin
