#include "tool/common.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <optional>

#include "util/fd.hpp"

namespace gravlin::cachetool {
namespace {

volatile std::sig_atomic_t interrupt_raised = 0;
struct sigaction previous_int, previous_term;

extern "C" void on_interrupt(int) { interrupt_raised = 1; }

}  // namespace

Result<std::vector<CacheLayer>> select_layers(const Config& config,
                                         const std::vector<std::string>& names) {
  std::vector<std::string> known;
  for (const auto& [name, layer] : config.layers) known.push_back(name);
  std::ranges::sort(known);
  std::vector<std::string> wanted = names.empty() ? known : names;
  std::ranges::sort(wanted);
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<CacheLayer> out;
  for (const std::string& name : wanted) {
    const auto it = config.layers.find(name);
    if (it == config.layers.end()) {
      return fail(fmt::format("unknown layer '{}' (configured: {})", name, fmt::join(known, ", ")));
    }
    out.push_back({name, &it->second, config.layer_cache_dir(name), config.layer_db_path(name)});
  }
  return out;
}

namespace {

// Non-overlapping occurrences of `what` in `text`.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// `key "template": {x} 2 times, {y} missing`, or nothing when it is right.
std::optional<std::string> template_fault(std::string_view key, std::string_view url) {
  std::vector<std::string> wrong;
  for (std::string_view placeholder : {"{z}", "{x}", "{y}"}) {
    const std::size_t n = count_of(url, placeholder);
    if (n == 0) wrong.push_back(fmt::format("{} missing", placeholder));
    if (n > 1) wrong.push_back(fmt::format("{} {} times", placeholder, n));
  }
  if (wrong.empty()) return std::nullopt;
  return fmt::format("{} \"{}\": {}", key, url, fmt::join(wrong, ", "));
}

}  // namespace

std::vector<std::string> template_faults(const LayerConfig& layer) {
  std::vector<std::string> faults;
  if (auto f = template_fault("upstream_url", layer.upstream_url)) faults.push_back(std::move(*f));
  if (layer.fallback_upstream_url) {
    if (auto f = template_fault("fallback_upstream_url", *layer.fallback_upstream_url)) {
      faults.push_back(std::move(*f));
    }
  }
  return faults;
}

Result<void> check_templates(const CacheLayer& layer) {
  const auto faults = template_faults(*layer.config);
  if (faults.empty()) return {};
  return fail(fmt::format("layer '{}': {}; each of {{z}}, {{x}} and {{y}} must stand exactly once in a "
                          "template, or tiles would be stored under coordinates they do not show",
                          layer.name, fmt::join(faults, "; ")));
}

Error in_layer(const CacheLayer& layer, Error e) {
  e.message = fmt::format("layer '{}': {}", layer.name, e.message);
  return e;
}

std::string tile_name(TileKey k) { return fmt::format("{}/{}/{}", unsigned{k.z}, k.x, k.y); }

std::string rebuild_hint(std::string_view layer) {
  return fmt::format("  The database needs rebuilding from the tile files: stop the server, then run\n"
                     "    gravlin-cache rebuild --layer {}\n",
                     layer);
}

std::int64_t ttl_secs(const Config& config) {
  return std::int64_t{config.tile_ttl_days} * 86400;
}

void print(std::string_view text) { (void)write_all(1, text); }
void print_err(std::string_view text) { (void)write_all(2, text); }

namespace {
std::vector<std::string> reported;  // the tool reports from one thread
}  // namespace

int report_error(const Error& error, int status) {
  print_err(error.report());
  reported.push_back(error.message);
  return status;
}

bool error_reported(std::string_view text) {
  return std::ranges::any_of(reported, [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

std::string format_bytes(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes);
  int unit = -1;
  while (v >= 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  return unit >= 2 ? fmt::format("{:.2f} {}", v, kUnits[unit]) : fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string format_limit(std::uint64_t bytes) {
  return format_bytes(static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX)));
}

std::string format_time(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return fmt::format("{} (seconds)", secs);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string format_duration(double secs) {
  if (!(secs >= 0) || secs > 1e9) return "?";
  const auto s = static_cast<std::int64_t>(secs + 0.5);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  return fmt::format("{}h {:02}m", s / 3600, s % 3600 / 60);
}

InterruptFlag::InterruptFlag() {
  interrupt_raised = 0;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &previous_int);
  ::sigaction(SIGTERM, &sa, &previous_term);
}

InterruptFlag::~InterruptFlag() {
  ::sigaction(SIGINT, &previous_int, nullptr);
  ::sigaction(SIGTERM, &previous_term, nullptr);
}

bool InterruptFlag::raised() const { return interrupt_raised != 0; }

}  // namespace gravlin::cachetool
