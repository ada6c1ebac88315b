// The shipped configuration files against the loader: every key the loader
// accepts appears in the repository's config.toml and in the package's
// /etc/gravlin/config.toml (made from it at build time), at its own level,
// either set or as a commented example; and every example loads once
// uncommented.
//
// Which keys the loader accepts comes from the loader itself, so that a new
// key is covered the day it is added: every lower-case name quoted in its
// sources is a candidate, and the loader says which candidates it takes (it
// answers a key it knows, given an array, with "invalid type"; one it does
// not know it ignores).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <toml++/toml.h>

#include "config.hpp"
#include "temp_dir.hpp"

namespace gravlin {
namespace {

namespace fs = std::filesystem;

enum class Level { Top, Layer, Seed };

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Top: return "top level";
    case Level::Layer: return "layer table";
    case Level::Seed: return "[seed] table";
  }
  return "?";
}

// A document that loads, with `probe = []` at `level` in place of any key of
// the same name (and of the table of that name at the top level).
std::string probe_document(Level level, const std::string& probe) {
  const std::map<std::string, std::string> top = {
      {"bind_addr", "\"127.0.0.1:1\""}, {"cache_dir", "\"c\""},          {"max_cache_size_gb", "1"},
      {"tile_ttl_days", "1"},           {"user_agent", "\"t\""},         {"eviction_interval_secs", "1"}};
  const std::map<std::string, std::string> layer = {{"upstream_url", "\"http://127.0.0.1:1/{z}/{x}/{y}.png\""}};
  const std::map<std::string, std::string> seed = {
      {"min_zoom", "0"},    {"max_zoom", "0"},    {"min_lat", "0.0"},   {"max_lat", "1.0"},
      {"min_lon", "0.0"},   {"max_lon", "1.0"},   {"parallelism", "1"}, {"delay_ms", "0"}};
  std::string doc;
  auto keys = [&](Level at, const std::map<std::string, std::string>& kv) {
    for (const auto& [k, v] : kv) {
      if (!(level == at && k == probe)) doc += fmt::format("{} = {}\n", k, v);
    }
    if (level == at) doc += fmt::format("{} = []\n", probe);
  };
  keys(Level::Top, top);
  if (!(level == Level::Top && probe == "layers")) {
    doc += "[layers.osm]\n";
    keys(Level::Layer, layer);
  }
  if (!(level == Level::Top && probe == "seed")) {
    doc += "[seed]\n";
    keys(Level::Seed, seed);
  }
  return doc;
}

// Every name in double quotes that could be a key, from the loader's sources.
std::set<std::string> candidate_keys() {
  std::set<std::string> out;
  const std::regex quoted("\"([a-z][a-z0-9_]*)\"");
  for (const auto& entry : fs::directory_iterator(fs::path(GRAVLIN_SOURCE_DIR) / "src")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("config.")) continue;
    const std::string text = test::read_file(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) out.insert((*it)[1]);
  }
  return out;
}

// The keys the loader accepts, by level.
std::map<Level, std::set<std::string>> accepted_keys() {
  std::map<Level, std::set<std::string>> out;
  for (const std::string& key : candidate_keys()) {
    for (Level level : {Level::Top, Level::Layer, Level::Seed}) {
      const std::string doc = probe_document(level, key);
      auto loaded = parse_config(doc);
      if (loaded) continue;  // ignored: not a key here
      const std::string& message = loaded.error().message;
      EXPECT_NE(message.find("invalid type"), std::string::npos)
          << key << " at the " << level_name(level) << ": " << message << "\n" << doc;
      out[level].insert(key);
    }
  }
  return out;
}

// `text` with every commented example ("# key = value") made a setting.
std::string uncommented(const std::string& text) {
  static const std::regex example("^# ?([a-z][a-z0-9_]*) = (.+)$", std::regex::multiline);
  return std::regex_replace(text, example, "$1 = $2");
}

TEST(ConfigFilesTest, EveryAcceptedKeyIsInBothShippedConfigurations) {
  const auto accepted = accepted_keys();
  // The probe works: the keys every configuration has are found.
  ASSERT_TRUE(accepted.contains(Level::Top) && accepted.at(Level::Top).contains("bind_addr") &&
              accepted.at(Level::Top).contains("seed"));
  ASSERT_TRUE(accepted.contains(Level::Layer) && accepted.at(Level::Layer).contains("upstream_url"));
  ASSERT_TRUE(accepted.contains(Level::Seed) && accepted.at(Level::Seed).contains("delay_ms"));

  for (const std::string& file : {std::string(GRAVLIN_SOURCE_DIR) + "/config.toml", std::string(GRAVLIN_PACKAGE_CONFIG)}) {
    SCOPED_TRACE(file);
    const std::string text = uncommented(test::read_file(file));
    ASSERT_FALSE(text.empty());
    // Every example is a valid setting.
    auto loaded = parse_config(text);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message << "\n" << text;

    const toml::table doc = toml::parse(text);
    std::map<Level, std::set<std::string>> present;
    for (auto&& [k, v] : doc) present[Level::Top].insert(std::string(k.str()));
    if (const toml::table* layers = doc["layers"].as_table()) {
      for (auto&& [name, layer] : *layers) {
        if (const toml::table* t = layer.as_table()) {
          for (auto&& [k, v] : *t) present[Level::Layer].insert(std::string(k.str()));
        }
      }
    }
    if (const toml::table* seed = doc["seed"].as_table()) {
      for (auto&& [k, v] : *seed) present[Level::Seed].insert(std::string(k.str()));
    }
    for (Level level : {Level::Top, Level::Layer, Level::Seed}) {
      SCOPED_TRACE(level_name(level));
      const auto& want = accepted.contains(level) ? accepted.at(level) : std::set<std::string>{};
      // Neither a key missing nor one the loader would ignore (a typo).
      EXPECT_EQ(present[level], want) << "in the file: " << fmt::format("{}", fmt::join(present[level], ", "))
                                       << "\naccepted:    " << fmt::format("{}", fmt::join(want, ", "));
    }
  }
}

TEST(ConfigFilesTest, ThePackageConfigurationIsTheRepositorysWithTheServicesPaths) {
  const std::string repo = test::read_file(std::string(GRAVLIN_SOURCE_DIR) + "/config.toml");
  const std::string package = test::read_file(GRAVLIN_PACKAGE_CONFIG);
  // The same text below the header, but for cache_dir.
  auto body = [](std::string text, const std::string& cache_dir) {
    text = text.substr(text.find("\n\n"));
    const std::string line = "\ncache_dir = \"" + cache_dir + "\"\n";
    const auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << "no line" << line;
    if (at != std::string::npos) text.replace(at, line.size(), "\ncache_dir = ...\n");
    return text;
  };
  EXPECT_EQ(body(package, "/var/cache/gravlin"), body(repo, "cache"));
  EXPECT_TRUE(package.starts_with("# gravlin configuration of the packaged service (/"));
  EXPECT_NE(package.find("systemctl restart gravlin"), std::string::npos);
}

}  // namespace
}  // namespace gravlin
