// Pieces every command of gravlin-cache shares: the layers a command works
// on, output, number and time formatting, and the interrupt flag of the
// commands that run without an event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "geo/tile_key.hpp"

namespace gravlin::cachetool {

// The log target of the tool's own events.
inline constexpr std::string_view kLogTarget = "gravlin::cache_tool";

class LayerDir;

// One configured layer's cache as the tool reaches it: its name and
// configuration, its paths, and its directory held open. Not the server's
// Layer (server/layer.hpp), which the commands that store tiles build on top
// of it (tool/tile_run.hpp). Points into the Config, which outlives it.
struct CacheLayer {
  std::string name;
  const LayerConfig* config = nullptr;
  std::string dir;      // Config::layer_cache_dir
  std::string db_path;  // Config::layer_db_path
  // The directory, held open once the tool runs as the cache's owner
  // (CacheRoot::open_layers): every file of the layer is reached through it.
  std::shared_ptr<LayerDir> files;
};

// The layers named in `names`, or every layer when `names` is empty; sorted
// by name, each once. An unknown name is an error that lists the known ones.
Result<std::vector<CacheLayer>> select_layers(const Config& config, const std::vector<std::string>& names);

// What is wrong with a layer's URL templates for the tool, which stores
// each tile it fetches under the coordinates it asked for: each of "{z}",
// "{x}" and "{y}" must stand exactly once in upstream_url and in
// fallback_upstream_url. One text per faulty template, naming the key, the
// template and each placeholder it lacks or repeats; empty when both are
// right. (The server takes any template as it is.)
std::vector<std::string> template_faults(const LayerConfig& layer);

// The faults of template_faults as one error that names the layer, for the
// commands that refuse such a layer; success when there are none.
Result<void> check_templates(const CacheLayer& layer);

// `e` with "layer '<name>': " before its message.
Error in_layer(const CacheLayer& layer, Error e);

// A tile as the tool names it: "z/x/y".
std::string tile_name(TileKey key);

// What to do about a layer whose database is damaged or missing, as check
// and stats say it: two lines, each indented by two spaces.
std::string rebuild_hint(std::string_view layer);

// The time-to-live of a tile in seconds (tile_ttl_days * 86400).
std::int64_t ttl_secs(const Config& config);

// Writes to standard output / standard error; a failed write is ignored.
void print(std::string_view text);
void print_err(std::string_view text);

// Prints error.report() to standard error and returns `status`. Remembers
// what it printed, for error_reported().
int report_error(const Error& error, int status);
// Whether report_error() printed a message that contains `text`.
bool error_reported(std::string_view text);

// 0 B, 512 B, 15.0 KiB, 1.5 MiB, 2.25 GiB ...: binary units, one decimal
// (two from GiB up).
std::string format_bytes(std::int64_t bytes);
// A byte limit as format_bytes says it (one beyond what int64 holds, as
// that).
std::string format_limit(std::uint64_t bytes);

// Seconds since the epoch as "2026-01-15 10:30:00 UTC".
std::string format_time(std::int64_t secs);

// Seconds as "45s", "12m 05s", "3h 02m".
std::string format_duration(double secs);

// SIGINT and SIGTERM set a flag instead of ending the process, for the life
// of the object. Not for the seed, which waits for signals on its event loop.
class InterruptFlag {
 public:
  InterruptFlag();
  InterruptFlag(const InterruptFlag&) = delete;
  InterruptFlag& operator=(const InterruptFlag&) = delete;
  ~InterruptFlag();

  // True once either signal arrived.
  bool raised() const;
};

// Exit statuses of gravlin-cache.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

}  // namespace gravlin::cachetool
