/*
 * Runs the export and import commands, each on exactly one layer, and maps their outcomes to exit
 * statuses. Export checks the target path, then runs export_layer with an interrupt flag. Import
 * checks the file, creates the layer's directories, opens the layer for storing, plans, and
 * refuses to go over the size limit unless forced; then it runs an ImportRun on a RunLoop whose
 * signal polling also stops the scans of the file.
 */
#include "tool/offline.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>

#include "store/cache.hpp"
#include "tool/layer_dir.hpp"
#include "tool/mbtiles_import.hpp"
#include "tool/tile_run.hpp"
#include "util/clock.hpp"

namespace gravlin::cachetool {
namespace {

// Both commands move one layer; with several configured, the layer must be
// named.
const CacheLayer* single_layer(const Config& config, const std::vector<CacheLayer>& layers, std::string_view command) {
  // A lone layer is used without being named. With several layers, or none, the configured names
  // are listed in sorted order, and nullptr tells the caller to exit with usage.
  if (layers.size() == 1) return &layers.front();
  std::vector<std::string> names;
  for (const auto& [name, layer] : config.layers) names.push_back(name);
  std::ranges::sort(names);
  (void)report_error(Error{fmt::format("{} works on one layer: name it with --layer (configured: {})", command,
                                 fmt::join(names, ", ")),
                     {}},
               kExitUsage);
  return nullptr;
}

}  // namespace

int export_command(const Config& config, const std::vector<CacheLayer>& layers, const ExportOptions& options) {
  const CacheLayer* layer = single_layer(config, layers, "export");
  if (layer == nullptr) return kExitUsage;
  // The path is refused before anything is read, so a bad target exits with kExitUsage.
  if (auto ok = check_export_path(options.path, options.force, options.keep_out); !ok) {
    return report_error(ok.error(), kExitUsage);
  }
  InterruptFlag interrupt;
  auto r = export_layer(*layer, options, ttl_secs(config), now_secs(), [&] { return interrupt.raised(); },
                        progress_sink(layer->name));
  if (!r) return report_error(r.error(), kExitFailed);
  print(format_export_summary(*r));
  // An interrupted export still prints its summary, then exits with kExitInterrupted.
  return r->interrupted ? kExitInterrupted : kExitOk;
}

int import_command(const Config& config, const std::vector<CacheLayer>& layers, const ImportOptions& options) {
  const CacheLayer* layer = single_layer(config, layers, "import");
  if (layer == nullptr) return kExitUsage;
  if (auto ok = check_templates(*layer); !ok) return report_error(ok.error(), kExitUsage);
  // Signals are caught from here on and acted upon once the event loop
  // runs, as in the seed; the scans of the file look at them between steps.
  RunLoop loop;
  const ScanWatch watch{progress_sink(layer->name), [&] { return loop.poll(); }};

  auto checked = check_import_file(options.path, watch);
  // The interrupt is tested before the result, so a scan stopped by a signal exits as interrupted,
  // not as a usage error.
  if (loop.interrupted()) return kExitInterrupted;
  if (!checked) return report_error(checked.error(), kExitUsage);
  // `reader` and `file` refer into `checked`, which must outlive the plan and the run that use the
  // reader.
  auto& [reader, file] = *checked;

  if (auto made = layer->files->make(); !made) return report_error(made.error(), kExitFailed);
  auto opened = open_for_storing(config, *layer);
  if (!opened) return report_error(opened.error(), kExitFailed);
  TileStore& store = *opened->layer->store;
  const std::uint64_t limit = byte_limit_from_gb(config.max_cache_size_gb);
  auto plan = plan_import(opened->plan_db, store, layer->name, reader, std::move(file), limit, options.force,
                          now_secs(), watch);
  if (loop.interrupted()) return kExitInterrupted;
  if (!plan) return report_error(plan.error(), kExitFailed);
  print(format_import_plan(*plan));
  // --force both stores fresh tiles again and overrides this limit.
  if (plan->exceeds_limit() && !options.force) {
    return report_error(Error{fmt::format("layer '{}': {} recorded plus {} to store exceeds max_cache_size_gb ({}), so "
                                          "eviction would delete imported tiles again. Raise max_cache_size_gb, or "
                                          "pass --force.",
                                          layer->name, format_bytes(plan->recorded.bytes),
                                          format_bytes(plan->store_bytes), format_limit(limit)),
                              {}},
                        kExitFailed);
  }
  if (loop.poll()) return kExitInterrupted;  // a signal that came during planning

  ImportRun run(loop.io(), store, opened->plan_db, reader, *plan, progress_sink(layer->name));
  // When the run fails, the callback fills in the layer and makes `failed` at least 1, so the exit
  // status is kExitFailed.
  const ImportResult r = loop.finish(run, "import", [&](ImportResult& failed) {
    failed.layer = layer->name;
    failed.failed = std::max<std::int64_t>(failed.failed, 1);
  });
  print(format_import_summary(r));
  // An interrupt seen by either the run or the loop exits with kExitInterrupted, even when some
  // stores failed.
  if (r.interrupted || loop.interrupted()) return kExitInterrupted;
  return r.failed > 0 ? kExitFailed : kExitOk;
}

}  // namespace gravlin::cachetool
