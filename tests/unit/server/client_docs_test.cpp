// The documents map clients read (TileJSON, WMTS capabilities) and the
// router's answers for their paths, with public_url and without it (then
// those paths answer exactly as before: 404, whatever the method).
#include "server/client_docs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <regex>
#include <string>

#include "server/routes.hpp"
#include "store_support.hpp"

namespace gravlin {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

// The second layer's name needs percent-encoding in URLs and escaping in XML, and it has no
// attribution. That lets the documents be checked for both cases.
Config config_with(std::optional<std::string> public_url) {
  Config c;
  c.public_url = std::move(public_url);
  c.layers["osm"] = LayerConfig{"http://up/{z}/{x}/{y}.png", std::nullopt, "© OpenStreetMap contributors"};
  c.layers["a/b & <c>"] = LayerConfig{"http://up/{z}/{x}/{y}.png", std::nullopt, std::nullopt};
  return c;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search restarts one character after each match, so overlapping occurrences are counted
  // too.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TileJson, DescribesTheLayer) {
  const Config c = config_with("https://tiles.example.org");
  const json::value doc = json::parse(tilejson_document(*c.public_url, "osm", c.layers.at("osm")));
  EXPECT_EQ(doc.at("tilejson").as_string(), "3.0.0");
  EXPECT_EQ(doc.at("name").as_string(), "osm");
  EXPECT_EQ(doc.at("tiles").as_array(), json::array{"https://tiles.example.org/tiles/osm/{z}/{x}/{y}.png"});
  EXPECT_EQ(doc.at("minzoom").as_int64(), 0);
  EXPECT_EQ(doc.at("maxzoom").as_int64(), 19);
  const json::array& bounds = doc.at("bounds").as_array();
  ASSERT_EQ(bounds.size(), 4u);
  const double want[] = {-180, -85.0511, 180, 85.0511};
  // The comparison is exact, so the document must carry these bounds digit for digit.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(bounds[i].to_number<double>(), want[i]);
  EXPECT_EQ(doc.at("attribution").as_string(), "© OpenStreetMap contributors");

  // A name that is no plain URL segment is encoded once in the template;
  // without an attribution there is no such member.
  const json::value odd = json::parse(tilejson_document(*c.public_url, "a/b & <c>", c.layers.at("a/b & <c>")));
  EXPECT_EQ(odd.at("name").as_string(), "a/b & <c>");
  // Each reserved character is percent-encoded once, and the '%' signs themselves are not encoded
  // again.
  EXPECT_EQ(odd.at("tiles").as_array(), json::array{"https://tiles.example.org/tiles/a%2Fb%20%26%20%3Cc%3E/{z}/{x}/{y}.png"});
  // A layer without attribution omits the member entirely rather than writing null.
  EXPECT_FALSE(odd.as_object().contains("attribution"));
}

TEST(WmtsCapabilities, EveryLayerInTheGoogleMapsCompatibleSet) {
  const Config c = config_with("https://tiles.example.org/maps");
  // The public_url here carries a path, and that "/maps" prefix must survive into every template
  // and the metadata URL.
  const std::string doc = wmts_capabilities(*c.public_url, c);
  EXPECT_TRUE(doc.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Capabilities "));
  EXPECT_NE(doc.find("xmlns=\"http://www.opengis.net/wmts/1.0\""), std::string::npos);
  EXPECT_NE(doc.find("version=\"1.0.0\""), std::string::npos);
  // Layers in name order, names escaped, templates onto the tile route.
  const std::size_t odd = doc.find("<ows:Identifier>a/b &amp; &lt;c&gt;</ows:Identifier>");
  const std::size_t osm = doc.find("<ows:Identifier>osm</ows:Identifier>");
  ASSERT_NE(odd, std::string::npos);
  ASSERT_NE(osm, std::string::npos);
  // Layers appear in name order, so "a/b & <c>" comes before "osm".
  EXPECT_LT(odd, osm);
  EXPECT_NE(doc.find("template=\"https://tiles.example.org/maps/tiles/osm/{TileMatrix}/{TileCol}/{TileRow}.png\""),
            std::string::npos);
  EXPECT_NE(doc.find("template=\"https://tiles.example.org/maps/tiles/a%2Fb%20%26%20%3Cc%3E/{TileMatrix}/"),
            std::string::npos);
  // There is one link to the tile matrix set per layer, and the config has two layers.
  EXPECT_EQ(count(doc, "<TileMatrixSet>GoogleMapsCompatible</TileMatrixSet>"), 2u);
  EXPECT_NE(doc.find("<ows:SupportedCRS>urn:ogc:def:crs:EPSG::3857</ows:SupportedCRS>"), std::string::npos);
  EXPECT_NE(doc.find("<WellKnownScaleSet>urn:ogc:def:wkss:OGC:1.0:GoogleMapsCompatible</WellKnownScaleSet>"),
            std::string::npos);
  EXPECT_NE(doc.find("<ServiceMetadataURL xlink:href=\"https://tiles.example.org/maps/wmts/1.0.0/"
                     "WMTSCapabilities.xml\"/>"),
            std::string::npos);

  // Zoom 0 to 19: the well-known scale set's denominators, 2^z tiles a side.
  const std::regex matrix(
      "<TileMatrix>\\s*<ows:Identifier>(\\d+)</ows:Identifier>\\s*<ScaleDenominator>([0-9.]+)</ScaleDenominator>\\s*"
      "<TopLeftCorner>-20037508.3427892 20037508.3427892</TopLeftCorner>\\s*<TileWidth>256</TileWidth>\\s*"
      "<TileHeight>256</TileHeight>\\s*<MatrixWidth>(\\d+)</MatrixWidth>\\s*<MatrixHeight>(\\d+)</MatrixHeight>");
  // Each matrix z has a scale denominator of 559082264.0287178 / 2^z and 2^z tiles a side; z = 19,
  // for example, gives 524288. The loop must reach z = 20, and the count of 20 "<TileMatrix>" tags
  // shows that no matrix failed the regex.
  int z = 0;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), matrix); it != std::sregex_iterator(); ++it, ++z) {
    SCOPED_TRACE(z);
    const std::smatch& m = *it;
    EXPECT_EQ(std::stoi(m[1]), z);
    EXPECT_NEAR(std::stod(m[2]), 559082264.0287178 / (1 << z), 1e-6);
    EXPECT_EQ(std::stoul(m[3]), 1ul << z);
    EXPECT_EQ(std::stoul(m[4]), 1ul << z);
  }
  EXPECT_EQ(z, 20);
  EXPECT_EQ(count(doc, "<TileMatrix>"), 20u);
}

// The router on one layer "osm": the documents' paths with public_url, and
// the same paths (with every other) answered as before without it.
TEST(ClientDocumentRoutes, OnlyWithPublicUrl) {
  test::TestLayer store;
  struct Case {
    http::verb method;
    std::string target;
    unsigned with_status;
    Reply::Kind with_kind;
    unsigned without_status;
  };
  // Document paths are case-sensitive and allow no trailing slash or extra segment. A
  // percent-encoded layer name is decoded before lookup. /health and the tile routes answer the
  // same with or without public_url, and a bad tile coordinate gives 400 either way.
  const Case cases[] = {
      {http::verb::get, "/tiles/osm.json", 200, Reply::Kind::Json, 404},
      {http::verb::head, "/tiles/osm.json", 200, Reply::Kind::Json, 404},
      {http::verb::get, "/tiles/osm.json?v=2", 200, Reply::Kind::Json, 404},
      {http::verb::get, "/tiles/o%73m.json", 200, Reply::Kind::Json, 404},
      {http::verb::post, "/tiles/osm.json", 405, Reply::Kind::MethodNotAllowed, 404},
      {http::verb::get, "/tiles/nope.json", 404, Reply::Kind::Empty, 404},
      {http::verb::get, "/tiles/.json", 404, Reply::Kind::Empty, 404},
      {http::verb::get, "/tiles/osm.json/", 404, Reply::Kind::Empty, 404},
      {http::verb::get, "/tiles/osm/osm.json", 404, Reply::Kind::Empty, 404},
      {http::verb::get, "/tiles/osm.JSON", 404, Reply::Kind::Empty, 404},
      {http::verb::get, "/wmts/1.0.0/WMTSCapabilities.xml", 200, Reply::Kind::Xml, 404},
      {http::verb::head, "/wmts/1.0.0/WMTSCapabilities.xml", 200, Reply::Kind::Xml, 404},
      {http::verb::put, "/wmts/1.0.0/WMTSCapabilities.xml", 405, Reply::Kind::MethodNotAllowed, 404},
      {http::verb::get, "/wmts/1.0.0/wmtscapabilities.xml", 404, Reply::Kind::Empty, 404},
      {http::verb::get, "/wmts/1.0.0/", 404, Reply::Kind::Empty, 404},
      {http::verb::get, "/health", 200, Reply::Kind::Empty, 200},
      {http::verb::post, "/health", 405, Reply::Kind::MethodNotAllowed, 405},
      {http::verb::get, "/tiles/osm/1/0", 404, Reply::Kind::Empty, 404},
      {http::verb::get, "/tiles/osm/x/0/0.json", 400, Reply::Kind::Text, 400},
  };
  // Each case runs once with public_url and once without; without it only the status is compared.
  for (const bool with : {true, false}) {
    auto config = std::make_shared<Config>(
        config_with(with ? std::optional<std::string>("https://t.example.org") : std::nullopt));
    auto layers = std::make_shared<LayerMap>();
    layers->emplace("osm", std::make_shared<const Layer>("osm", store.layer(), config->layers.at("osm"),
                                                         Layer::Options{}));
    // The router owns only shared pointers, so layers and config stay alive for as long as it
    // does.
    const Router router(AppState{layers, config, nullptr});
    boost::asio::io_context io;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (with ? "with " : "without ") << http::to_string(c.method) << " "
                                      << c.target);
      // The same io_context is reused for every case, and run_sync drives each handle() to
      // completion on it.
      const Reply r = test::run_sync(io, router.handle(c.method, c.target));
      EXPECT_EQ(r.status, with ? c.with_status : c.without_status);
      if (!with) continue;
      EXPECT_EQ(r.kind, c.with_kind);
      if (c.with_kind == Reply::Kind::Json) {
        // The router's body must equal a direct call with the same url and layer, so routing adds
        // nothing to the document.
        EXPECT_EQ(r.text, tilejson_document("https://t.example.org", "osm", config->layers.at("osm")));
      }
      if (c.with_kind == Reply::Kind::Xml) {
        EXPECT_EQ(r.text, wmts_capabilities("https://t.example.org", *config));
      }
    }
  }
}

}  // namespace
}  // namespace gravlin
