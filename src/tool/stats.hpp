// `gravlin-cache stats`: what each layer's cache holds, read without
// changing anything (safe beside the running server).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/common.hpp"
#include "db/db.hpp"

namespace gravlin::cachetool {

struct LayerStats {
  std::string name;
  std::string dir;
  bool has_database = false;  // false: the layer has no meta.db yet
  std::vector<db::ZoomSummary> zooms;
  db::RowTotals totals;
  std::int64_t fresh = 0;
  // Over all rows; meaningful when totals.tiles > 0.
  std::int64_t oldest_fetched_at = 0;
  std::int64_t newest_fetched_at = 0;
  std::int64_t least_recent_access = 0;
  std::uint64_t limit_bytes = 0;  // max_cache_size_gb in bytes
  // What the directory holds: tile files and their bytes, temporary files,
  // and the database with its companion files.
  std::int64_t disk_files = 0;
  std::int64_t disk_bytes = 0;
  std::int64_t temp_files = 0;
  std::int64_t database_bytes = 0;

  std::int64_t expired() const { return totals.tiles - fresh; }
  // Recorded bytes as a percentage of the limit (0 for a zero limit).
  double percent_of_limit() const;
};

// Reads one layer's numbers at time `now` (seconds since the epoch). Errors
// are the database's or the file system's, prefixed with the layer's name.
Result<LayerStats> collect_stats(const Config& config, const CacheLayer& layer, std::int64_t now);

// The report for people: one block per layer.
std::string format_stats_text(const std::vector<LayerStats>& layers);

// One JSON document: {"layers": [{...}, ...]} with the same numbers; times
// in seconds since the epoch (null without rows).
std::string format_stats_json(const std::vector<LayerStats>& layers);

}  // namespace gravlin::cachetool
