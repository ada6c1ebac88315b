#include "server/startup.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "server/bind_addr.hpp"
#include "server/app_state.hpp"
#include "config.hpp"
#include "store/eviction.hpp"
#include "upstream/http_client.hpp"
#include "server/listener.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "server/coverage_page.hpp"
#include "server/metrics_server.hpp"
#include "server/routes.hpp"
#include "runtime.hpp"
#include "util/fd.hpp"

namespace gravlin {
namespace {

struct Args {
  std::string config = "config.toml";
};

// Shows the default as "[default: ...]" after the value name.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    return app->get_description() + "\n\n";
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    if (opt->get_type_size() != 0) {
      if (!opt->get_type_name().empty()) out += " <" + opt->get_type_name() + ">";
      if (!opt->get_default_str().empty()) out += " [default: " + opt->get_default_str() + "]";
    }
    return out;
  }
};

// Writes to standard output or error; a failure has nowhere to be told.
void print(int fd, std::string_view s) { (void)write_all(fd, s); }

// Parses the command line; help and rejections end the process here.
Args parse_args(int argc, char** argv) {
  const std::string name =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string("gravlin");
  Args args;
  CLI::App app("Murel HTTP tile proxy with LRU cache", name);
  app.formatter(std::make_shared<HelpFormatter>());
  app.get_formatter()->label("OPTIONS", "OPTIONS");
  app.add_option("-c,--config", args.config)
      ->type_name("CONFIG")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    print(1, app.help());
    std::fflush(nullptr);
    ::_exit(0);
  } catch (const CLI::ParseError& e) {
    print(2, fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n",
                             e.what(), name));
    ::_exit(2);
  }
  return args;
}

// Ends the process on a start-up error: stops every task, reports, exits 1.
[[noreturn]] void failure_exit(Runtime& runtime, const Error& error) {
  runtime.stop();
  print(2, error.report());
  ::_exit(1);
}

// The metrics listener's socket, bound to `addr`; its errors name the key.
asio::awaitable<Result<asio::ip::tcp::acceptor>> bind_metrics(std::string_view addr) {
  auto named = [&](Error e) {
    e.message = fmt::format("metrics_bind_addr {}: {}", addr, e.message);
    return std::unexpected(std::move(e));
  };
  auto addrs = co_await resolve_bind_addr(addr);
  if (!addrs) co_return named(std::move(addrs.error()));
  auto acceptor = bind_listener(co_await asio::this_coro::executor, *addrs);
  if (!acceptor) co_return named(std::move(acceptor.error()));
  co_return std::move(*acceptor);
}

// The composition root: builds the shared client and state, starts
// eviction, binds `bind_addr` (and `metrics_bind_addr` when set) and serves
// until the process ends. Runs on the main thread's io_context, which also
// serves the metrics page; connections are served on the runtime's workers.
// Returns only on a start-up error (or if serving ends).
asio::awaitable<Result<void>> assemble_and_serve(std::shared_ptr<const Config> config,
                                                 Runtime& runtime) {
  // On the workers, where the connections that wait for it are served.
  auto client = HttpClient::create(runtime.executor());
  if (!client) co_return pass_error(client);

  auto state = AppState::create(config, std::move(*client));
  if (!state) co_return pass_error(state);
  const std::shared_ptr<const Metrics> metrics = state->metrics;

  spawn_eviction_task(runtime.executor(), state->evicted_layers(), state->metrics,
                      byte_limit_from_gb(config->max_cache_size_gb), config->eviction_interval_secs);
  spawn_access_flush_task(runtime.executor(), state->layers);
  auto router = std::make_shared<const Router>(std::move(*state));

  auto addrs = co_await resolve_bind_addr(config->bind_addr);
  if (!addrs) co_return pass_error(addrs);
  auto acceptor = bind_listener(co_await asio::this_coro::executor, *addrs);
  if (!acceptor) co_return pass_error(acceptor);
  std::optional<asio::ip::tcp::acceptor> metrics_acceptor;
  if (metrics) {
    auto bound = co_await bind_metrics(*config->metrics_bind_addr);
    if (!bound) co_return pass_error(bound);
    metrics_acceptor.emplace(std::move(*bound));
  }

  log::info(log::kMain, fmt::format("Listening on {}", config->bind_addr));
  if (metrics_acceptor) {
    // The port actually bound, for a configured port 0.
    const std::string& configured = *config->metrics_bind_addr;
    boost::system::error_code ec;
    const auto bound = metrics_acceptor->local_endpoint(ec);
    const std::string shown =
        ec ? configured
           : fmt::format("{}:{}", configured.substr(0, configured.rfind(':')), bound.port());
    log::info(log::kMain, fmt::format("Metrics on {}", shown));
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto coverage = std::make_shared<CoveragePages>(ex, CoveragePages::options_of(*config));
    asio::co_spawn(ex, serve_metrics(std::move(*metrics_acceptor), metrics, std::move(coverage)),
                   log_task_failure(log::kServer, "metrics listener"));
  }
  co_await accept_loop(std::move(*acceptor), runtime.io(), runtime.worker_count(),
                       std::move(router));
  co_return Result<void>{};
}

asio::awaitable<std::optional<Error>> start(int argc, char** argv, Runtime& runtime) {
  log::install(log::options_from_env());
  const Args args = parse_args(argc, argv);

  auto loaded = load_config(args.config);
  if (!loaded) co_return std::move(loaded.error());
  const auto config = std::make_shared<const Config>(std::move(*loaded));

  log::info(log::kMain, fmt::format("Starting gravlin on {}", config->bind_addr));
  log::info(log::kMain, fmt::format("Cache dir : {}", config->cache_dir));
  log::info(log::kMain, fmt::format("Max cache : {} GB (per layer)", format_gb(config->max_cache_size_gb)));
  log::info(log::kMain, fmt::format("TTL       : {} days", config->tile_ttl_days));

  auto served = co_await assemble_and_serve(config, runtime);
  if (!served) co_return std::move(served.error());
  co_return std::nullopt;
}

}  // namespace

std::string format_gb(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back as `value` come in scientific form
  // ("-1.2345e+20"); the decimal point is then moved by the exponent.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr);
  std::string out;
  if (sci.starts_with('-')) {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent = sci.substr(e + 1);
  if (exponent.starts_with('+')) exponent.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp10);
  // Digits before the decimal point: d.ddd × 10^exp10 has exp10 + 1 of them.
  const long point = exp10 + 1L;
  const auto count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

int run_main(int argc, char** argv) {
  raise_open_files_limit();
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    print(2, fmt::format("Failed building the Runtime: {}\n", e.what()));
    return 101;
  }

  // The main thread drives the start-up task (and with it the accept loop);
  // connections run on the runtime's worker threads.
  asio::io_context main_io(1);
  std::optional<Error> failure;
  asio::co_spawn(main_io, start(argc, argv, *runtime),
                 [&](std::exception_ptr e, std::optional<Error> result) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       failure = Error{ex.what(), {}};
                     } catch (...) {
                       failure = Error{"unknown error", {}};
                     }
                   } else {
                     failure = std::move(result);
                   }
                 });
  main_io.run();
  if (failure) failure_exit(*runtime, *failure);
  // Serving ended without an error. Worker threads are not joined: the
  // process simply ends.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace gravlin
