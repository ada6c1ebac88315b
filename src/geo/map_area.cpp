#include "geo/map_area.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/geometry.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "util/fd.hpp"

namespace gravlin {
namespace {

namespace bg = boost::geometry;
namespace json = boost::json;

// Longitude as x, latitude as y, in degrees; rings counter-clockwise as
// GeoJSON writes them (bg::correct turns those that are not).
using Point = bg::model::d2::point_xy<double>;
using Polygon = bg::model::polygon<Point, /*ClockWise=*/false>;
using MultiPolygon = bg::model::multi_polygon<Polygon>;
using Box = bg::model::box<Point>;

constexpr std::size_t kMaxFileBytes = 64u << 20;

// As in tile_range: a column border within this many tile widths of the
// area does not pull in the column beyond it.
constexpr double kBorderSlack = 1e-9;

// ---- Progress ----------------------------------------------------------------

// How often a long piece of work looks at the clock, in items (features,
// polygons): often enough for a line four times a second, seldom enough to
// cost nothing.
constexpr std::size_t kItemsPerCheck = 16;

}  // namespace

// One outline's progress: when a report was last due, shared by every piece
// of work on the outline, so that pieces that follow one another closely
// report as one.
class AreaProgressClock {
 public:
  using Clock = AreaProgress::Clock;

  explicit AreaProgressClock(AreaProgress progress) : progress_(std::move(progress)) {}

  const AreaProgress& progress() const { return progress_; }
  bool reports() const { return static_cast<bool>(progress_.line); }
  Clock::time_point now() const { return progress_.now ? progress_.now() : Clock::now(); }

  // A piece of work starts at `now`: it goes on from the previous piece
  // when that one ended `every` ago or less (or has not ended: a piece
  // within it), otherwise it starts afresh.
  void begin(Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    if (!begun_ || (ended_ && now - *ended_ > progress_.every)) last_ = now;
    begun_ = true;
    ended_.reset();
  }
  // Whether a report is due at `now` (`every` after the last one, or after
  // the start); when it is, it counts as made.
  bool due(Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    if (now - last_ < progress_.every) return false;
    last_ = now;
    return true;
  }
  // A piece of work ended at `now`.
  void end(Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    ended_ = now;
  }

 private:
  const AreaProgress progress_;
  std::mutex mutex_;
  bool begun_ = false;
  Clock::time_point last_{};               // the last report, or the start
  std::optional<Clock::time_point> ended_;  // the end of the last piece of work, unless one runs
};

namespace {

// One piece of work on `total` items called `unit` ("features"), each of
// which is `what` ("read") when done: reports through `clock` when a report
// is due, and at the end (`final`) only when it has reported.
class Reporter {
 public:
  using Clock = AreaProgressClock::Clock;

  Reporter(AreaProgressClock& clock, std::string_view unit, std::string what, std::uint64_t total)
      : clock_(clock), unit_(unit), what_(std::move(what)), total_(total) {
    if (!clock_.reports()) return;
    started_ = clock_.now();
    clock_.begin(started_);
  }

  // A piece of work left early (an error) ends all the same, and so does
  // its report (a terminal's line goes).
  ~Reporter() {
    if (finished_ || !clock_.reports()) return;
    const auto now = clock_.now();
    clock_.end(now);
    try {
      if (reported_any_) clock_.progress().line(line(reported_, now), true);
    } catch (...) {
      // a report lost is no reason to end the program
    }
  }
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // `done` items are done.
  void at(std::uint64_t done) {
    if (!clock_.reports() || done == 0 || done % kItemsPerCheck != 0) return;
    report_if_due(done);
  }
  // Every item is done.
  void finish() {
    if (!clock_.reports()) return;
    finished_ = true;
    if (reported_ < total_ || !reported_any_) report_if_due(total_);
    const auto now = clock_.now();
    if (reported_any_) clock_.progress().line(line(total_, now), true);
    clock_.end(now);
  }

 private:
  void report_if_due(std::uint64_t done) {
    const auto now = clock_.now();
    if (!clock_.due(now)) return;
    reported_any_ = true;
    reported_ = done;
    clock_.progress().line(line(done, now), false);
  }

  // "outline: 40960/100000 features read (41.0%), 20480.0 features/s, 3s left"
  std::string line(std::uint64_t done, Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double percent = total_ > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100;
    const std::string left =
        rate > 0 ? fmt::format("{:.0f}s", static_cast<double>(total_ - done) / rate) : std::string("?");
    return fmt::format("outline: {}/{} {} {} ({:.1f}%), {:.1f} {}/s, {} left", done, total_, unit_, what_, percent,
                       rate, unit_, left);
  }

  AreaProgressClock& clock_;
  const std::string_view unit_;
  const std::string what_;
  const std::uint64_t total_;
  Clock::time_point started_{};
  std::uint64_t reported_ = 0;  // the count of the last report
  bool reported_any_ = false;
  bool finished_ = false;
};

// ---- Reading GeoJSON ---------------------------------------------------------

// Where in the document a value lies, for errors: "feature 2: polygon 0".
std::string at(std::string_view where, std::string_view what) {
  return where.empty() ? std::string(what) : fmt::format("{}: {}", where, what);
}

std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::string: return fmt::format("the string \"{}\"", std::string_view(v.get_string()));
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
    default: return fmt::format("the number {}", json::serialize(v));
  }
}

Result<double> read_number(const json::value& v) {
  if (!v.is_number()) return fail(fmt::format("{} is not a number", describe(v)));
  return v.to_number<double>();
}

Result<Point> read_position(const json::value& v, std::string_view where) {
  const json::array* a = v.if_array();
  if (a == nullptr || a->size() < 2) {
    return fail(at(where, fmt::format("a position must be an array of two or more numbers, not {}",
                                      a == nullptr ? describe(v) : "a shorter array")));
  }
  auto lon = read_number((*a)[0]);
  if (!lon) return fail(at(where, fmt::format("longitude: {}", lon.error().message)));
  auto lat = read_number((*a)[1]);
  if (!lat) return fail(at(where, fmt::format("latitude: {}", lat.error().message)));
  if (!std::isfinite(*lon) || *lon < -180 || *lon > 180) {
    return fail(at(where, fmt::format("longitude {} is outside -180..180", *lon)));
  }
  if (!std::isfinite(*lat) || *lat < -90 || *lat > 90) {
    return fail(at(where, fmt::format("latitude {} is outside -90..90", *lat)));
  }
  return Point(*lon, *lat);
}

template <class Ring>
Result<void> read_ring(const json::value& v, std::string_view where, Ring& ring) {
  const json::array* a = v.if_array();
  if (a == nullptr) return fail(at(where, fmt::format("a ring must be an array of positions, not {}", describe(v))));
  if (a->size() < 4) {
    return fail(at(where, fmt::format("a ring needs four positions or more (first and last the same), not {}",
                                      a->size())));
  }
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto p = read_position((*a)[i], at(where, fmt::format("position {}", i)));
    if (!p) return pass_error(p);
    ring.push_back(*p);
  }
  if (!bg::equals(ring.front(), ring.back())) {
    return fail(at(where, "the ring is not closed: its last position differs from its first"));
  }
  return {};
}

Result<Polygon> read_polygon(const json::value& v, std::string_view where) {
  const json::array* rings = v.if_array();
  if (rings == nullptr || rings->empty()) {
    return fail(at(where, fmt::format("a polygon's coordinates must be a non-empty array of rings, not {}",
                                      rings == nullptr ? describe(v) : "an empty array")));
  }
  Polygon polygon;
  for (std::size_t i = 0; i < rings->size(); ++i) {
    const std::string ring_at = at(where, fmt::format("ring {}", i));
    if (i == 0) {
      if (auto ok = read_ring((*rings)[i], ring_at, polygon.outer()); !ok) return pass_error(ok);
    } else {
      polygon.inners().emplace_back();
      if (auto ok = read_ring((*rings)[i], ring_at, polygon.inners().back()); !ok) return pass_error(ok);
    }
  }
  bg::unique(polygon);  // repeated positions, which some editors write, are harmless
  bg::correct(polygon);
  bg::validity_failure_type failure;
  if (!bg::is_valid(polygon, failure)) {
    std::string why;
    (void)bg::is_valid(polygon, why);
    // After correct(), a "wrong" orientation means no area to orient by.
    if (failure == bg::failure_wrong_orientation) why = "its rings cross themselves or enclose no area";
    // The library's text goes on with its own bookkeeping after a ';'.
    why = why.substr(0, why.find(';'));
    return fail(at(where, fmt::format("not a valid polygon: {}", why)));
  }
  return polygon;
}

const json::value* member(const json::object& o, std::string_view name) { return o.if_contains(name); }

// Appends the polygons of one GeoJSON geometry object; `reporter` (when
// set) hears of each member of a collection or multi-polygon read.
Result<void> read_geometry(const json::value& v, std::string_view where, std::vector<Polygon>& out,
                           Reporter* reporter = nullptr) {
  const json::object* o = v.if_object();
  if (o == nullptr) return fail(at(where, fmt::format("a geometry must be an object, not {}", describe(v))));
  const json::value* type = member(*o, "type");
  if (type == nullptr || !type->is_string()) return fail(at(where, "the geometry has no \"type\""));
  const std::string_view kind = type->get_string();
  if (kind == "GeometryCollection") {
    const json::value* geometries = member(*o, "geometries");
    if (geometries == nullptr || !geometries->is_array()) {
      return fail(at(where, "a GeometryCollection needs a \"geometries\" array"));
    }
    const json::array& list = geometries->get_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (reporter) reporter->at(i);
      if (auto ok = read_geometry(list[i], at(where, fmt::format("geometry {}", i)), out); !ok) return ok;
    }
    return {};
  }
  if (kind != "Polygon" && kind != "MultiPolygon") {
    return fail(at(where, fmt::format("a {} is not an area: only Polygon and MultiPolygon outline one",
                                      std::string(kind))));
  }
  const json::value* coordinates = member(*o, "coordinates");
  if (coordinates == nullptr) return fail(at(where, fmt::format("the {} has no \"coordinates\"", std::string(kind))));
  if (kind == "Polygon") {
    auto p = read_polygon(*coordinates, where);
    if (!p) return pass_error(p);
    out.push_back(std::move(*p));
    return {};
  }
  const json::array* polygons = coordinates->if_array();
  if (polygons == nullptr) {
    return fail(at(where, fmt::format("a MultiPolygon's coordinates must be an array of polygons, not {}",
                                      describe(*coordinates))));
  }
  for (std::size_t i = 0; i < polygons->size(); ++i) {
    if (reporter) reporter->at(i);
    auto p = read_polygon((*polygons)[i], at(where, fmt::format("polygon {}", i)));
    if (!p) return pass_error(p);
    out.push_back(std::move(*p));
  }
  return {};
}

Result<void> read_feature(const json::object& o, std::string_view where, std::vector<Polygon>& out) {
  const json::value* geometry = member(o, "geometry");
  if (geometry == nullptr) return fail(at(where, "the Feature has no \"geometry\""));
  if (geometry->is_null()) return {};  // a feature without a place
  return read_geometry(*geometry, where, out);
}

// How many members the top level of a geometry object has (polygons of a
// MultiPolygon, geometries of a GeometryCollection), and what they are
// called; one polygon for anything else.
std::pair<std::size_t, std::string_view> top_level_members(const json::object& o) {
  const json::value* type = o.if_contains("type");
  if (type == nullptr || !type->is_string()) return {1, "polygons"};
  const bool multi = type->get_string() == "MultiPolygon";
  if (!multi && type->get_string() != "GeometryCollection") return {1, "polygons"};
  const json::value* list = o.if_contains(multi ? "coordinates" : "geometries");
  if (list == nullptr || !list->is_array()) return {0, {}};
  return {list->get_array().size(), multi ? "polygons" : "geometries"};
}

// The polygons of a whole document; `progress` hears how many of its
// features (or top-level polygons) were read.
Result<std::vector<Polygon>> read_document(const json::value& doc, AreaProgressClock& progress) {
  const json::object* o = doc.if_object();
  if (o == nullptr) return fail(fmt::format("a GeoJSON document is an object, not {}", describe(doc)));
  const json::value* type = member(*o, "type");
  if (type == nullptr || !type->is_string()) return fail("the document has no \"type\"");
  std::vector<Polygon> out;
  const std::string_view kind = type->get_string();
  if (kind == "FeatureCollection") {
    const json::value* features = member(*o, "features");
    if (features == nullptr || !features->is_array()) return fail("a FeatureCollection needs a \"features\" array");
    const json::array& list = features->get_array();
    Reporter reporter(progress, "features", "read", list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      reporter.at(i);
      const std::string where = fmt::format("feature {}", i);
      const json::object* f = list[i].if_object();
      const json::value* ftype = f != nullptr ? member(*f, "type") : nullptr;
      if (ftype == nullptr || !ftype->is_string() || ftype->get_string() != "Feature") {
        return fail(at(where, "not a Feature"));
      }
      if (auto ok = read_feature(*f, where, out); !ok) return pass_error(ok);
    }
    reporter.finish();
  } else if (kind == "Feature") {
    Reporter reporter(progress, "features", "read", 1);
    if (auto ok = read_feature(*o, "", out); !ok) return pass_error(ok);
    reporter.finish();
  } else {
    const auto [members, unit] = top_level_members(*o);
    Reporter reporter(progress, unit, "read", members);
    if (auto ok = read_geometry(doc, "", out, &reporter); !ok) return pass_error(ok);
    reporter.finish();
  }
  if (out.empty()) return fail("the document holds no Polygon or MultiPolygon");
  return out;
}

// Line and column (from 1) of byte `offset` of `text`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// The tree is built in one arena that goes with it: read once and dropped
// whole, it needs no allocation of its own per value.
Result<json::value> parse_json(std::string_view text) {
  json::parser parser;
  parser.reset(json::make_shared_resource<json::monotonic_resource>());
  boost::system::error_code ec;
  const std::size_t consumed = parser.write(text.data(), text.size(), ec);
  if (!ec) return parser.release();
  const auto [line, column] = line_and_column(text, consumed);
  return fail(fmt::format("not valid JSON: {} at line {}, column {}", ec.message(), line, column));
}

// ---- Tiles -------------------------------------------------------------------

// One side of a ring, in degrees.
struct Edge {
  double x0, y0, x1, y1;

  double min_x() const { return std::min(x0, x1); }
  double max_x() const { return std::max(x0, x1); }
  // The latitude where the edge meets longitude x. REQUIRES: x0 != x1.
  double y_at(double x) const { return y0 + (y1 - y0) * ((x - x0) / (x1 - x0)); }
};

// A latitude interval, closed.
struct Span {
  double lo, hi;
};

// The latitudes of the area within the column strip [west, east]: what the
// edges within the strip cover, and the gaps between those that lie inside
// the area. A gap holds no edge, so it is wholly inside or wholly outside,
// which the parity of the edges above its middle on the strip's middle line
// tells. `edges` holds every edge that reaches into the strip.
std::vector<Span> column_spans(std::span<const Edge> edges, double west, double east) {
  std::vector<Span> spans;
  for (const Edge& e : edges) {
    if (e.max_x() < west || e.min_x() > east) continue;
    if (e.x0 == e.x1) {
      spans.push_back({std::min(e.y0, e.y1), std::max(e.y0, e.y1)});
      continue;
    }
    const double a = e.y_at(std::max(west, e.min_x()));
    const double b = e.y_at(std::min(east, e.max_x()));
    spans.push_back({std::min(a, b), std::max(a, b)});
  }
  std::ranges::sort(spans, [](const Span& a, const Span& b) { return a.lo < b.lo; });
  const double middle = (west + east) / 2;
  auto inside = [&](double y) {
    bool in = false;
    for (const Edge& e : edges) {
      // Half-open in x, so that a vertex on the line counts once.
      if ((e.x0 <= middle) != (e.x1 <= middle) && e.y_at(middle) > y) in = !in;
    }
    return in;
  };
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && (s.lo <= out.back().hi || inside((out.back().hi + s.lo) / 2))) {
      out.back().hi = std::max(out.back().hi, s.hi);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// Appends the rows of columns [x0, x1) that the area meets; `edges` holds
// every edge that reaches into those columns. Halving the columns keeps
// each column's work to the edges near it; columns no edge reaches hold
// none of the (bounded) area.
void cover_columns(std::span<const Edge> edges, std::uint64_t x0, std::uint64_t x1, std::uint8_t z,
                   std::vector<ColumnRun>& out) {
  if (edges.empty()) return;
  if (x1 - x0 == 1) {
    // The column less a sliver at either border: an area that only touches
    // a border stays out, as in tile_range.
    const double west = tile_x_to_lon(static_cast<double>(x0) + kBorderSlack, z);
    const double east = tile_x_to_lon(static_cast<double>(x1) - kBorderSlack, z);
    for (const Span& s : column_spans(edges, west, east)) {
      if (!(s.lo < s.hi)) continue;  // a line or a point: no surface within the column
      const TileRange rows = tile_range(GeoBox{west, s.lo, east, s.hi}, z);
      out.push_back({static_cast<std::uint32_t>(x0), rows.min_y, rows.max_y});
    }
    return;
  }
  const std::uint64_t mid = x0 + (x1 - x0) / 2;
  for (const auto& [from, to] : {std::pair{x0, mid}, std::pair{mid, x1}}) {
    const double west = tile_x_to_lon(static_cast<double>(from), z);
    const double east = tile_x_to_lon(static_cast<double>(to), z);
    std::vector<Edge> near;
    for (const Edge& e : edges) {
      if (e.max_x() >= west && e.min_x() <= east) near.push_back(e);
    }
    cover_columns(near, from, to, z, out);
  }
}

template <class Ring>
void add_edges(const Ring& ring, std::vector<Edge>& out) {
  for (std::size_t i = 1; i < ring.size(); ++i) {
    out.push_back({ring[i - 1].x(), ring[i - 1].y(), ring[i].x(), ring[i].y()});
  }
}

// Sorts the runs and joins, in place, those of a column that overlap or
// adjoin.
void merge_runs(std::vector<ColumnRun>& runs) {
  std::sort(runs.begin(), runs.end(), [](const ColumnRun& a, const ColumnRun& b) {
    return (std::uint64_t{a.x} << 32 | a.min_y) < (std::uint64_t{b.x} << 32 | b.min_y);
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const ColumnRun r = runs[i];
    if (kept > 0 && runs[kept - 1].x == r.x && std::uint64_t{r.min_y} <= std::uint64_t{runs[kept - 1].max_y} + 1) {
      runs[kept - 1].max_y = std::max(runs[kept - 1].max_y, r.max_y);
    } else {
      runs[kept++] = r;
    }
  }
  runs.resize(kept);
}

// Runs gathered before they are merged, at the least: merging sorts, so
// that merging each time the runs have doubled keeps the cost at a few
// sorts of the result.
constexpr std::size_t kRunsBeforeMerging = std::size_t{1} << 16;


}  // namespace

// ---- TileCover -----------------------------------------------------------------

TileCover::TileCover(TileRange range) : bounds_(range), count_(range.count()), whole_range_(true) {}

TileCover::TileCover(std::uint8_t z, std::vector<ColumnRun> runs) : runs_(std::move(runs)) {
  bounds_.z = z;
  if (runs_.empty()) return;
  bounds_.min_x = runs_.front().x;
  bounds_.max_x = runs_.back().x;
  bounds_.min_y = runs_.front().min_y;
  bounds_.max_y = runs_.front().max_y;
  for (const ColumnRun& r : runs_) {
    bounds_.min_y = std::min(bounds_.min_y, r.min_y);
    bounds_.max_y = std::max(bounds_.max_y, r.max_y);
    count_ += std::uint64_t{r.max_y} - r.min_y + 1;
  }
}

bool TileCover::contains(std::uint32_t x, std::uint32_t y) const {
  if (whole_range_) return bounds_.contains(x, y);
  // The last run that starts at or before (x, y).
  auto it = std::upper_bound(runs_.begin(), runs_.end(), std::pair{x, y}, [](const auto& key, const ColumnRun& r) {
    return std::tie(key.first, key.second) < std::tie(r.x, r.min_y);
  });
  if (it == runs_.begin()) return false;
  --it;
  return it->x == x && y <= it->max_y;
}

std::size_t TileCover::run_count() const {
  if (whole_range_) return count_ == 0 ? 0 : static_cast<std::size_t>(bounds_.columns());
  return runs_.size();
}

ColumnRun TileCover::run_at(std::size_t i) const {
  if (whole_range_) return {static_cast<std::uint32_t>(bounds_.min_x + i), bounds_.min_y, bounds_.max_y};
  return runs_[i];
}

std::optional<TileKey> TileCover::next(Cursor& cursor) const {
  while (cursor.run < run_count()) {
    const ColumnRun r = run_at(cursor.run);
    if (!cursor.started) {
      cursor.y = r.min_y;
      cursor.started = true;
    }
    if (cursor.y > r.max_y) {
      ++cursor.run;
      cursor.started = false;
      continue;
    }
    return TileKey{z(), r.x, static_cast<std::uint32_t>(cursor.y++)};
  }
  return std::nullopt;
}

// ---- MapArea -------------------------------------------------------------------

// The polygons as read (cut at the Mercator latitude limit), not merged:
// cover() merges their tiles instead. A union of polygons costs more with
// each polygon merged in (an outline of 10,000 parcels took most of a
// minute), while the runs of tiles of each polygon are cheap to work out and
// merge as sorted intervals; and the tiles of a union are the tiles of its
// parts, since a tile that meets the union in more than a border meets one
// of the polygons so.
struct MapArea::Shape {
  // One polygon: its edges in `edges` from `first_edge` on, and its box.
  struct Part {
    std::size_t first_edge;
    std::size_t edge_count;
    GeoBox bounds;
  };
  std::vector<Part> parts;
  std::vector<Edge> edges;  // of every ring of every polygon, polygon by polygon

  std::span<const Edge> edges_of(const Part& p) const { return {edges.data() + p.first_edge, p.edge_count}; }
};

MapArea::MapArea(std::unique_ptr<Shape> shape, GeoBox bounds, std::shared_ptr<AreaProgressClock> progress)
    : shape_(std::move(shape)), bounds_(bounds), progress_(std::move(progress)) {}
MapArea::MapArea(MapArea&&) noexcept = default;
MapArea& MapArea::operator=(MapArea&&) noexcept = default;
MapArea::~MapArea() = default;

std::size_t MapArea::polygon_count() const { return shape_->parts.size(); }

Result<MapArea> MapArea::from_geojson(std::string_view text, AreaProgress progress) {
  auto clock = std::make_shared<AreaProgressClock>(std::move(progress));
  // Parsing counts towards the reading's first report.
  if (clock->reports()) clock->begin(clock->now());
  std::vector<Polygon> polygons;
  {
    auto doc = parse_json(text);
    if (!doc) return pass_error(doc);
    auto read = read_document(*doc, *clock);
    if (!read) return pass_error(read);
    polygons = std::move(*read);
  }  // the document's tree goes before the edges are made
  auto shape = std::make_unique<Shape>();
  // Only the Mercator square has tiles.
  const Box world(Point(-180.0, -kMaxMercatorLatitude), Point(180.0, kMaxMercatorLatitude));
  auto add = [&](const Polygon& p) {
    if (!(bg::area(p) > 0)) return;
    const std::size_t first = shape->edges.size();
    add_edges(p.outer(), shape->edges);
    for (const auto& inner : p.inners()) add_edges(inner, shape->edges);
    Box env;
    bg::envelope(p, env);
    shape->parts.push_back({first, shape->edges.size() - first,
                            GeoBox{env.min_corner().x(), env.min_corner().y(), env.max_corner().x(),
                                   env.max_corner().y()}});
  };
  try {
    for (Polygon& p : polygons) {
      Box env;
      bg::envelope(p, env);
      if (bg::within(env, world)) {
        add(p);
      } else {
        MultiPolygon within;
        bg::intersection(world, p, within);
        for (const Polygon& piece : within) add(piece);
      }
      p = Polygon();  // its memory goes as the edges grow
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("the polygons could not be cut at the map's latitude limit: {}", e.what()));
  }
  if (shape->parts.empty()) {
    return fail(fmt::format("the area has no surface within latitude ±{}, where the map has tiles",
                            kMaxMercatorLatitude));
  }
  GeoBox bounds = shape->parts.front().bounds;
  for (const Shape::Part& part : shape->parts) {
    bounds.min_lon = std::min(bounds.min_lon, part.bounds.min_lon);
    bounds.min_lat = std::min(bounds.min_lat, part.bounds.min_lat);
    bounds.max_lon = std::max(bounds.max_lon, part.bounds.max_lon);
    bounds.max_lat = std::max(bounds.max_lat, part.bounds.max_lat);
  }
  if (auto ok = check_box(bounds); !ok) return fail(fmt::format("the area's bounds: {}", ok.error().message));
  return MapArea(std::move(shape), bounds, std::move(clock));
}

Result<MapArea> MapArea::load(const std::string& path, AreaProgress progress) {
  auto in_file = [&](const std::string& message) { return fail(fmt::format("area file {}: {}", path, message)); };
  // O_NONBLOCK: a FIFO given as the area is refused below instead of
  // holding the open until a writer comes.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return in_file(Error::from_errno(errno).message);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return in_file(Error::from_errno(errno).message);
  if (!S_ISREG(st.st_mode)) return in_file("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return in_file(fmt::format("larger than {} MiB", kMaxFileBytes >> 20));
  }
  auto text = read_all(fd.get());
  if (!text) return in_file(text.error().message);
  auto area = from_geojson(*text, std::move(progress));
  if (!area) return in_file(area.error().message);
  area->source_ = path;
  return std::move(*area);
}

TileCover MapArea::cover(std::uint8_t z) const {
  std::vector<ColumnRun> runs;
  std::size_t merge_at = kRunsBeforeMerging;
  Reporter reporter(*progress_, "polygons", fmt::format("covered at zoom {}", unsigned{z}), shape_->parts.size());
  for (std::size_t i = 0; i < shape_->parts.size(); ++i) {
    reporter.at(i);
    const Shape::Part& part = shape_->parts[i];
    const TileRange range = tile_range(part.bounds, z);
    cover_columns(shape_->edges_of(part), range.min_x, std::uint64_t{range.max_x} + 1, z, runs);
    if (runs.size() >= merge_at) {
      merge_runs(runs);
      merge_at = std::max(kRunsBeforeMerging, 2 * runs.size());
    }
  }
  merge_runs(runs);
  runs.shrink_to_fit();
  reporter.finish();
  return TileCover(z, std::move(runs));
}

}  // namespace gravlin
