// A strict reader of the Prometheus text exposition format (0.0.4), for tests
// of the metrics page: it checks the rules a scraper relies on and gives the
// samples' values by name and labels.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace gravlin::test {

using Labels = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

struct Exposition {
  // The first rule the text breaks, with its line; empty when it is valid.
  std::string error;
  std::map<std::string, std::string> types;  // family name -> type
  std::vector<Sample> samples;

  // The value of the sample with exactly these labels.
  std::optional<double> value(std::string_view name, const Labels& labels = {}) const {
    for (const auto& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
  // How many samples are named `name`.
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& s : samples) n += s.name == name ? 1 : 0;
    return n;
  }
};

namespace exposition_detail {

inline bool parse_value(std::string_view text, double& out) {
  if (text == "+Inf" || text == "-Inf" || text == "NaN") {
    out = text == "NaN" ? NAN : text == "+Inf" ? INFINITY : -INFINITY;
    return true;
  }
  const std::string s(text);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size() && s.find_first_of("xXpP") == std::string::npos;
}

// `{a="x",b="y"}` from `at` (just past the name); false on a syntax error.
inline bool parse_labels(std::string_view line, std::size_t& at, Labels& out) {
  static const std::regex name_re("[a-zA-Z_][a-zA-Z0-9_]*");
  ++at;  // '{'
  while (at < line.size() && line[at] != '}') {
    const std::size_t eq = line.find('=', at);
    if (eq == std::string_view::npos) return false;
    const std::string name(line.substr(at, eq - at));
    if (!std::regex_match(name, name_re) || out.contains(name)) return false;
    if (eq + 1 >= line.size() || line[eq + 1] != '"') return false;
    std::string value;
    std::size_t i = eq + 2;
    for (;; ++i) {
      if (i >= line.size()) return false;
      if (line[i] == '"') break;
      if (line[i] == '\\') {
        if (++i >= line.size()) return false;
        if (line[i] == 'n') {
          value += '\n';
        } else if (line[i] == '\\' || line[i] == '"') {
          value += line[i];
        } else {
          return false;
        }
        continue;
      }
      value += line[i];
    }
    out.emplace(name, std::move(value));
    at = i + 1;
    if (at < line.size() && line[at] == ',') ++at;
  }
  if (at >= line.size()) return false;
  ++at;  // '}'
  return true;
}

// The family a sample name belongs to, given the family's type.
inline bool belongs(const std::string& sample, const std::string& family, const std::string& type) {
  if (sample == family) return type != "histogram";
  if (type != "histogram") return false;
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    if (sample == family + suffix) return true;
  }
  return false;
}

}  // namespace exposition_detail

// Reads `text` and checks it: every line ends with a line feed; each family
// has one HELP and one TYPE line before its samples, and its samples follow
// one another; names and labels are well formed; values are numbers; no
// sample repeats; counters end in _total; a histogram's buckets per label
// set rise with `le`, end at "+Inf" and equal its _count.
inline Exposition parse_exposition(std::string_view text) {
  using namespace exposition_detail;
  static const std::regex metric_re("[a-zA-Z_:][a-zA-Z0-9_:]*");
  Exposition out;
  auto fail = [&](std::string why, std::string_view line) {
    if (out.error.empty()) out.error = why + ": " + std::string(line);
  };
  if (!text.empty() && !text.ends_with('\n'))
    fail("no final line feed", text.substr(text.rfind('\n') + 1));

  std::string family;  // the family whose samples may come now
  std::set<std::string> helped, closed;
  std::set<std::pair<std::string, Labels>> seen;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const std::string_view rest = line.substr(7);
      const std::string name(rest.substr(0, rest.find(' ')));
      if (!std::regex_match(name, metric_re)) fail("bad family name", line);
      if (closed.contains(name)) fail("family comes back", line);
      if (name != family && !family.empty()) closed.insert(family);
      family = name;
      if (line.starts_with("# HELP ")) {
        if (!helped.insert(name).second) fail("second HELP", line);
        if (rest.find(' ') == std::string_view::npos) fail("HELP without text", line);
      } else {
        const std::string type(rest.substr(rest.find(' ') + 1));
        if (out.types.contains(name)) fail("second TYPE", line);
        if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
            type != "untyped") {
          fail("unknown type", line);
        }
        if (type == "counter" && !name.ends_with("_total")) fail("counter without _total", line);
        out.types[name] = type;
      }
      continue;
    }
    if (line.starts_with("#")) continue;
    if (line.empty()) {
      fail("empty line", line);
      continue;
    }
    Sample s;
    std::size_t at = 0;
    while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
    s.name = std::string(line.substr(0, at));
    if (!std::regex_match(s.name, metric_re)) fail("bad sample name", line);
    if (at < line.size() && line[at] == '{' && !parse_labels(line, at, s.labels)) {
      fail("bad labels", line);
      continue;
    }
    if (at >= line.size() || line[at] != ' ' || !parse_value(line.substr(at + 1), s.value)) {
      fail("bad value", line);
      continue;
    }
    if (!out.types.contains(family) || !helped.contains(family))
      fail("sample before HELP and TYPE", line);
    if (!belongs(s.name, family, out.types[family])) fail("sample outside its family", line);
    if (!seen.emplace(s.name, s.labels).second) fail("repeated sample", line);
    out.samples.push_back(std::move(s));
  }

  // Histograms: per label set without `le`, cumulative buckets ending at +Inf.
  for (const auto& [name, type] : out.types) {
    if (type != "histogram") continue;
    std::map<Labels, std::vector<std::pair<double, double>>> buckets;  // le, count
    for (const auto& s : out.samples) {
      if (s.name != name + "_bucket") continue;
      Labels rest = s.labels;
      const auto le = rest.find("le");
      double bound = 0;
      if (le == rest.end() || !parse_value(le->second, bound)) {
        fail("bucket without le", s.name);
        continue;
      }
      rest.erase(le);
      buckets[rest].emplace_back(bound, s.value);
    }
    for (const auto& [labels, list] : buckets) {
      for (std::size_t i = 1; i < list.size(); ++i) {
        if (!(list[i].first > list[i - 1].first)) fail("buckets out of order", name);
        if (list[i].second < list[i - 1].second) fail("buckets not cumulative", name);
      }
      if (list.empty() || !std::isinf(list.back().first)) fail("no +Inf bucket", name);
      const auto count = out.value(name + "_count", labels);
      if (!count || list.empty() || *count != list.back().second) fail("_count is not +Inf", name);
      if (!out.value(name + "_sum", labels)) fail("no _sum", name);
    }
  }
  return out;
}

// Runs `promtool check metrics` (Debian's prometheus package) on `page`:
// its exit status and output, or nothing when promtool is not installed.
inline std::optional<ProcessResult> promtool_check(std::string_view page) {
  const char* const kPromtool = "/usr/bin/promtool";
  if (::access(kPromtool, X_OK) != 0) return std::nullopt;
  TempDir dir;
  const auto file = dir.write("page.txt", page);
  return run_process("/bin/sh", {.args = {"-c", std::string(kPromtool) + " check metrics < '" +
                                                    file.string() + "'"}});
}

}  // namespace gravlin::test
