#include "tool/tool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/cache.hpp"
#include "tool/check.hpp"
#include "tool/common.hpp"
#include "tool/layer_dir.hpp"
#include "tool/offline.hpp"
#include "tool/owner.hpp"
#include "tool/purge.hpp"
#include "tool/rebuild.hpp"
#include "tool/seed.hpp"
#include "tool/sqlite_dir.hpp"
#include "tool/stats.hpp"
#include "config.hpp"
#include "store/eviction.hpp"
#include "upstream/http_client.hpp"
#include "geo/map_area.hpp"
#include "log.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "version.hpp"

namespace gravlin::cachetool {
namespace {

namespace asio = boost::asio;

struct Args {
  std::string config = "config.toml";
  std::vector<std::string> layers;
  // seed
  bool dry_run = false;
  bool force = false;
  std::optional<std::string> through;  // seed through this server
  // stats
  bool json = false;
  // purge
  std::optional<std::int64_t> min_zoom;
  std::optional<std::int64_t> max_zoom;
  std::optional<std::string> bbox;
  std::optional<std::int64_t> older_than;
  // check
  bool repair = false;
  // export, import; --area also for seed and purge
  std::string mbtiles;
  std::optional<std::string> area;
};

// How an outline says how far reading it, and working out its tiles for a
// plan, got: on a terminal a line redrawn four times a second and cleared
// when a step ends (the plan that follows says what came of it), otherwise
// a log line every 10 s of the whole plan.
AreaProgress outline_progress() {
  if (::isatty(2) == 1) {
    return {std::chrono::milliseconds(250), [](const std::string& line, bool final) {
              print_err(final ? std::string("\r\x1b[K") : fmt::format("\r{}\x1b[K\r", line));
            }};
  }
  return {std::chrono::seconds(10), [](const std::string& line, bool final) {
            if (!final) log::info(kLogTarget, fmt::format("progress: {}", line));
          }};
}

// --- seed --------------------------------------------------------------------

// One layer opened for seeding: the server's store on one connection, the
// plan's reads on another. Seeding through a server: no store, and the
// server's tile route as the one source.
struct SeedLayer {
  Layer layer;
  std::unique_ptr<TileStore> state;
  SeedPlan plan;
  std::optional<LayerConfig> through;

  const LayerConfig& sources() const { return through ? *through : *layer.config; }
};

int seed_command(const Config& config, const std::vector<Layer>& layers, const Args& args,
                 std::shared_ptr<const MapArea> outline) {
  SeedConfig seed = config.seed;
  if (outline) {
    // The outline's bounds stand in for the [seed] box.
    seed.min_lon = outline->bounds().min_lon, seed.max_lon = outline->bounds().max_lon;
    seed.min_lat = outline->bounds().min_lat, seed.max_lat = outline->bounds().max_lat;
  }
  auto area = seed_area(seed);
  if (!area) return report_error(area.error(), kExitFailed);
  area->outline = std::move(outline);
  for (const Layer& layer : layers) {
    if (auto ok = check_templates(layer); !ok) return report_error(ok.error(), kExitUsage);
    if (auto ok = check_seed_sources(layer); !ok) return report_error(ok.error(), kExitFailed);
  }

  // Signals are caught from here on; they are acted upon once the event
  // loop runs, between the plan and the first request at the latest.
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  bool interrupted = false;
  SeedRun* current = nullptr;
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        interrupted = true;
        if (current != nullptr) current->stop();
        signals.async_wait(on_signal);
      };
  signals.async_wait(on_signal);
  // A link met by a store ends the run as a signal does (the command then
  // refuses); called from the store's thread.
  std::shared_ptr<LinksMet> links = args.through ? nullptr : layers.front().files->links();
  if (links) {
    links->on_first([&] {
      asio::post(io, [&] {
        if (current != nullptr) current->stop();
      });
    });
  }
  struct ForgetCallback {
    const std::shared_ptr<LinksMet>& links;
    ~ForgetCallback() {
      if (links) links->on_first({});
    }
  } forget{links};

  const std::int64_t now = now_secs();
  const std::uint64_t limit = byte_limit_from_gb(config.max_cache_size_gb);
  std::vector<SeedLayer> seeds;
  std::vector<std::string> refusals;
  for (const Layer& layer : layers) {
    if (args.through) {
      auto url = through_template(*args.through, layer.name);
      if (!url) return report_error(url.error(), kExitUsage);
      SeedPlan plan = plan_through(layer.name, *area, *args.through);
      print(format_plan(plan, *layer.config));
      seeds.push_back({layer, nullptr, std::move(plan), LayerConfig{*url, std::nullopt}});
      continue;
    }
    if (auto made = layer.files->make(); !made) return report_error(made.error(), kExitFailed);
    // A link standing for one of the area's zoom directories is refused
    // before any request (one deeper down, when a store meets it).
    for (unsigned z = area->min_zoom; z <= area->max_zoom; ++z) {
      if (auto zoom = layer.files->open(std::to_string(z), O_PATH | O_DIRECTORY); !zoom && layer.files->links()->first()) {
        return report_error(zoom.error(), kExitUsage);
      }
    }
    auto db_name = layer.files->database("meta.db");
    if (!db_name) return report_error(db_name.error(), kExitFailed);
    auto store_db = db::open_db(*db_name);
    if (!store_db) return report_error(store_db.error(), kExitFailed);
    auto plan_db = db::open_db(*db_name);
    if (!plan_db) return report_error(plan_db.error(), kExitFailed);
    auto state = std::make_unique<TileStore>(std::move(*store_db), layer.dir, ttl_secs(config),
                                              layer.files->tile_files());
    auto plan = plan_seed(*plan_db, *state, layer.name, *area, limit, now);
    if (!plan) return report_error(plan.error(), kExitFailed);
    print(format_plan(*plan, *layer.config));
    if (plan->exceeds_limit()) {
      refusals.push_back(fmt::format(
          "layer '{}': {} recorded plus an estimated {} to fetch exceeds max_cache_size_gb ({}), so "
          "eviction would delete seeded tiles again. Shrink the area or the zoom range, raise "
          "max_cache_size_gb, or pass --force.",
          layer.name, format_bytes(plan->recorded.bytes), format_bytes(plan->estimate_bytes),
          format_bytes(static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)))));
    }
    seeds.push_back({layer, std::move(state), std::move(*plan), std::nullopt});
  }
  if (args.dry_run) {
    // The status the seed itself would end with before its first request.
    for (const std::string& r : refusals) print(fmt::format("note: without --force the seed refuses: {}\n", r));
    return refusals.empty() || args.force ? kExitOk : kExitFailed;
  }
  if (!refusals.empty() && !args.force) {
    for (const std::string& r : refusals) print_err(Error{r, {}}.report());
    return kExitFailed;
  }

  auto client = HttpClient::create(io.get_executor());
  if (!client) return report_error(client.error(), kExitFailed);
  bool any_failed = false;
  for (SeedLayer& seed : seeds) {
    io.poll();  // a signal that came during planning
    if (interrupted) break;
    SeedRun run(io, seed.sources(), seed.state.get(), seed.plan, *client, config.user_agent, Backoff{},
                progress_sink(seed.layer.name));
    current = &run;
    std::optional<SeedResult> result;
    asio::co_spawn(io, run.run(), [&](std::exception_ptr e, SeedResult r) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::error(kLogTarget, fmt::format("seed failed: {}", ex.what()));
        }
        r.layer = seed.layer.name;
        r.counts.failed = std::max<std::uint64_t>(r.counts.failed, 1);
      }
      result = std::move(r);
    });
    while (!result) io.run_one();
    current = nullptr;
    print(format_summary(*result));
    if (result->counts.failed > 0) any_failed = true;
  }
  if (interrupted) return kExitInterrupted;
  return any_failed ? kExitFailed : kExitOk;
}

// --- stats, purge, check, rebuild --------------------------------------------

int stats_command(const Config& config, const std::vector<Layer>& layers, const Args& args) {
  std::vector<LayerStats> all;
  const std::int64_t now = now_secs();
  for (const Layer& layer : layers) {
    auto s = collect_stats(config, layer, now);
    if (!s) return report_error(s.error(), kExitFailed);
    all.push_back(std::move(*s));
  }
  print(args.json ? format_stats_json(all) : format_stats_text(all));
  return kExitOk;
}

int purge_command(const std::vector<Layer>& layers, const PurgeOptions& options) {
  if (!options.has_filter()) {
    print_err("purge: no filter given (--min-zoom, --max-zoom, --bbox, --older-than): nothing deleted\n");
    return kExitUsage;
  }
  InterruptFlag interrupt;
  const std::int64_t now = now_secs();
  for (const Layer& layer : layers) {
    auto r = purge_layer(layer, options, now, interrupt);
    if (!r) return report_error(r.error(), kExitFailed);
    if (options.dry_run) {
      print(fmt::format("Layer '{}': would delete {} tiles ({} recorded)\n", layer.name, r->tiles,
                        format_bytes(r->bytes)));
      continue;
    }
    print(fmt::format("Layer '{}': deleted {} tiles ({} recorded)\n", layer.name, r->tiles, format_bytes(r->bytes)));
    if (r->files_kept > 0) {
      print(fmt::format("  {} files could not be removed (their rows are gone; `check --repair` retries)\n",
                        r->files_kept));
    }
    if (r->interrupted) {
      print("  interrupted: the tiles deleted so far stay deleted\n");
      return kExitInterrupted;
    }
  }
  return kExitOk;
}

int check_command(const std::vector<Layer>& layers, const Args& args) {
  InterruptFlag interrupt;
  bool bad = false;
  for (const Layer& layer : layers) {
    auto r = check_layer(layer, args.repair, now_secs(), interrupt);
    if (!r) return report_error(r.error(), kExitFailed);
    print(format_check_report(*r, args.repair));
    if (r->interrupted) return kExitInterrupted;
    if ((args.repair ? r->unrepaired() : r->problems()) > 0) bad = true;
  }
  return bad ? kExitFailed : kExitOk;
}

int rebuild_command(const std::vector<Layer>& layers) {
  InterruptFlag interrupt;
  for (const Layer& layer : layers) {
    auto r = rebuild_layer(layer, now_secs(), interrupt);
    if (!r) return report_error(r.error(), kExitFailed);
    print(format_rebuild_result(*r));
    if (r->interrupted) return kExitInterrupted;
  }
  return kExitOk;
}

// A link met inside the cache ends the command with exit status 2 and its
// refusal, whatever the command made of the failure it caused.
int refuse_links(int status, const OwnerRun& owner) {
  if (!owner.root) return status;
  const auto link = owner.root->links()->first();
  if (!link) return status;
  const std::string refusal = link_refusal(*link);
  if (!error_reported(refusal)) (void)report_error(Error{refusal, {}}, kExitUsage);
  return kExitUsage;
}

// --- Command line ------------------------------------------------------------

void add_layer_option(CLI::App* sub, Args& args) {
  sub->add_option("--layer", args.layers, "Work on this layer only (repeatable; default: every layer)")
      ->type_name("NAME");
}

}  // namespace

int run_cache_tool(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  log::Options log_options = log::options_from_env();
  log_options.fd = 2;
  log_options.color = log_options.color && ::isatty(2) == 1;
  log::install(log_options);

  const std::string name =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string("gravlin-cache");
  Args args;
  PurgeOptions purge;
  CLI::App app("Seed, inspect, purge, check and rebuild a gravlin tile cache; export and import it as MBTiles", name);
  app.add_option("-c,--config", args.config, "Configuration file, as for the server")
      ->type_name("FILE")
      ->capture_default_str();
  app.set_version_flag("--version", version_line(name));
  app.require_subcommand(1);

  CLI::App* seed = app.add_subcommand("seed", "Fetch every tile of the [seed] area that is not fresh");
  add_layer_option(seed, args);
  seed->add_flag("--dry-run", args.dry_run, "Print the plan and stop");
  seed->add_flag("--force", args.force, "Seed even when the estimate exceeds max_cache_size_gb");
  seed->add_option("--area", args.area, "Only the tiles within this GeoJSON outline, instead of the [seed] box")
      ->type_name("FILE.geojson");
  seed->add_option("--through", args.through,
                   "Ask each tile of the gravlin server (or balancer) at this URL, which stores it, instead "
                   "of fetching it into the local cache")
      ->type_name("URL")
      ->check([](const std::string& url) {
        auto ok = through_template(url, "");
        return ok ? std::string() : ok.error().message;
      });

  CLI::App* stats = app.add_subcommand("stats", "Show what each layer's cache holds (read-only)");
  add_layer_option(stats, args);
  stats->add_flag("--json", args.json, "Print one JSON document");

  CLI::App* purge_cmd = app.add_subcommand("purge", "Delete the tiles that match every filter given");
  add_layer_option(purge_cmd, args);
  purge_cmd->add_option("--min-zoom", args.min_zoom, "Tiles at this zoom or above")
      ->type_name("N")
      ->check(CLI::Range(0, 255));
  purge_cmd->add_option("--max-zoom", args.max_zoom, "Tiles at this zoom or below")
      ->type_name("N")
      ->check(CLI::Range(0, 255));
  purge_cmd->add_option("--bbox", args.bbox, "Tiles that intersect this box (degrees)")
      ->type_name("MIN_LON,MIN_LAT,MAX_LON,MAX_LAT");
  purge_cmd->add_option("--older-than", args.older_than, "Tiles fetched more than DAYS days ago")
      ->type_name("DAYS")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{1} << 40));
  purge_cmd->add_flag("--dry-run", purge.dry_run, "Count the matching tiles and their bytes only");
  purge_cmd->add_option("--area", args.area, "Tiles within this GeoJSON outline (zoom 0 to 19)")
      ->type_name("FILE.geojson")
      ->excludes("--bbox");

  CLI::App* check = app.add_subcommand("check", "Compare rows with files and check the database");
  add_layer_option(check, args);
  check->add_flag("--repair", args.repair, "Mend what is found (never a file younger than a minute)");

  CLI::App* rebuild =
      app.add_subcommand("rebuild", "Rebuild a damaged or missing meta.db from the tile files");
  add_layer_option(rebuild, args);

  CLI::App* export_cmd = app.add_subcommand("export", "Write a layer's cached tiles into an MBTiles file");
  add_layer_option(export_cmd, args);
  export_cmd->add_option("--mbtiles", args.mbtiles, "The file to write")->type_name("FILE")->required();
  export_cmd->add_option("--bbox", args.bbox, "Only tiles that intersect this box (degrees)")
      ->type_name("MIN_LON,MIN_LAT,MAX_LON,MAX_LAT");
  export_cmd->add_option("--area", args.area, "Only tiles within this GeoJSON outline (zoom 0 to 19)")
      ->type_name("FILE.geojson")
      ->excludes("--bbox");
  export_cmd->add_option("--min-zoom", args.min_zoom, "Tiles at this zoom or above")
      ->type_name("N")
      ->check(CLI::Range(0, 255));
  export_cmd->add_option("--max-zoom", args.max_zoom, "Tiles at this zoom or below")
      ->type_name("N")
      ->check(CLI::Range(0, 255));
  export_cmd->add_flag("--force", args.force, "Replace FILE if it exists");

  CLI::App* import_cmd = app.add_subcommand("import", "Store the tiles of an MBTiles file in a layer's cache");
  add_layer_option(import_cmd, args);
  import_cmd->add_option("--mbtiles", args.mbtiles, "The file to read")->type_name("FILE")->required();
  import_cmd->add_flag("--force",
                       args.force, "Store tiles that are fresh already, and import beyond max_cache_size_gb");

  for (CLI::App* sub : {seed, stats, purge_cmd, check, rebuild, export_cmd, import_cmd}) sub->fallthrough();

  try {
    app.parse(argc, argv);
    if (args.min_zoom && args.max_zoom && *args.min_zoom > *args.max_zoom) {
      throw CLI::ValidationError("--min-zoom", fmt::format("{} is above --max-zoom {}", *args.min_zoom, *args.max_zoom));
    }
    if (args.bbox) {
      auto box = parse_box(*args.bbox);
      if (!box) throw CLI::ValidationError("--bbox", box.error().message);
      purge.box = *box;
    }
  } catch (const CLI::ParseError& e) {
    // --help and --version print to standard output and exit 0.
    const int code = app.exit(e, std::cout, std::cerr);
    return code == 0 ? kExitOk : kExitUsage;
  }
  std::shared_ptr<const MapArea> outline;
  if (args.area) {
    auto loaded = MapArea::load(*args.area, outline_progress());
    if (!loaded) return report_error(loaded.error(), kExitUsage);
    outline = std::make_shared<const MapArea>(std::move(*loaded));
    purge.area = outline;
  }
  purge.min_zoom = args.min_zoom;
  purge.max_zoom = args.max_zoom;
  purge.older_than_days = args.older_than;

  auto config = load_config(args.config);
  if (!config) return report_error(config.error(), kExitFailed);
  auto layers = select_layers(*config, args.layers);
  if (!layers) return report_error(layers.error(), kExitUsage);

  // Seeding through a server leaves the local cache alone; every other
  // command runs as the cache's owner, or not at all.
  OwnerRun owner;
  if (!(seed->parsed() && args.through)) {
    (void)install_sqlite_dir_vfs();
    owner = run_as_cache_owner(*config, *layers, describe_command_line(argc, argv, args.config));
    if (owner.status != kExitOk) return owner.status;
  }
  const int status = [&] {
    if (seed->parsed()) {
      // Each request in flight holds a connection's descriptor.
      raise_open_files_limit();
      return seed_command(*config, *layers, args, outline);
    }
    if (stats->parsed()) return stats_command(*config, *layers, args);
    if (purge_cmd->parsed()) return purge_command(*layers, purge);
    if (check->parsed()) return check_command(*layers, args);
    if (export_cmd->parsed()) {
      return export_command(*config, *layers,
                            {args.mbtiles, purge.box, outline, args.min_zoom, args.max_zoom, args.force,
                             owner.root->directories()});
    }
    if (import_cmd->parsed()) return import_command(*config, *layers, {args.mbtiles, args.force});
    return rebuild_command(*layers);
  }();
  return refuse_links(status, owner);
}

}  // namespace gravlin::cachetool
