// Writes to a layer's meta.db by another process, as an operator's
// gravlin-cache run would make them while the server runs.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config_text.hpp"
#include "process.hpp"

namespace gravlin::test {

// Runs `gravlin-cache <args>` on the layer `layer` of the cache at
// `cache_dir` (its meta.db at <cache_dir>/<layer>/meta.db), with a
// configuration of its own written beside cache_dir.
inline ProcessResult cache_tool_on(const std::filesystem::path& cache_dir, const std::string& layer,
                                   std::vector<std::string> args) {
  const std::filesystem::path config = cache_dir.parent_path() / "other-process.toml";
  std::ofstream(config) << fmt::format(R"(bind_addr = "127.0.0.1:1"
cache_dir = "{}"
max_cache_size_gb = 10
tile_ttl_days = 30
user_agent = "gravlin-test"
eviction_interval_secs = 3600
[layers."{}"]
upstream_url = "http://127.0.0.1:9/{{z}}/{{x}}/{{y}}.png"
{})",
                                       cache_dir.string(), layer, kSeedTable);
  std::vector<std::string> full{"-c", config.string()};
  full.insert(full.end(), args.begin(), args.end());
  return run_process(GRAVLIN_CACHE_BINARY,
                     {.args = std::move(full), .env = {{"NO_COLOR", "1"}}, .unset_env = {"GRAVLIN_LOG"}});
}

}  // namespace gravlin::test
