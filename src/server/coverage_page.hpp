// The coverage page, on the metrics listener (the operators' port): a map of
// every layer with an overlay that shows which of its tiles the cache holds.
//   GET /coverage                       the page (Leaflet)
//   GET /coverage/leaflet/<file>        Leaflet's script, style sheet and
//                                       control images, read from Debian's
//                                       libjs-leaflet (kLeafletDir) at each
//                                       request; never from elsewhere
//   GET /coverage/<layer>/<z>/<x>/<y>.png?depth=N
//                                       the overlay tile: 256 x 256 pixels,
//                                       each cell one tile N zoom levels
//                                       below (default 4, 0 to 8), coloured
//                                       fresh, expired or absent
//                                       (store/coverage.hpp)
// The page shows each layer's own tiles from the tile listener, at the
// address `tiles_base` gives (coverage_tiles_base), or at the one its
// ?tiles= parameter names.
//
// Threads: answer() runs on the metrics listener's one thread; the overlay's
// database reads and its PNG run on the blocking pool, at most
// kCoverageRenders at once, each layer's on one read-only connection of its
// own (opened on first use, under a mutex), so the tile listener's
// connections and locks are never touched.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace gravlin {

// Where Debian's libjs-leaflet installs Leaflet.
inline constexpr std::string_view kLeafletDir = "/usr/share/javascript/leaflet";

// Overlay tiles drawn at once; more wait for a turn.
inline constexpr std::size_t kCoverageRenders = 2;

// The tile listener's address as the page uses it: public_url when set;
// otherwise "http://" and bind_addr, where a wildcard host (0.0.0.0, [::],
// none) becomes "{host}", which the page replaces with the host it was
// loaded from.
std::string coverage_tiles_base(const Config& config);

class CoveragePages {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  struct Layer {
    std::string name;
    std::string db_path;  // the layer's meta.db (Config::layer_db_path)
    std::optional<std::string> attribution;
  };
  struct Options {
    std::vector<Layer> layers;
    std::string tiles_base;         // coverage_tiles_base
    std::int64_t ttl_secs = 0;      // the time-to-live of a fresh tile
    std::string leaflet_dir{kLeafletDir};
  };

  // The pages of `config`'s layers.
  static Options options_of(const Config& config);

  // `ex`: the executor answer() runs on (one thread).
  CoveragePages(boost::asio::any_io_executor ex, Options options);
  ~CoveragePages();
  CoveragePages(const CoveragePages&) = delete;
  CoveragePages& operator=(const CoveragePages&) = delete;

  // The answer to a request for `target` when its path is "/coverage" or
  // lies below "/coverage/"; nothing for any other path. GET and HEAD
  // (headers only, with the length GET would send); 405 with
  // "allow: GET,HEAD" for other methods; 404 for a path below /coverage that
  // is none of the above, an unknown layer or a Leaflet file that is not
  // installed; 400 with a text for a tile address out of range or a depth
  // outside 0 to 8; 500 with the database's message when the overlay cannot
  // be read. The response's HTTP version is left to the caller.
  boost::asio::awaitable<std::optional<Response>> answer(boost::beast::http::verb method,
                                                         std::string_view target);

  // The page's HTML.
  const std::string& page() const { return page_; }

 private:
  struct Reader;
  struct Slots;

  boost::asio::awaitable<Response> overlay(std::string_view layer, std::string_view z,
                                           std::string_view x, std::string_view y,
                                           std::string_view query);
  boost::asio::awaitable<Response> leaflet_file(std::string_view file);

  const Options options_;
  const std::string page_;
  std::vector<std::shared_ptr<Reader>> readers_;  // one per layer, in options_.layers' order
  std::unique_ptr<Slots> slots_;
};

}  // namespace gravlin
