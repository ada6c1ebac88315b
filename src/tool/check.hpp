// `gravlin-cache check`: compares each layer's rows with its files and asks
// SQLite to check the database; with repair, mends what can be mended
// without touching anything the server might be writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/common.hpp"

namespace gravlin::cachetool {

// Files younger than this may belong to a store in flight (written, not yet
// renamed, or renamed and its row not yet written): repair leaves them.
inline constexpr std::int64_t kInFlightSecs = 60;

// Examples kept per kind of problem.
inline constexpr std::size_t kMaxExamples = 20;

// One kind of finding: how many, a few examples, how many were repaired.
struct Finding {
  std::int64_t count = 0;
  std::vector<std::string> examples;
  std::int64_t repaired = 0;

  void add(std::string example);
};

struct CheckReport {
  std::string layer;
  // The database: missing (a layer never used has neither database nor
  // files), or unusable with SQLite's message, or quick_check's problems.
  bool database_missing = false;
  std::optional<std::string> database_error;
  std::vector<std::string> integrity_problems;

  Finding rows_without_file;
  Finding files_without_row;        // older than kInFlightSecs
  Finding size_mismatches;
  Finding temp_files;               // older than kInFlightSecs
  // Something else than a file in a tile's place (a directory, a link, a
  // FIFO): every store of that tile fails or is never read back.
  Finding misplaced;
  // Column and zoom directories with nothing left in them.
  Finding empty_dirs;
  // Not problems: what a running server may be writing right now.
  std::int64_t recent_files_without_row = 0;
  std::int64_t recent_temp_files = 0;
  std::int64_t tile_files = 0;
  std::int64_t rows = 0;
  // What an earlier build kept in the database beside its schema (a running
  // total of file_size: db::former_objects); `former_dropped` when repair
  // dropped it.
  std::vector<std::string> former_objects;
  bool former_dropped = false;
  // The layer's URL templates that the tool refuses to seed or import with
  // (template_faults); repair cannot mend them.
  std::vector<std::string> template_faults;
  // False when the database was not usable: rows and files not compared.
  bool compared = false;
  bool interrupted = false;

  // The database needs `rebuild` (missing while tiles exist, or damaged).
  bool needs_rebuild() const;
  // Problems found, and those still there after repair.
  std::int64_t problems() const;
  std::int64_t unrepaired() const;
};

// Checks one layer at time `now`; `repair` mends rows without files, files
// without rows and old temporary files (deleted), wrong sizes (the tile
// deleted), what stands in a tile's place (removed, see remove_misplaced),
// empty directories (removed) and an earlier build's running total
// (dropped, as the server drops it when it opens the database).
// An error when the layer directory cannot be read, or for a link on the way
// to a tile (LayerDir).
Result<CheckReport> check_layer(const CacheLayer& layer, bool repair, std::int64_t now,
                                const InterruptFlag& interrupt);

// The report for people, with the examples and, for a damaged database, the
// rebuild command to run.
std::string format_check_report(const CheckReport& report, bool repair);

}  // namespace gravlin::cachetool
