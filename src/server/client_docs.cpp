/*
 * Generates the client description documents once from the configuration: one TileJSON document
 * per layer and one WMTS capabilities XML covering all layers. Both point at tile URLs built from
 * public_url and the percent-encoded layer name. ClientDocs holds the results, so a request only
 * looks a document up. XML text goes through xml_escape, JSON strings through the Boost.JSON
 * serializer, and numbers are written directly with fmt.
 */
#include "server/client_docs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <vector>

#include "geo/tile_key.hpp"

namespace gravlin {
namespace {

// The well-known scale set GoogleMapsCompatible: the scale denominator of
// zoom 0 (256-pixel tiles, 0.28 mm pixels), halved at each level, and the
// corner of the Web Mercator square in metres.
constexpr double kZoom0ScaleDenominator = 559082264.0287178;
constexpr std::string_view kTopLeftCorner = "-20037508.3427892 20037508.3427892";

// Each of the five XML-special characters becomes its entity. Reserving the input size is only a
// lower bound, since escapes lengthen the result.
std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string tile_template(std::string_view public_url, std::string_view layer, std::string_view z,
                          std::string_view x, std::string_view y) {
  // The placeholders come in as arguments, so one builder serves TileJSON's {z}/{x}/{y} and WMTS's
  // {TileMatrix}/{TileCol}/{TileRow}. Only the layer name is encoded.
  return fmt::format("{}/tiles/{}/{}/{}/{}.png", public_url, url_segment(layer), z, x, y);
}

}  // namespace

std::string url_segment(std::string_view name) {
  std::string out;
  for (const char ch : name) {
    // The cast to unsigned char makes bytes above 0x7F print as two hex digits rather than a
    // negative number.
    const auto c = static_cast<unsigned char>(ch);
    // Only RFC 3986 unreserved characters pass. Every other byte becomes %XX in upper-case hex,
    // including each byte of a multi-byte UTF-8 character: "my layer" becomes "my%20layer" and "é"
    // becomes "%C3%A9".
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string tilejson_document(std::string_view public_url, std::string_view layer,
                              const LayerConfig& config) {
  // Written by hand for plain numbers (the serializer would write 85.0511
  // as 8.50511E1); the texts go through the serializer for their escapes.
  auto text = [](std::string_view s) { return boost::json::serialize(boost::json::string(s)); };
  // Doubled braces are fmt escapes for literal JSON braces. The tile placeholders are arguments,
  // so fmt never reads them as fields. The object is left open so the attribution can be appended
  // before the closing brace.
  std::string out = fmt::format(
      "{{\"tilejson\":\"3.0.0\",\"name\":{},\"tiles\":[{}],\"minzoom\":0,\"maxzoom\":{},"
      "\"bounds\":[-180,-85.0511,180,85.0511]",
      text(layer), text(tile_template(public_url, layer, "{z}", "{x}", "{y}")), unsigned{kMaxZoom});
  // The attribution key appears only when the layer configures one.
  if (config.attribution) out += fmt::format(",\"attribution\":{}", text(*config.attribution));
  out += "}";
  return out;
}

std::string wmts_capabilities(std::string_view public_url, const Config& config) {
  std::vector<const std::pair<const std::string, LayerConfig>*> layers;
  for (const auto& entry : config.layers) layers.push_back(&entry);
  // Pointers avoid copying each LayerConfig. Sorting by name gives the capabilities a layer order
  // that does not depend on the map's iteration order.
  std::ranges::sort(layers, {}, [](const auto* e) { return e->first; });

  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Capabilities xmlns=\"http://www.opengis.net/wmts/1.0\" xmlns:ows=\"http://www.opengis.net/ows/1.1\"\n"
      "    xmlns:xlink=\"http://www.w3.org/1999/xlink\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
      "    xsi:schemaLocation=\"http://www.opengis.net/wmts/1.0 "
      "http://schemas.opengis.net/wmts/1.0/wmtsGetCapabilities_response.xsd\"\n"
      "    version=\"1.0.0\">\n"
      "  <ows:ServiceIdentification>\n"
      "    <ows:Title>gravlin</ows:Title>\n"
      "    <ows:ServiceType>OGC WMTS</ows:ServiceType>\n"
      "    <ows:ServiceTypeVersion>1.0.0</ows:ServiceTypeVersion>\n"
      "  </ows:ServiceIdentification>\n"
      "  <Contents>\n";
  for (const auto* entry : layers) {
    // The name is escaped once and used as both title and identifier through the {0} index.
    const std::string name = xml_escape(entry->first);
    out += fmt::format(
        "    <Layer>\n"
        "      <ows:Title>{0}</ows:Title>\n"
        "      <ows:WGS84BoundingBox>\n"
        "        <ows:LowerCorner>-180 -85.0511287798</ows:LowerCorner>\n"
        "        <ows:UpperCorner>180 85.0511287798</ows:UpperCorner>\n"
        "      </ows:WGS84BoundingBox>\n"
        "      <ows:Identifier>{0}</ows:Identifier>\n"
        "      <Style isDefault=\"true\">\n"
        "        <ows:Identifier>default</ows:Identifier>\n"
        "      </Style>\n"
        "      <Format>image/png</Format>\n"
        "      <TileMatrixSetLink>\n"
        "        <TileMatrixSet>GoogleMapsCompatible</TileMatrixSet>\n"
        "      </TileMatrixSetLink>\n"
        "      <ResourceURL format=\"image/png\" resourceType=\"tile\" template=\"{1}\"/>\n"
        "    </Layer>\n",
        name,
        xml_escape(tile_template(public_url, entry->first, "{TileMatrix}", "{TileCol}", "{TileRow}")));
  }
  out +=
      "    <TileMatrixSet>\n"
      "      <ows:Identifier>GoogleMapsCompatible</ows:Identifier>\n"
      "      <ows:SupportedCRS>urn:ogc:def:crs:EPSG::3857</ows:SupportedCRS>\n"
      "      <WellKnownScaleSet>urn:ogc:def:wkss:OGC:1.0:GoogleMapsCompatible</WellKnownScaleSet>\n";
  for (unsigned z = 0; z <= kMaxZoom; ++z) {
    // side is 2^z tiles per row and per column, and the scale denominator shrinks by the same
    // factor: zoom 3 gives side 8 and kZoom0ScaleDenominator / 8.
    const std::uint32_t side = std::uint32_t{1} << z;
    out += fmt::format(
        "      <TileMatrix>\n"
        "        <ows:Identifier>{0}</ows:Identifier>\n"
        "        <ScaleDenominator>{1}</ScaleDenominator>\n"
        "        <TopLeftCorner>{2}</TopLeftCorner>\n"
        "        <TileWidth>256</TileWidth>\n"
        "        <TileHeight>256</TileHeight>\n"
        "        <MatrixWidth>{3}</MatrixWidth>\n"
        "        <MatrixHeight>{3}</MatrixHeight>\n"
        "      </TileMatrix>\n",
        z, kZoom0ScaleDenominator / side, kTopLeftCorner, side);
  }
  // ServiceMetadataURL points clients back at this document's own path under public_url.
  out += fmt::format(
      "    </TileMatrixSet>\n"
      "  </Contents>\n"
      "  <ServiceMetadataURL xlink:href=\"{}\"/>\n"
      "</Capabilities>\n",
      xml_escape(std::string(public_url) + std::string(ClientDocs::kWmtsPath)));
  return out;
}

// public_url is dereferenced without a check, so it must be set before ClientDocs is built. Every
// document is generated here and only read afterwards.
ClientDocs::ClientDocs(const Config& config) : wmts_(wmts_capabilities(*config.public_url, config)) {
  for (const auto& [name, layer] : config.layers) {
    tilejson_.emplace(name, tilejson_document(*config.public_url, name, layer));
  }
}

// Returns a pointer into the stored map, valid as long as this ClientDocs lives, or null for an
// unknown layer.
const std::string* ClientDocs::tilejson(std::string_view layer) const {
  const auto it = tilejson_.find(layer);
  return it == tilejson_.end() ? nullptr : &it->second;
}

}  // namespace gravlin
