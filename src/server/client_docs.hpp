// What map clients read to set themselves up, published on the tile listener
// when `public_url` is configured:
//   - GET /tiles/{layer}.json: a TileJSON 3.0.0 document per layer
//     (MapLibre GL, Leaflet plugins, and other web maps);
//   - GET /wmts/1.0.0/WMTSCapabilities.xml: OGC WMTS 1.0.0 capabilities,
//     RESTful, every layer in the GoogleMapsCompatible tile matrix set
//     (QGIS, ArcGIS, GDAL).
// Every URL in them starts with public_url, never with what a request says
// about the host. Built once at start-up from the configuration; read-only
// afterwards and safe to share between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"

namespace gravlin {

// `name` as one path segment of a URL: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") percent-encoded, so that a layer
// name with a slash, a brace or a space stays one segment that the router
// decodes back.
std::string url_segment(std::string_view name);

// The TileJSON 3.0.0 document of one layer: tilejson "3.0.0", name, tiles
// [public_url + "/tiles/<layer>/{z}/{x}/{y}.png"], minzoom 0, maxzoom 19,
// bounds [-180, -85.0511, 180, 85.0511], and attribution when the layer has
// one. `public_url` without a trailing slash.
std::string tilejson_document(std::string_view public_url, std::string_view layer,
                              const LayerConfig& config);

// The WMTS 1.0.0 capabilities of every layer (in name order): RESTful
// ResourceURL templates onto the tile route, one tile matrix set
// GoogleMapsCompatible (EPSG:3857, zoom 0 to 19, 256-pixel tiles, the
// well-known scale set's denominators).
std::string wmts_capabilities(std::string_view public_url, const Config& config);

// The documents of a configuration with public_url, built once.
class ClientDocs {
 public:
  // The path of the capabilities document.
  static constexpr std::string_view kWmtsPath = "/wmts/1.0.0/WMTSCapabilities.xml";

  // REQUIRES: config.public_url is set.
  explicit ClientDocs(const Config& config);

  // The TileJSON document of the layer named exactly `layer`; none for a
  // layer that is not configured.
  const std::string* tilejson(std::string_view layer) const;
  const std::string& wmts() const { return wmts_; }

 private:
  std::map<std::string, std::string, std::less<>> tilejson_;
  std::string wmts_;
};

}  // namespace gravlin
