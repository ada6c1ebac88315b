#include "tool/tool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <expected>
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
#include "tool/mbtiles_export.hpp"
#include "tool/stats.hpp"
#include "tool/tile_run.hpp"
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

struct Args {
  std::string config = "config.toml";
  std::vector<std::string> layers;
  // seed
  bool dry_run = false;
  bool force = false;
  std::optional<std::string> through;  // seed through this server
  // stats
  bool json = false;
  std::optional<std::string> coverage;  // the picture to write
  std::optional<std::int64_t> zoom;     // its zoom level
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
  // What parse_command_line made of them: the outline of --area, and the
  // purge's filters (also the export's box).
  std::shared_ptr<const MapArea> outline;
  PurgeOptions purge;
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

// One layer to seed: its plan, and where its tiles come from and go. Into
// the cache: the server's Layer (its store and sources) on the layer's
// directory. Through a server: the server's tile route as the one source,
// and no store.
struct SeedTarget {
  std::unique_ptr<gravlin::Layer> local;
  // The sources' templates: the layer's, or the server's tile route.
  LayerConfig templates;
  SeedPlan plan;

  TileStore* store() const { return local ? local->store.get() : nullptr; }
};

// Planning a target ends, on an error, with the error reported and the
// status to exit with.
using PlannedTarget = std::expected<SeedTarget, int>;

std::unexpected<int> refuse(const Error& error, int status) { return std::unexpected(report_error(error, status)); }

// The [seed] area; with an outline, its tiles within its bounds instead of
// the box.
Result<SeedArea> seed_area_of(SeedConfig seed, std::shared_ptr<const MapArea> outline) {
  if (outline) {
    seed.min_lon = outline->bounds().min_lon, seed.max_lon = outline->bounds().max_lon;
    seed.min_lat = outline->bounds().min_lat, seed.max_lat = outline->bounds().max_lat;
  }
  auto area = seed_area(seed);
  if (area) area->outline = std::move(outline);
  return area;
}

PlannedTarget plan_through_target(const CacheLayer& layer, const SeedArea& area, const std::string& base) {
  auto url = through_template(base, layer.name);
  if (!url) return refuse(url.error(), kExitUsage);
  SeedTarget target{nullptr, LayerConfig{*url, std::nullopt}, plan_through(layer.name, area, base)};
  print(format_plan(target.plan, *layer.config));
  return target;
}

// A plan whose estimate exceeds the layer's size limit adds its refusal to
// `refusals`.
PlannedTarget plan_local_target(const Config& config, const CacheLayer& layer, const SeedArea& area,
                                std::int64_t now, std::vector<std::string>& refusals) {
  if (auto made = layer.files->make(); !made) return refuse(made.error(), kExitFailed);
  // A link standing for one of the area's zoom directories is refused
  // before any request (one deeper down, when a store meets it).
  for (unsigned z = area.min_zoom; z <= area.max_zoom; ++z) {
    if (auto zoom = layer.files->open(std::to_string(z), O_PATH | O_DIRECTORY); !zoom && layer.files->links()->first()) {
      return refuse(zoom.error(), kExitUsage);
    }
  }
  auto opened = open_for_storing(config, layer);
  if (!opened) return refuse(opened.error(), kExitFailed);
  const std::uint64_t limit = byte_limit_from_gb(config.max_cache_size_gb);
  auto plan = plan_seed(opened->plan_db, *opened->layer->store, layer.name, area, limit, now);
  if (!plan) return refuse(plan.error(), kExitFailed);
  print(format_plan(*plan, *layer.config));
  if (plan->exceeds_limit()) {
    refusals.push_back(fmt::format(
        "layer '{}': {} recorded plus an estimated {} to fetch exceeds max_cache_size_gb ({}), so "
        "eviction would delete seeded tiles again. Shrink the area or the zoom range, raise "
        "max_cache_size_gb, or pass --force.",
        layer.name, format_bytes(plan->recorded.bytes), format_bytes(plan->estimate_bytes), format_limit(limit)));
  }
  return SeedTarget{std::move(opened->layer), *layer.config, std::move(*plan)};
}

// A link met by a store stops the run in progress as a signal does (the
// command then refuses), while this lives; called from the store's thread.
class StopOnLinks {
 public:
  StopOnLinks(RunLoop& loop, std::shared_ptr<LinksMet> links) : links_(std::move(links)) {
    if (links_) links_->on_first([&loop] { loop.stop_soon(); });
  }
  StopOnLinks(const StopOnLinks&) = delete;
  StopOnLinks& operator=(const StopOnLinks&) = delete;
  ~StopOnLinks() {
    if (links_) links_->on_first({});
  }

 private:
  const std::shared_ptr<LinksMet> links_;
};

// Seeds the targets one after the other, and gives the exit status.
int run_seeds(RunLoop& loop, const Config& config, std::vector<SeedTarget>& targets) {
  auto client = HttpClient::create(loop.io().get_executor());
  if (!client) return report_error(client.error(), kExitFailed);
  bool any_failed = false;
  for (SeedTarget& target : targets) {
    if (loop.poll()) break;  // a signal that came during planning
    SeedRun run(loop.io(), target.templates, target.store(), target.plan,
                {.client = *client, .user_agent = config.user_agent}, progress_sink(target.plan.layer));
    const SeedResult r = loop.finish(run, "seed", [&](SeedResult& failed) {
      failed.layer = target.plan.layer;
      failed.counts.failed = std::max<std::uint64_t>(failed.counts.failed, 1);
    });
    print(format_summary(r));
    if (r.counts.failed > 0) any_failed = true;
  }
  if (loop.interrupted()) return kExitInterrupted;
  return any_failed ? kExitFailed : kExitOk;
}

int seed_command(const Config& config, const std::vector<CacheLayer>& layers, const Args& args) {
  auto area = seed_area_of(config.seed, args.outline);
  if (!area) return report_error(area.error(), kExitFailed);
  for (const CacheLayer& layer : layers) {
    if (auto ok = check_templates(layer); !ok) return report_error(ok.error(), kExitUsage);
    if (auto ok = check_seed_sources(layer); !ok) return report_error(ok.error(), kExitFailed);
  }
  // Signals are caught from here on; they are acted upon once the event
  // loop runs, between the plan and the first request at the latest.
  RunLoop loop;
  const StopOnLinks stop_on_links(loop, args.through ? nullptr : layers.front().files->links());
  const std::int64_t now = now_secs();
  std::vector<SeedTarget> targets;
  std::vector<std::string> refusals;
  for (const CacheLayer& layer : layers) {
    auto target = args.through ? plan_through_target(layer, *area, *args.through)
                               : plan_local_target(config, layer, *area, now, refusals);
    if (!target) return target.error();
    targets.push_back(std::move(*target));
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
  return run_seeds(loop, config, targets);
}

// --- stats, purge, check, rebuild --------------------------------------------

int stats_command(const Config& config, const std::vector<CacheLayer>& layers, const Args& args,
                  const std::vector<DirId>& keep_out) {
  if (args.coverage) {
    if (layers.size() != 1) {
      print_err("stats --coverage: the picture shows one layer: name it with --layer\n");
      return kExitUsage;
    }
    // What stands at the path, and where, as for export --force.
    if (auto ok = check_export_path(*args.coverage, /*force=*/true, keep_out); !ok) {
      return report_error(ok.error(), kExitUsage);
    }
    auto picture = write_coverage_picture(config, layers.front(), static_cast<std::uint8_t>(*args.zoom),
                                          args.purge.box, *args.coverage, now_secs());
    if (!picture) return report_error(picture.error(), kExitFailed);
    print(format_coverage_picture(*picture));
    return kExitOk;
  }
  std::vector<LayerStats> all;
  const std::int64_t now = now_secs();
  for (const CacheLayer& layer : layers) {
    auto s = collect_stats(config, layer, now);
    if (!s) return report_error(s.error(), kExitFailed);
    all.push_back(std::move(*s));
  }
  print(args.json ? format_stats_json(all) : format_stats_text(all));
  return kExitOk;
}

int purge_command(const std::vector<CacheLayer>& layers, const PurgeOptions& options) {
  if (!options.has_filter()) {
    print_err("purge: no filter given (--min-zoom, --max-zoom, --bbox, --older-than): nothing deleted\n");
    return kExitUsage;
  }
  InterruptFlag interrupt;
  const std::int64_t now = now_secs();
  for (const CacheLayer& layer : layers) {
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

int check_command(const std::vector<CacheLayer>& layers, const Args& args) {
  InterruptFlag interrupt;
  bool bad = false;
  for (const CacheLayer& layer : layers) {
    auto r = check_layer(layer, args.repair, now_secs(), interrupt);
    if (!r) return report_error(r.error(), kExitFailed);
    print(format_check_report(*r, args.repair));
    if (r->interrupted) return kExitInterrupted;
    if ((args.repair ? r->unrepaired() : r->problems()) > 0) bad = true;
  }
  return bad ? kExitFailed : kExitOk;
}

int rebuild_command(const std::vector<CacheLayer>& layers) {
  InterruptFlag interrupt;
  for (const CacheLayer& layer : layers) {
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

// The subcommands; the one given is parsed().
struct Commands {
  CLI::App* seed;
  CLI::App* stats;
  CLI::App* purge;
  CLI::App* check;
  CLI::App* rebuild;
  CLI::App* export_;
  CLI::App* import;
};

void add_layer_option(CLI::App* sub, Args& args) {
  sub->add_option("--layer", args.layers, "Work on this layer only (repeatable; default: every layer)")
      ->type_name("NAME");
}

void add_zoom_options(CLI::App* sub, Args& args) {
  sub->add_option("--min-zoom", args.min_zoom, "Tiles at this zoom or above")->type_name("N")->check(CLI::Range(0, 255));
  sub->add_option("--max-zoom", args.max_zoom, "Tiles at this zoom or below")->type_name("N")->check(CLI::Range(0, 255));
}

CLI::App* add_seed_command(CLI::App& app, Args& args) {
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
  return seed;
}

CLI::App* add_stats_command(CLI::App& app, Args& args) {
  CLI::App* stats = app.add_subcommand("stats", "Show what each layer's cache holds (read-only)");
  add_layer_option(stats, args);
  CLI::Option* json_flag = stats->add_flag("--json", args.json, "Print one JSON document");
  CLI::Option* coverage_opt =
      stats->add_option("--coverage", args.coverage,
                        "Instead of the numbers, draw which tiles of --zoom the layer holds as a PNG: one pixel "
                        "per tile (green fresh, orange expired, transparent absent); above 4096 pixels a side, "
                        "each pixel a block of tiles, as opaque as the share of them cached")
          ->type_name("FILE.png")
          ->excludes(json_flag);
  CLI::Option* zoom_opt = stats->add_option("--zoom", args.zoom, "The zoom level of --coverage")
                              ->type_name("Z")
                              ->check(CLI::Range(0, 19));
  coverage_opt->needs(zoom_opt);
  zoom_opt->needs(coverage_opt);
  stats->add_option("--bbox", args.bbox, "With --coverage: only the tiles that intersect this box (degrees)")
      ->type_name("MIN_LON,MIN_LAT,MAX_LON,MAX_LAT")
      ->needs(coverage_opt);
  return stats;
}

CLI::App* add_purge_command(CLI::App& app, Args& args) {
  CLI::App* purge = app.add_subcommand("purge", "Delete the tiles that match every filter given");
  add_layer_option(purge, args);
  add_zoom_options(purge, args);
  purge->add_option("--bbox", args.bbox, "Tiles that intersect this box (degrees)")
      ->type_name("MIN_LON,MIN_LAT,MAX_LON,MAX_LAT");
  purge->add_option("--older-than", args.older_than, "Tiles fetched more than DAYS days ago")
      ->type_name("DAYS")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{1} << 40));
  purge->add_flag("--dry-run", args.purge.dry_run, "Count the matching tiles and their bytes only");
  purge->add_option("--area", args.area, "Tiles within this GeoJSON outline (zoom 0 to 19)")
      ->type_name("FILE.geojson")
      ->excludes("--bbox");
  return purge;
}

CLI::App* add_export_command(CLI::App& app, Args& args) {
  CLI::App* export_ = app.add_subcommand("export", "Write a layer's cached tiles into an MBTiles file");
  add_layer_option(export_, args);
  export_->add_option("--mbtiles", args.mbtiles, "The file to write")->type_name("FILE")->required();
  export_->add_option("--bbox", args.bbox, "Only tiles that intersect this box (degrees)")
      ->type_name("MIN_LON,MIN_LAT,MAX_LON,MAX_LAT");
  export_->add_option("--area", args.area, "Only tiles within this GeoJSON outline (zoom 0 to 19)")
      ->type_name("FILE.geojson")
      ->excludes("--bbox");
  add_zoom_options(export_, args);
  export_->add_flag("--force", args.force, "Replace FILE if it exists");
  return export_;
}

Commands add_commands(CLI::App& app, Args& args) {
  Commands c{};
  c.seed = add_seed_command(app, args);
  c.stats = add_stats_command(app, args);
  c.purge = add_purge_command(app, args);
  c.check = app.add_subcommand("check", "Compare rows with files and check the database");
  add_layer_option(c.check, args);
  c.check->add_flag("--repair", args.repair, "Mend what is found (never a file younger than a minute)");
  c.rebuild = app.add_subcommand("rebuild", "Rebuild a damaged or missing meta.db from the tile files");
  add_layer_option(c.rebuild, args);
  c.export_ = add_export_command(app, args);
  c.import = app.add_subcommand("import", "Store the tiles of an MBTiles file in a layer's cache");
  add_layer_option(c.import, args);
  c.import->add_option("--mbtiles", args.mbtiles, "The file to read")->type_name("FILE")->required();
  c.import->add_flag("--force", args.force, "Store tiles that are fresh already, and import beyond max_cache_size_gb");
  for (CLI::App* sub : {c.seed, c.stats, c.purge, c.check, c.rebuild, c.export_, c.import}) sub->fallthrough();
  return c;
}

// Parses the command line into `args`, and reads the outline it names.
// Nothing when the command may run; otherwise the exit status (after
// --help or --version, or a rejection, said).
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, Args& args) {
  try {
    app.parse(argc, argv);
    if (args.min_zoom && args.max_zoom && *args.min_zoom > *args.max_zoom) {
      throw CLI::ValidationError("--min-zoom", fmt::format("{} is above --max-zoom {}", *args.min_zoom, *args.max_zoom));
    }
    if (args.bbox) {
      auto box = parse_box(*args.bbox);
      if (!box) throw CLI::ValidationError("--bbox", box.error().message);
      args.purge.box = *box;
    }
  } catch (const CLI::ParseError& e) {
    // --help and --version print to standard output and exit 0.
    const int code = app.exit(e, std::cout, std::cerr);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (args.area) {
    auto loaded = MapArea::load(*args.area, outline_progress());
    if (!loaded) return report_error(loaded.error(), kExitUsage);
    args.outline = std::make_shared<const MapArea>(std::move(*loaded));
    args.purge.area = args.outline;
  }
  args.purge.min_zoom = args.min_zoom;
  args.purge.max_zoom = args.max_zoom;
  args.purge.older_than_days = args.older_than;
  return std::nullopt;
}

// Runs the command given, once the tool runs as it should.
int run_command(const Commands& c, const Config& config, std::vector<CacheLayer>& layers, const Args& args,
                const OwnerRun& owner) {
  if (c.seed->parsed()) {
    // Each request in flight holds a connection's descriptor.
    raise_open_files_limit();
    return seed_command(config, layers, args);
  }
  if (c.stats->parsed()) return stats_command(config, layers, args, owner.root->directories());
  if (c.purge->parsed()) return purge_command(layers, args.purge);
  if (c.check->parsed()) return check_command(layers, args);
  if (c.export_->parsed()) {
    return export_command(config, layers,
                          {args.mbtiles, args.purge.box, args.outline, args.min_zoom, args.max_zoom, args.force,
                           owner.root->directories()});
  }
  if (c.import->parsed()) return import_command(config, layers, {args.mbtiles, args.force});
  return rebuild_command(layers);
}

void install_log() {
  log::Options options = log::options_from_env();
  options.fd = 2;
  options.color = options.color && ::isatty(2) == 1;
  log::install(options);
}

}  // namespace

int run_cache_tool(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  install_log();
  const std::string name =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string("gravlin-cache");
  Args args;
  CLI::App app("Seed, inspect, purge, check and rebuild a gravlin tile cache; export and import it as MBTiles", name);
  app.add_option("-c,--config", args.config, "Configuration file, as for the server")
      ->type_name("FILE")
      ->capture_default_str();
  app.set_version_flag("--version", version_line(name));
  app.require_subcommand(1);
  const Commands commands = add_commands(app, args);
  if (auto status = parse_command_line(app, argc, argv, args)) return *status;

  auto config = load_config(args.config);
  if (!config) return report_error(config.error(), kExitFailed);
  auto layers = select_layers(*config, args.layers);
  if (!layers) return report_error(layers.error(), kExitUsage);
  // Seeding through a server leaves the local cache alone; every other
  // command runs as the cache's owner, or not at all.
  OwnerRun owner;
  if (!(commands.seed->parsed() && args.through)) {
    (void)install_sqlite_dir_vfs();
    owner = run_as_cache_owner(*config, *layers, describe_command_line(argc, argv, args.config));
    if (owner.status != kExitOk) return owner.status;
  }
  return refuse_links(run_command(commands, *config, *layers, args, owner), owner);
}

}  // namespace gravlin::cachetool
