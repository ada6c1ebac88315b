/*
 * Serves the operators' coverage page. answer() splits the target into path and query, decides
 * whether the path names the page, a Leaflet file or an overlay tile, and hands off to the
 * matching step. The page's HTML is built once in the constructor, with a JSON config put in place
 * of @CONFIG@. Leaflet files are read from disk on the blocking pool at each request. Overlay
 * tiles are drawn on the blocking pool by each layer's Reader, and Slots' channel limits how many
 * are drawn at once. readers_ follows options_.layers index for index, so a layer's position finds
 * its Reader.
 */
#include "server/coverage_page.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <mutex>

#include "db/db.hpp"
#include "geo/tile_key.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "server/routes.hpp"
#include "store/coverage.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace gravlin {
namespace {

namespace http = boost::beast::http;
using Response = CoveragePages::Response;

// The page. @CONFIG@ becomes a JSON object: layers [{name, attribution}],
// tiles (the tile listener's base URL, maybe with "{host}"), depth, maxDepth
// and maxZoom. Everything it loads is relative to /coverage, so the page
// also works behind a proxy that serves it under a prefix.
constexpr std::string_view kPage = R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>gravlin: what the cache holds</title>
<link rel="stylesheet" href="coverage/leaflet/leaflet.css">
<style>
  html, body { margin: 0; height: 100%; font: 14px/1.4 sans-serif; }
  #map { width: 100%; height: 100%; background: rgb(221, 221, 221); }
  .legend { background: #fff; padding: 6px 10px; border-radius: 4px; box-shadow: 0 1px 5px rgba(0, 0, 0, 0.4); }
  .legend i { display: inline-block; width: 14px; height: 14px; margin-right: 6px; vertical-align: -2px;
              border: 1px solid #666; }
  .legend .fresh { background: rgb(22, 163, 74); }
  .legend .expired { background: rgb(234, 88, 12); }
  .legend .absent { background: transparent; }
  #missing { padding: 2em; }
</style>
</head>
<body>
<div id="map"></div>
<script>window.gravlinCoverage = @CONFIG@;</script>
<script src="coverage/leaflet/leaflet.js"></script>
<script>
(function () {
  'use strict';
  const config = window.gravlinCoverage;
  const params = new URLSearchParams(location.search);
  window.mapErrors = [];
  if (typeof L === 'undefined') {
    document.getElementById('map').innerHTML =
      '<p id="missing">Leaflet could not be loaded: install Debian\'s libjs-leaflet on the server.</p>';
    window.mapState = 'no-leaflet';
    return;
  }
  // The tile listener: ?tiles=URL, else the server's public_url or
  // bind_addr ("{host}": the host this page came from).
  const tiles = (params.get('tiles') || config.tiles.replace('{host}', location.hostname)).replace(/\/+$/, '');
  const number = (name, fallback) => {
    const v = Number(params.get(name));
    return params.has(name) && Number.isFinite(v) ? v : fallback;
  };
  const depth = Math.max(0, Math.min(config.maxDepth, Math.round(number('depth', config.depth))));
  const opacity = Math.max(0, Math.min(1, number('opacity', 0.6)));
  const map = L.map('map', { fadeAnimation: false, maxZoom: config.maxZoom })
    .setView([number('lat', 20), number('lon', 0)], number('zoom', 2));
  window.coverageMap = map;

  const bases = {};
  const overlays = {};
  for (const layer of config.layers) {
    const segment = encodeURIComponent(layer.name);
    bases[layer.name] = L.tileLayer(`${tiles}/tiles/${segment}/{z}/{x}/{y}.png`, {
      maxZoom: config.maxZoom,
      attribution: layer.attribution || '',
    });
    overlays[layer.name] = L.tileLayer(`coverage/${segment}/{z}/{x}/{y}.png?depth=${depth}`, {
      maxZoom: config.maxZoom,
      opacity,
      zIndex: 10,
    });
    for (const l of [bases[layer.name], overlays[layer.name]]) {
      l.on('tileerror', (e) => window.mapErrors.push(e.tile.src));
    }
  }

  // The view is drawn once the layer's tiles and its overlay have loaded.
  let current = null;
  function show(name) {
    if (current !== null) map.removeLayer(overlays[current]);
    current = name;
    window.mapState = undefined;
    let pending = 2;
    const done = () => { if (--pending === 0) window.mapState = 'loaded'; };
    bases[name].once('load', done);
    overlays[name].once('load', done);
    overlays[name].addTo(map);
  }
  const wanted = params.get('layer');
  const first = config.layers.some((l) => l.name === wanted) ? wanted : config.layers[0].name;
  bases[first].addTo(map);
  show(first);
  map.on('baselayerchange', (e) => show(e.name));
  L.control.layers(bases, null, { collapsed: false }).addTo(map);

  const legend = L.control({ position: 'bottomright' });
  legend.onAdd = () => {
    const div = L.DomUtil.create('div', 'legend');
    div.innerHTML =
      `<b>Cached at zoom + ${depth}</b><br>` +
      '<i class="fresh"></i>fresh<br>' +
      '<i class="expired"></i>expired (older than tile_ttl_days)<br>' +
      '<i class="absent"></i>absent<br>' +
      '<small>Each cell is one tile; ?depth=0..' + config.maxDepth + ' sets its size.</small>';
    return div;
  };
  legend.addTo(map);
})();
</script>
</body>
</html>
)html";

// The Leaflet files the page uses, by their path below /coverage/leaflet/.
struct LeafletFile {
  std::string_view path;
  std::string_view content_type;
};
// Only these seven names are served below /coverage/leaflet/. leaflet_file builds the disk path
// from the matched entry, never from the request, and any other name gets a 404.
constexpr std::array<LeafletFile, 7> kLeafletFiles = {{
    {"leaflet.js", "text/javascript"},
    {"leaflet.css", "text/css"},
    {"images/layers.png", "image/png"},
    {"images/layers-2x.png", "image/png"},
    {"images/marker-icon.png", "image/png"},
    {"images/marker-icon-2x.png", "image/png"},
    {"images/marker-shadow.png", "image/png"},
}};

// Version 11 is HTTP/1.1. An empty content_type leaves the header unset, as the bare 404 and 405
// answers need.
Response answer_with(http::status status, std::string_view content_type, std::string body) {
  Response res{status, 11};
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

Response text_answer(http::status status, std::string text) {
  return answer_with(status, "text/plain; charset=utf-8", std::move(text));
}

// The page's settings as a JSON object that is safe inside a <script>
// element: "<" is written as \u003c, so no text can close the element.
std::string page_config(const CoveragePages::Options& options) {
  boost::json::array layers;
  for (const auto& layer : options.layers) {
    boost::json::object o;
    o["name"] = layer.name;
    if (layer.attribution) o["attribution"] = *layer.attribution;
    layers.push_back(std::move(o));
  }
  const std::string json = boost::json::serialize(boost::json::object{
      {"layers", std::move(layers)},
      {"tiles", options.tiles_base},
      {"depth", kDefaultCoverageDepth},
      {"maxDepth", kMaxCoverageDepth},
      {"maxZoom", kMaxZoom}});
  std::string out;
  for (const char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string make_page(const CoveragePages::Options& options) {
  std::string page(kPage);
  // kPage holds the marker exactly once; 8 is the length of "@CONFIG@".
  const std::size_t at = page.find("@CONFIG@");
  page.replace(at, 8, page_config(options));
  return page;
}

// The value of `name` in a query string ("a=1&depth=3"); nothing when absent.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  // Walks the &-separated parts in order, and the first part "name=..." wins. For "a=1&depth=3",
  // "a=1" is skipped and "3" is returned. "depths=2" does not match "depth", because the byte
  // after the name must be "=". "depth=" gives an empty value, and a bare "depth" gives nothing.
  // Values come back undecoded.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The whole regular file at `path`; nothing when it is missing or not a
// regular file.
Result<std::optional<std::string>> read_regular_file(const std::string& path) {
  // With O_NOFOLLOW, a symbolic link as the last path component fails with ELOOP, which the next
  // lines treat like a missing file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    // Missing file, non-directory component or link: no content, which the caller turns into a
    // 404. Any other open failure becomes an error.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<std::string>();
    return std::unexpected(Error::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_errno(errno));
  // A directory or device opened by that name counts as absent too.
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  auto data = read_all(fd.get());
  if (!data) return pass_error(data);
  return std::optional<std::string>(std::move(*data));
}

}  // namespace

std::string coverage_tiles_base(const Config& config) {
  if (config.public_url) return *config.public_url;
  const std::string& addr = config.bind_addr;
  const std::size_t colon = addr.rfind(':');
  const std::string_view host = colon == std::string::npos ? std::string_view(addr)
                                                           : std::string_view(addr).substr(0, colon);
  const std::string_view port = colon == std::string::npos ? std::string_view()
                                                           : std::string_view(addr).substr(colon);
  const bool wildcard = host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::";
  return fmt::format("http://{}{}", wildcard ? std::string_view("{host}") : host, port);
}

// One layer's database, read on a connection of its own.
struct CoveragePages::Reader {
  explicit Reader(std::string p) : path(std::move(p)) {}

  // The overlay tile; blocks on SQLite (run it on the blocking pool).
  Result<std::string> render(TileKey tile, unsigned depth, std::int64_t ttl_secs) {
    // The lock keeps one layer's renders in turn on its single connection, while renders of
    // different layers run side by side.
    std::lock_guard lock(mutex);
    if (!connection) {
      // Runs on the first tile and again after any failed tile has dropped the connection.
      auto opened = db::open_existing_db(path, /*read_only=*/true);
      if (!opened) return pass_error(opened);
      connection = std::move(*opened);
    }
    auto png = coverage_tile_png(*connection, tile, depth, ttl_secs, now_secs());
    // A connection that failed is opened afresh by the next tile.
    if (!png) connection.reset();
    return png;
  }

  const std::string path;
  std::mutex mutex;
  std::optional<db::Connection> connection;  // guarded by mutex
};

// Turns for drawing overlay tiles: a channel whose buffer holds one message
// per render in progress, so that a send waits while kCoverageRenders run.
struct CoveragePages::Slots {
  // The buffer holds kCoverageRenders messages. async_send completes at once while there is room,
  // and the third concurrent send (with 2) waits until a Turn takes a message back out.
  explicit Slots(asio::any_io_executor ex) : channel(std::move(ex), kCoverageRenders) {}
  asio::experimental::channel<void(boost::system::error_code)> channel;
};

// Layers are sorted by name, which sets the page's layer order and the order of readers_. The TTL
// is cast to 64 bits before multiplying, so no int overflow occurs: 30 days gives 2592000 seconds.
CoveragePages::Options CoveragePages::options_of(const Config& config) {
  Options options;
  for (const auto& [name, layer] : config.layers) {
    options.layers.push_back({name, config.layer_db_path(name), layer.attribution});
  }
  std::ranges::sort(options.layers, {}, &Layer::name);
  options.tiles_base = coverage_tiles_base(config);
  options.ttl_secs = static_cast<std::int64_t>(config.tile_ttl_days) * 86400;
  return options;
}

// page_ is declared after options_, so it is built from the already moved-in options_.
CoveragePages::CoveragePages(asio::any_io_executor ex, Options options)
    : options_(std::move(options)),
      page_(make_page(options_)),
      slots_(std::make_unique<Slots>(std::move(ex))) {
  // Pushed in options_.layers' order, so overlay() can index readers_ by the layer's position.
  for (const auto& layer : options_.layers) readers_.push_back(std::make_shared<Reader>(layer.db_path));
}

CoveragePages::~CoveragePages() = default;

asio::awaitable<std::optional<Response>> CoveragePages::answer(http::verb method,
                                                               std::string_view target) {
  // "/coverage/x/1/2/3.png?depth=2" gives path "/coverage/x/1/2/3.png" and query "depth=2". With
  // no "?", substr(0, npos) keeps the whole target.
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path != "/coverage" && !path.starts_with("/coverage/")) co_return std::nullopt;

  // What the path names: the page, an overlay tile (four segments, even of
  // a layer named "leaflet"), a Leaflet file, or nothing.
  const std::string_view below = path.size() > 10 ? path.substr(10) : std::string_view();
  // below is what follows "/coverage/" (10 bytes). Up to four "/"-separated segments are kept, and
  // a fifth resets count to 0, so the path is no tile. "osm/3/4/2.png" gives four segments.
  // "leaflet/images/layers.png" gives three, so it is served as a Leaflet file.
  std::string_view rest = below;
  std::array<std::string_view, 4> segments;
  std::size_t count = 0;
  if (!rest.empty()) {
    for (;;) {
      const std::size_t slash = rest.find('/');
      if (count == segments.size()) {
        count = 0;
        break;
      }
      segments[count++] = rest.substr(0, slash);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  const bool page = path == "/coverage";
  // A trailing or doubled slash leaves an empty segment: "osm/3/4/" is neither a tile nor anything
  // else, so it gets a 404.
  const bool tile = count == 4 && std::ranges::none_of(segments, [](std::string_view seg) { return seg.empty(); });
  const bool leaflet = !tile && below.starts_with("leaflet/");
  Response res;
  if (!page && !leaflet && !tile) {
    res = answer_with(http::status::not_found, {}, {});
  } else if (method != http::verb::get && method != http::verb::head) {
    res = answer_with(http::status::method_not_allowed, {}, {});
    res.set(http::field::allow, "GET,HEAD");
  } else if (page) {
    res = answer_with(http::status::ok, "text/html; charset=utf-8", page_);
  } else if (leaflet) {
    // 18 is the length of "/coverage/leaflet/", so what remains is the name looked up in
    // kLeafletFiles.
    res = co_await leaflet_file(path.substr(18));
  } else {
    res = co_await overlay(segments[0], segments[1], segments[2], segments[3], query);
  }
  // Content-Length is set from the full body here, before the HEAD branch clears it.
  res.prepare_payload();
  // HEAD: the length GET would send, and no body.
  if (method == http::verb::head) res.body().clear();
  co_return res;
}

// Each outcome other than success is a 404: an unlisted name, a file that is absent or not a
// regular file, and a read error. Only the read error is logged.
asio::awaitable<Response> CoveragePages::leaflet_file(std::string_view file) {
  const auto known = std::ranges::find(kLeafletFiles, file, &LeafletFile::path);
  if (known == kLeafletFiles.end()) co_return answer_with(http::status::not_found, {}, {});
  std::string path = fmt::format("{}/{}", options_.leaflet_dir, known->path);
  // Named: GCC 12 destroys a lambda temporary inside a co_await twice.
  auto read = [path] { return read_regular_file(path); };
  auto data = co_await spawn_blocking(std::move(read));
  if (!data) {
    log::warn(log::kServer, fmt::format("coverage page: {}: {}", path, data.error().message));
    co_return answer_with(http::status::not_found, {}, {});
  }
  if (!*data) co_return answer_with(http::status::not_found, {}, {});
  co_return answer_with(http::status::ok, known->content_type, std::move(**data));
}

// Checks come in this order: layer, ".png" suffix, zoom, x and y, depth. Only then is a turn
// taken, so malformed requests never wait behind renders.
asio::awaitable<Response> CoveragePages::overlay(std::string_view layer, std::string_view z_text,
                                                 std::string_view x_text, std::string_view y_text,
                                                 std::string_view query) {
  // The page builds tile URLs with encodeURIComponent, so the segment is decoded before it is
  // compared with the configured names.
  const std::string name = percent_decode(layer);
  const auto known = std::ranges::find(options_.layers, name, &Layer::name);
  if (known == options_.layers.end()) co_return answer_with(http::status::not_found, {}, {});
  // The copied shared_ptr keeps the Reader alive inside the blocking task.
  const std::shared_ptr<Reader> reader = readers_[static_cast<std::size_t>(known - options_.layers.begin())];

  if (!y_text.ends_with(".png")) co_return text_answer(http::status::bad_request, "not a .png tile\n");
  y_text.remove_suffix(4);
  const auto z = parse_decimal(z_text, kMaxZoom);
  if (!z) co_return text_answer(http::status::bad_request, fmt::format("zoom must be 0 to {}\n", unsigned{kMaxZoom}));
  // side = 2^z. At z = 3 side is 8, so x and y must lie in 0 to 7. The shift is done in 64 bits.
  const std::uint64_t side = std::uint64_t{1} << *z;
  const auto x = parse_decimal(x_text, side - 1);
  const auto y = parse_decimal(y_text, side - 1);
  if (!x || !y) {
    co_return text_answer(http::status::bad_request, fmt::format("x and y must be 0 to {} at zoom {}\n", side - 1, *z));
  }
  unsigned depth = kDefaultCoverageDepth;
  if (auto given = query_value(query, "depth")) {
    const auto d = parse_decimal(*given, kMaxCoverageDepth);
    if (!d) co_return text_answer(http::status::bad_request, fmt::format("depth must be 0 to {}\n", kMaxCoverageDepth));
    depth = static_cast<unsigned>(*d);
  }

  // One turn of kCoverageRenders; given back however this ends.
  auto [ec] = co_await slots_->channel.async_send(boost::system::error_code{},
                                                  asio::as_tuple(asio::use_awaitable));
  // A send that fails ends the request with 503 and takes no turn.
  if (ec) co_return text_answer(http::status::service_unavailable, "shutting down\n");
  // The destructor takes one message back out of the channel. This frees the turn on every path
  // out of this coroutine, including the error return below and exceptions.
  struct Turn {
    Slots& slots;
    ~Turn() { slots.channel.try_receive([](boost::system::error_code) {}); }
  } turn{*slots_};

  // The casts keep the values, since the checks above bound z by kMaxZoom and x and y below 2^z.
  const TileKey key{static_cast<std::uint8_t>(*z), static_cast<std::uint32_t>(*x), static_cast<std::uint32_t>(*y)};
  const std::int64_t ttl = options_.ttl_secs;
  // Captures copies only, so nothing in the lambda refers to this coroutine's frame while it runs
  // on the blocking pool.
  auto render = [reader, key, depth, ttl] { return reader->render(key, depth, ttl); };  // named, as above
  auto png = co_await spawn_blocking(std::move(render));
  if (!png) {
    log::warn(log::kServer, fmt::format("coverage of layer '{}': {}", name, png.error().message));
    // The database's message goes into the 500 body as well as the log.
    co_return text_answer(http::status::internal_server_error, png.error().message + "\n");
  }
  Response res = answer_with(http::status::ok, "image/png", std::move(*png));
  // What the cache holds changes: the page asks again at each view.
  res.set(http::field::cache_control, "no-store");
  co_return res;
}

}  // namespace gravlin
