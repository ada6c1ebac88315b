#include "tool/offline.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>

#include "store/cache.hpp"
#include "tool/layer_dir.hpp"
#include "tool/mbtiles_import.hpp"
#include "store/eviction.hpp"
#include "log.hpp"
#include "util/clock.hpp"

namespace gravlin::cachetool {
namespace {

namespace asio = boost::asio;

// Both commands move one layer; with several configured, the layer must be
// named.
const Layer* single_layer(const Config& config, const std::vector<Layer>& layers, std::string_view command) {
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

int export_command(const Config& config, const std::vector<Layer>& layers, const ExportOptions& options) {
  const Layer* layer = single_layer(config, layers, "export");
  if (layer == nullptr) return kExitUsage;
  if (auto ok = check_export_path(options.path, options.force, options.keep_out); !ok) {
    return report_error(ok.error(), kExitUsage);
  }
  InterruptFlag interrupt;
  auto r = export_layer(*layer, options, ttl_secs(config), now_secs(), [&] { return interrupt.raised(); },
                        progress_sink(layer->name));
  if (!r) return report_error(r.error(), kExitFailed);
  print(format_export_summary(*r));
  return r->interrupted ? kExitInterrupted : kExitOk;
}

int import_command(const Config& config, const std::vector<Layer>& layers, const ImportOptions& options) {
  const Layer* layer = single_layer(config, layers, "import");
  if (layer == nullptr) return kExitUsage;
  if (auto ok = check_templates(*layer); !ok) return report_error(ok.error(), kExitUsage);
  // Signals are caught from here on and acted upon once the event loop
  // runs, as in the seed; the scans of the file look at them between steps.
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  bool interrupted = false;
  ImportRun* current = nullptr;
  std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& ec,
                                                                               int) {
    if (ec) return;
    interrupted = true;
    if (current != nullptr) current->stop();
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);
  const ScanWatch watch{progress_sink(layer->name), [&] {
                          io.poll();
                          return interrupted;
                        }};

  auto checked = check_import_file(options.path, watch);
  if (interrupted) return kExitInterrupted;
  if (!checked) return report_error(checked.error(), kExitUsage);
  auto& [reader, file] = *checked;

  if (auto made = layer->files->make(); !made) return report_error(made.error(), kExitFailed);
  auto db_name = layer->files->database("meta.db");
  if (!db_name) return report_error(db_name.error(), kExitFailed);
  auto store_db = db::open_db(*db_name);
  if (!store_db) return report_error(store_db.error(), kExitFailed);
  auto plan_db = db::open_db(*db_name);
  if (!plan_db) return report_error(plan_db.error(), kExitFailed);
  TileStore state(std::move(*store_db), layer->dir, ttl_secs(config), layer->files->tile_files());
  const std::uint64_t limit = byte_limit_from_gb(config.max_cache_size_gb);
  auto plan = plan_import(*plan_db, state, layer->name, reader, std::move(file), limit, options.force, now_secs(),
                          watch);
  if (interrupted) return kExitInterrupted;
  if (!plan) return report_error(plan.error(), kExitFailed);
  print(format_import_plan(*plan));
  if (plan->exceeds_limit() && !options.force) {
    return report_error(Error{fmt::format("layer '{}': {} recorded plus {} to store exceeds max_cache_size_gb ({}), so "
                                    "eviction would delete imported tiles again. Raise max_cache_size_gb, or "
                                    "pass --force.",
                                    layer->name, format_bytes(plan->recorded.bytes), format_bytes(plan->store_bytes),
                                    format_bytes(static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)))),
                        {}},
                  kExitFailed);
  }
  io.poll();  // a signal that came during planning
  if (interrupted) return kExitInterrupted;

  ImportRun run(io, state, *plan_db, reader, *plan, progress_sink(layer->name));
  current = &run;
  std::optional<ImportResult> result;
  asio::co_spawn(io, run.run(), [&](std::exception_ptr e, ImportResult r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::error(kLogTarget, fmt::format("import failed: {}", ex.what()));
      }
      r.layer = layer->name;
      r.failed = std::max<std::int64_t>(r.failed, 1);
    }
    result = std::move(r);
  });
  while (!result) io.run_one();
  current = nullptr;
  print(format_import_summary(*result));
  if (result->interrupted || interrupted) return kExitInterrupted;
  return result->failed > 0 ? kExitFailed : kExitOk;
}

}  // namespace gravlin::cachetool
