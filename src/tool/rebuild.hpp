// `gravlin-cache rebuild`: makes a layer's metadata database whole again
// from its tile files. A damaged meta.db is moved aside
// (meta.db.damaged-<time>, with its -wal and -shm) and a new one is built;
// a missing one is built; an intact one keeps its rows and gains a row for
// every tile file that had none. New rows take fetched_at and
// last_accessed_at from the file's modification time and file_size from its
// size.
//
// Replacing a damaged database must not happen under a running server,
// which keeps the old file open: stop it first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tool/common.hpp"

namespace gravlin::cachetool {

// Rows inserted per transaction.
inline constexpr std::size_t kRebuildBatch = 1000;

struct RebuildResult {
  std::string layer;
  // Why the database was replaced ("missing", or SQLite's message), and
  // where the damaged one went.
  std::optional<std::string> replaced_because;
  std::optional<std::string> moved_to;
  std::int64_t tile_files = 0;
  std::int64_t rows_added = 0;
  std::int64_t temp_files_skipped = 0;
  bool interrupted = false;
};

// The state of a layer's database: nothing when it is usable, otherwise why
// not ("missing", SQLite's message, or quick_check's first problem).
std::optional<std::string> database_damage(const LayerDir& dir);

// Rebuilds one layer at time `now` (the moved file's name carries it).
// Errors: the file system's or the database's, or the refusal of a link in
// the layer directory (LayerDir), prefixed with the layer.
Result<RebuildResult> rebuild_layer(const CacheLayer& layer, std::int64_t now, const InterruptFlag& interrupt);

std::string format_rebuild_result(const RebuildResult& result);

}  // namespace gravlin::cachetool
