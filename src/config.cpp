/*
 * Loads the server's configuration: it reads the file whole, requires valid UTF-8, parses the text
 * as TOML with toml++ and maps the tree onto Config. Mapper visits each table in document order
 * and stops at the first wrong type, bad value or missing required field. Describer turns that
 * problem's line and column into a message that quotes the offending line with a caret marker
 * under it. Parse errors from toml++ go through the same Describer, so both kinds of failure look
 * alike. Small helpers check public_url, build layer paths under cache_dir and turn gigabytes into
 * a byte limit.
 */
#include "config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <toml++/toml.h>
#include <vector>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace gravlin {
namespace {

// ---- Reading the file -------------------------------------------------------

// `path` as a double-quoted string literal: quotes, backslashes and control
// characters escaped, bytes that are not UTF-8 written as \xNN.
std::string quote_path(std::string_view path) {
  // For example, the path a"b comes out as "a\"b", a tab as \t, and a lone byte 0xff as \xff.
  std::string out = "\"";
  std::size_t i = 0;
  while (i < path.size()) {
    const auto c = static_cast<unsigned char>(path[i]);
    // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4. Any
    // other lead byte, a sequence cut short, or follow bytes that are not 10xxxxxx are escaped one
    // byte at a time.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool valid = len != 0 && i + len <= path.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(path[i + k]) & 0xc0) == 0x80;
    }
    if (!valid) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (len == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      out.append(path.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

Result<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried. errno is saved before close, because close may
      // change it.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// ---- Describing problems ----------------------------------------------------

// A problem found while mapping the document, with its place when it has one.
struct Problem {
  std::string reason;
  toml::source_position at{};  // line 0: no place
};

// Keeps the start offset of each line so that positions from the TOML parser can be turned back
// into text. It holds only a view of the document, so the text must outlive it.
class Describer {
 public:
  explicit Describer(std::string_view text) : text_(text) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  // The document line `line` (1-based), without its line break.
  std::string_view line(std::size_t line) const {
    if (line == 0 || line > line_starts_.size()) return {};
    const std::size_t start = line_starts_[line - 1];
    // Each line ends one byte before the next line's start, which drops the line feed. The last
    // line runs to the end of the text, and a trailing carriage return is removed as well.
    std::size_t end = line < line_starts_.size() ? line_starts_[line] - 1 : text_.size();
    std::string_view l = text_.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }

  // The source text of a node when it lies on one line.
  std::string_view snippet(const toml::source_region& r) const {
    // A node that spans lines, or one without a position, gives no snippet.
    if (r.begin.line == 0 || r.begin.line != r.end.line) return {};
    std::string_view l = line(r.begin.line);
    const std::size_t from = byte_offset(l, r.begin.column);
    const std::size_t to = byte_offset(l, r.end.column);
    return to > from ? l.substr(from, to - from) : std::string_view{};
  }

  std::string describe(const Problem& p, std::size_t marker_len = 1) const {
    if (p.at.line == 0) return p.reason;
    const std::string num = std::to_string(p.at.line);
    const std::string pad(num.size(), ' ');
    const std::string_view l = line(p.at.line);
    // Column 0 is treated as column 1, so the marker's indent of col - 1 never goes below zero.
    const std::size_t col = p.at.column == 0 ? 1 : p.at.column;
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}",
                       p.at.line, col, pad, num, l, pad, std::string(col - 1, ' '),
                       std::string(std::max<std::size_t>(1, marker_len), '^'), p.reason);
  }

 private:
  // Byte offset of 1-based character column `column` within line `l`.
  static std::size_t byte_offset(std::string_view l, std::size_t column) {
    // Columns count characters, not bytes: continuation bytes 10xxxxxx are skipped. In "é=1",
    // column 3 is the 1 at byte 3, because é takes two bytes; a column past the end gives the
    // line's length.
    std::size_t chars = 1, i = 0;
    while (i < l.size() && chars < column) {
      ++i;
      while (i < l.size() && (static_cast<unsigned char>(l[i]) & 0xc0) == 0x80) ++i;
      ++chars;
    }
    return i;
  }

  std::string_view text_;
  std::vector<std::size_t> line_starts_;
};

// ---- Mapping the document onto the records ----------------------------------

struct Failure {
  Problem problem;
  std::size_t marker_len = 1;
};

// Copies values from the parsed TOML tree into Config. It stops at the first problem and returns
// it as a Failure carrying the place and the marker width that Describer needs.
class Mapper {
 public:
  explicit Mapper(const Describer& d) : d_(d) {}

  // Number of characters the marker spans under a node on one line.
  std::size_t span_of(const toml::node& n) const {
    const auto& r = n.source();
    if (r.begin.line == 0) return 1;
    // Only a node on one line gets a marker as wide as its columns; any other node gets a single
    // caret.
    if (r.begin.line == r.end.line && r.end.column > r.begin.column) {
      return r.end.column - r.begin.column;
    }
    return 1;
  }

  // Describes the value as it is written in the file where possible, so an integer 0x10 is
  // reported as `0x10` rather than 16. Without a snippet, an integer falls back to its parsed
  // value, a string to "string value" and a float to its type alone.
  std::string found(const toml::node& n) const {
    const std::string_view src = d_.snippet(n.source());
    switch (n.type()) {
      case toml::node_type::string: {
        std::string s = "string ";
        s += src.empty() ? "value" : std::string(src);
        return s;
      }
      case toml::node_type::integer:
        return src.empty() ? fmt::format("integer `{}`", n.as_integer()->get())
                           : fmt::format("integer `{}`", src);
      case toml::node_type::floating_point:
        return src.empty() ? std::string("floating point")
                           : fmt::format("floating point `{}`", src);
      case toml::node_type::boolean:
        return fmt::format("boolean `{}`", n.as_boolean()->get());
      case toml::node_type::date:
      case toml::node_type::time:
      case toml::node_type::date_time: return "datetime";
      case toml::node_type::array: return "array";
      case toml::node_type::table: return "table";
      default: return "value";
    }
  }

  Failure type_error(const toml::node& n, std::string_view expected) const {
    return {{fmt::format("invalid type: {}, expected {}", found(n), expected), n.source().begin},
            span_of(n)};
  }
  Failure value_error(const toml::node& n, std::string_view expected) const {
    return {{fmt::format("invalid value: {}, expected {}", found(n), expected), n.source().begin},
            span_of(n)};
  }

  std::optional<Failure> get(const toml::node& n, std::string& out) const {
    if (!n.is_string()) return type_error(n, "a string");
    out = n.as_string()->get();
    return std::nullopt;
  }

  std::optional<Failure> get(const toml::node& n, bool& out) const {
    if (!n.is_boolean()) return type_error(n, "a boolean");
    out = n.as_boolean()->get();
    return std::nullopt;
  }

  // Integers are accepted where a float is expected, so max_cache_size_gb = 2 reads as 2.0.
  std::optional<Failure> get(const toml::node& n, double& out) const {
    if (n.is_floating_point()) {
      out = n.as_floating_point()->get();
    } else if (n.is_integer()) {
      out = static_cast<double>(n.as_integer()->get());
    } else {
      return type_error(n, "f64");
    }
    return std::nullopt;
  }

  // A string sent as an HTTP header value: control characters other than tab
  // (a line break above all) would end the header early, so they are refused.
  std::optional<Failure> get_header_value(const toml::node& n,
                                          std::optional<std::string>& out) const {
    std::string s;
    if (auto f = get(n, s)) return f;
    const bool bad = std::ranges::any_of(s, [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return (c < 0x20 && c != '\t') || c == 0x7f;
    });
    if (bad) return value_error(n, "a header value without control characters");
    out = std::move(s);
    return std::nullopt;
  }

  template <class U>
    requires std::is_unsigned_v<U>
  std::optional<Failure> get(const toml::node& n, U& out) const {
    constexpr std::string_view name = sizeof(U) == 1   ? "u8"
                                      : sizeof(U) == 4 ? "u32"
                                                       : "u64";
    if (!n.is_integer()) return type_error(n, name);
    const std::int64_t v = n.as_integer()->get();
    // Negative values and values above the target type's maximum are value errors, so 256 for a u8
    // field reports "invalid value: integer `256`, expected u8".
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
      return value_error(n, name);
    }
    out = static_cast<U>(v);
    return std::nullopt;
  }

  // Visits the entries of `table` in document order, calling
  // on_key(key, node) for each; then reports the first of `required` that
  // was not seen.
  template <class OnKey>
  std::optional<Failure> walk(const toml::table& table, std::initializer_list<std::string_view> required,
                              bool top_level, OnKey&& on_key) const {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table.size());
    for (auto&& [k, v] : table) entries.emplace_back(&k, &v);
    // Sorting by each key's position makes problems come out in the order they appear in the file.
    // The stable sort keeps keys with equal positions in table order.
    std::ranges::stable_sort(entries, [](const auto& a, const auto& b) {
      const auto& pa = a.first->source().begin;
      const auto& pb = b.first->source().begin;
      return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
    });
    for (const auto& [k, v] : entries) {
      // The first failing entry ends the walk; required fields are checked only after every
      // present entry has mapped.
      if (auto f = on_key(k->str(), *v)) return f;
    }
    for (std::string_view name : required) {
      if (!table.contains(name)) {
        Problem p{fmt::format("missing field `{}`", name), {}};
        // A missing top-level field has no place to point at and is reported bare; one missing
        // inside a table points at the start of that table.
        if (!top_level) p.at = table.source().begin;
        return Failure{std::move(p), 1};
      }
    }
    return std::nullopt;
  }

  std::optional<Failure> map_layer(const toml::node& n, LayerConfig& out) const {
    const toml::table* t = n.as_table();
    if (t == nullptr) return type_error(n, "struct LayerConfig");
    // Only upstream_url is required, and any other key in a layer table is ignored.
    return walk(*t, {"upstream_url"}, false,
                [&](std::string_view key, const toml::node& v) -> std::optional<Failure> {
                  if (key == "upstream_url") return get(v, out.upstream_url);
                  if (key == "fallback_upstream_url") {
                    std::string s;
                    if (auto f = get(v, s)) return f;
                    out.fallback_upstream_url = std::move(s);
                  }
                  if (key == "attribution") {
                    std::string s;
                    if (auto f = get(v, s)) return f;
                    out.attribution = std::move(s);
                  }
                  return std::nullopt;
                });
  }

  std::optional<Failure> map_layers(const toml::node& n, Config& out) const {
    const toml::table* t = n.as_table();
    if (t == nullptr) return type_error(n, "a table of layer tables");
    return walk(*t, {}, false,
                [&](std::string_view key, const toml::node& v) -> std::optional<Failure> {
                  LayerConfig layer;
                  if (auto f = map_layer(v, layer)) return f;
                  // Each key of the layers table names a layer; insert_or_assign replaces an entry
                  // with the same name.
                  out.layers.insert_or_assign(std::string(key), std::move(layer));
                  return std::nullopt;
                });
  }

  std::optional<Failure> map_seed(const toml::node& n, SeedConfig& s) const {
    const toml::table* t = n.as_table();
    if (t == nullptr) return type_error(n, "struct SeedConfig");
    return walk(*t,
                {"min_zoom", "max_zoom", "min_lat", "max_lat", "min_lon", "max_lon",
                 "parallelism", "delay_ms"},
                false, [&](std::string_view key, const toml::node& v) -> std::optional<Failure> {
                  if (key == "min_zoom") return get(v, s.min_zoom);
                  if (key == "max_zoom") return get(v, s.max_zoom);
                  if (key == "min_lat") return get(v, s.min_lat);
                  if (key == "max_lat") return get(v, s.max_lat);
                  if (key == "min_lon") return get(v, s.min_lon);
                  if (key == "max_lon") return get(v, s.max_lon);
                  if (key == "parallelism") return get(v, s.parallelism);
                  if (key == "delay_ms") return get(v, s.delay_ms);
                  return std::nullopt;
                });
  }

  // Keys not matched below reach the final return and are ignored.
  std::optional<Failure> map_config(const toml::table& root, Config& c) const {
    return walk(root,
                {"bind_addr", "cache_dir", "max_cache_size_gb", "tile_ttl_days", "user_agent",
                 "eviction_interval_secs", "layers", "seed"},
                true, [&](std::string_view key, const toml::node& v) -> std::optional<Failure> {
                  if (key == "bind_addr") return get(v, c.bind_addr);
                  if (key == "cache_dir") return get(v, c.cache_dir);
                  if (key == "max_cache_size_gb") return get(v, c.max_cache_size_gb);
                  if (key == "tile_ttl_days") return get(v, c.tile_ttl_days);
                  if (key == "user_agent") return get(v, c.user_agent);
                  if (key == "eviction_interval_secs") {
                    // TOML integers end at 2^63 - 1, so every non-negative one fits.
                    return get(v, c.eviction_interval_secs);
                  }
                  if (key == "metrics_bind_addr") {
                    std::string s;
                    if (auto f = get(v, s)) return f;
                    c.metrics_bind_addr = std::move(s);
                    return std::nullopt;
                  }
                  if (key == "layers") return map_layers(v, c);
                  if (key == "seed") return map_seed(v, c.seed);
                  if (key == "cors_allow_origin") {
                    return get_header_value(v, c.cors_allow_origin);
                  }
                  if (key == "coalesce_misses") return get(v, c.coalesce_misses);
                  if (key == "source_down_secs") {
                    // The value is read into a local first and assigned to the field only after it
                    // has parsed.
                    std::uint64_t secs = 0;
                    if (auto f = get(v, secs)) return f;
                    c.source_down_secs = secs;
                    return std::nullopt;
                  }
                  if (key == "cache_status_header") return get(v, c.cache_status_header);
                  if (key == "conditional_refresh") return get(v, c.conditional_refresh);
                  if (key == "client_validators") return get(v, c.client_validators);
                  if (key == "refresh_in_background") return get(v, c.refresh_in_background);
                  if (key == "background_refresh_limit") {
                    if (auto f = get(v, c.background_refresh_limit)) return f;
                    // The value must lie in 1..kMaxBackgroundRefreshLimit, so 0 is refused even
                    // though it parses as an unsigned integer.
                    if (c.background_refresh_limit == 0 ||
                        c.background_refresh_limit > kMaxBackgroundRefreshLimit) {
                      return value_error(v, fmt::format("an integer from 1 to {}",
                                                        kMaxBackgroundRefreshLimit));
                    }
                    return std::nullopt;
                  }
                  if (key == "public_url") {
                    std::string s;
                    if (auto f = get(v, s)) return f;
                    // The normalised URL is stored; the check below fails when parse_public_url
                    // returned nothing.
                    c.public_url = parse_public_url(s);
                    if (!c.public_url) {
                      return value_error(v, "an http:// or https:// URL without query or fragment");
                    }
                    return std::nullopt;
                  }
                  return std::nullopt;
                });
  }

 private:
  const Describer& d_;
};

}  // namespace

std::optional<std::string> parse_public_url(std::string_view text) {
  // scheme holds the prefix length, 7 or 8, so the authority begins right after it. The prefix is
  // matched without regard to case.
  std::size_t scheme = 0;
  if (starts_with_nocase(text, "http://")) {
    scheme = 7;
  } else if (starts_with_nocase(text, "https://")) {
    scheme = 8;
  } else {
    return std::nullopt;
  }
  const bool bad = std::ranges::any_of(text, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Any space, control character, '?' or '#' anywhere in the text rejects the whole URL.
    return c <= 0x20 || c == 0x7f || ch == '?' || ch == '#';
  });
  if (bad) return std::nullopt;
  while (text.size() > scheme && text.ends_with('/')) text.remove_suffix(1);
  // A host must follow the scheme.
  const std::string_view authority = text.substr(scheme, text.find('/', scheme) - scheme);
  if (authority.empty() || authority.starts_with(':') || authority.starts_with('@')) return std::nullopt;
  return std::string(text);
}

std::string join_path(std::string_view base, std::string_view name) {
  // An absolute name replaces base; otherwise a single slash goes between them. So ("/var/cache",
  // "osm") and ("/var/cache/", "osm") both give /var/cache/osm, and an empty base gives the name
  // alone.
  if (name.starts_with('/')) return std::string(name);
  std::string out(base);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::string Config::layer_cache_dir(std::string_view name) const {
  return join_path(cache_dir, name);
}

// Each layer's database is meta.db inside the layer's directory; a layer name starting with '/'
// puts both outside cache_dir.
std::string Config::layer_db_path(std::string_view name) const {
  return join_path(layer_cache_dir(name), "meta.db");
}

Result<Config> parse_config(std::string_view text) {
  // The Describer is built from the same text the parser sees, so the reported lines and columns
  // match it.
  const Describer describer(text);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    Problem p{std::string(e.description()), e.source().begin};
    return fail(fmt::format("Failed to parse config: {}", describer.describe(p)));
  }
  Config config;
  if (auto f = Mapper(describer).map_config(root, config)) {
    return fail(fmt::format("Failed to parse config: {}",
                            describer.describe(f->problem, f->marker_len)));
  }
  // This is reached only when the layers table is present but empty, since a missing one has
  // already failed as a missing field.
  if (config.layers.empty()) return fail("Config must define at least one [[layers]] entry");
  return config;
}

Result<Config> load_config(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) {
    return fail(fmt::format("Failed to read config {}: {}", quote_path(path), text.error().message));
  }
  // UTF-8 is checked before parsing, so the message names the file rather than a place in it.
  if (!is_valid_utf8(*text)) {
    return fail(fmt::format("Failed to read config {}: stream did not contain valid UTF-8",
                            quote_path(path)));
  }
  return parse_config(*text);
}

std::uint64_t byte_limit_from_gb(double gb) {
  const double bytes = gb * 1024.0 * 1024.0 * 1024.0;
  // 1.5 gives 1610612736 bytes. Zero, negative values and NaN give 0, since any comparison with
  // NaN is false.
  if (!(bytes > 0.0)) return 0;  // also NaN
  // 2^64 is exact in a double; every double below it fits the integer.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace gravlin
