/*
 * Checks one layer: the database's integrity, its rows against the tile files, and the files on
 * disk against the rows, with optional repair, and formats the result. check_layer opens meta.db
 * through the LayerDir when it exists and runs quick_check. Only with a usable database does it
 * compare rows and look for objects left by earlier builds. scan_layer_files then walks the
 * directory for tile files, temporary files, misplaced entries and empty directories. Each finding
 * becomes a count with a few examples in a CheckReport, and repairs look again just before
 * deleting so that a store made meanwhile is not undone.
 */
#include "tool/check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tool/layer_dir.hpp"
#include "tool/layer_files.hpp"
#include "db/db.hpp"

namespace gravlin::cachetool {
namespace {

constexpr std::int64_t kCheckBatch = 1000;

// Compares every row with its file; repairs through `conn` when asked. An
// error for a link on the way to a file (the check stops).
Result<void> check_rows(db::Connection& conn, const LayerDir& dir, bool repair, CheckReport& report,
                        const InterruptFlag& interrupt) {
  // Rows are read in pages of kCheckBatch, each resuming from the cursor the previous page
  // returned, until none is returned.
  db::RowCursor cursor;
  for (;;) {
    // Interruption is checked before each page, so a page already read is finished.
    if (interrupt.raised()) {
      report.interrupted = true;
      return {};
    }
    auto page = db::list_tiles(conn, db::TileFilter{}, cursor, kCheckBatch);
    // A database error ends the comparison but not the check: it is recorded, and check_layer then
    // skips check_former_objects.
    if (!page) {
      report.database_error = page.error().message;
      return {};
    }
    for (const db::TileMeta& row : page->rows) {
      ++report.rows;
      const std::string path = tile_relative_path(row.key());
      auto file = dir.stat(path);
      // A failing stat, such as a link on the way, stops the check; a missing file is an empty
      // optional.
      if (!file) return pass_error(file);
      if (!*file) {
        report.rows_without_file.add(fmt::format("{} (row says {} bytes)", tile_name(row.key()), row.file_size));
        // Deleted only while its fetched_at is unchanged: a tile stored
        // again meanwhile keeps its new row.
        if (repair) {
          // The file is looked up again just before deleting, since a store may have written it
          // after the first stat; if it is there now, the row stays.
          auto again = dir.stat(path);
          if (!again) return pass_error(again);
          auto deleted = *again ? Result<bool>(false) : db::delete_tile_if_unchanged(conn, row.key(), row.fetched_at);
          if (deleted && *deleted) ++report.rows_without_file.repaired;
        }
      } else if ((*file)->size != row.file_size) {
        report.size_mismatches.add(fmt::format("{}: row says {} bytes, file has {}", tile_name(row.key()),
                                               row.file_size, (*file)->size));
        // A file whose size is not the row's is damaged (cut short by a
        // crash, written to by hand): the tile goes, row and file, so that
        // the next request fetches it again. Only while the row is
        // unchanged, as above; the file only once its row is gone.
        if (repair) {
          auto deleted = db::delete_tile_if_unchanged(conn, row.key(), row.fetched_at);
          if (deleted && *deleted) {
            ++report.size_mismatches.repaired;
            // A failing file removal stops the check, with the row already gone; remove_empty_dirs
            // then prunes the parents left empty.
            if (auto removed = dir.remove(path); !removed) return pass_error(removed);
            dir.remove_empty_dirs(path);
          }
        }
      }
    }
    if (!page->next) return {};
    cursor = *page->next;
  }
}

// Finds what an earlier build left in the database; drops it through
// `conn` when asked.
void check_former_objects(db::Connection& conn, bool repair, CheckReport& report) {
  // A failure to list or drop is recorded as a database error; former_dropped is set only after a
  // successful drop, so unrepaired() counts the objects until then.
  auto former = db::former_objects(conn);
  if (!former) {
    report.database_error = former.error().message;
    return;
  }
  report.former_objects = std::move(*former);
  if (repair && !report.former_objects.empty()) {
    if (auto dropped = db::drop_former_objects(conn); !dropped) {
      report.database_error = dropped.error().message;
      return;
    }
    report.former_dropped = true;
  }
}

}  // namespace

// Every call counts, but only the first kMaxExamples examples are kept; format_check_report
// reports the rest as a number.
void Finding::add(std::string example) {
  ++count;
  if (examples.size() < kMaxExamples) examples.push_back(std::move(example));
}

// Tile files without a database, a database that could not be opened or read, or any quick_check
// problem all need a rebuild; a missing database with no files is an empty layer.
bool CheckReport::needs_rebuild() const {
  return (database_missing && tile_files > 0) || database_error.has_value() || !integrity_problems.empty();
}

// Findings count per item, while a needed rebuild and any former objects count as one each: a
// damaged database with 3 size mismatches and 2 empty directories gives 1 + 3 + 2 = 6.
std::int64_t CheckReport::problems() const {
  return (needs_rebuild() ? 1 : 0) + rows_without_file.count + files_without_row.count +
         size_mismatches.count + temp_files.count + misplaced.count + empty_dirs.count +
         (former_objects.empty() ? 0 : 1) +
         static_cast<std::int64_t>(template_faults.size());
}

// The same sum minus each finding's repaired count, with dropped former objects no longer counted;
// a needed rebuild and template faults are never repaired here.
std::int64_t CheckReport::unrepaired() const {
  return (needs_rebuild() ? 1 : 0) + rows_without_file.count - rows_without_file.repaired +
         files_without_row.count - files_without_row.repaired + size_mismatches.count -
         size_mismatches.repaired + temp_files.count - temp_files.repaired + misplaced.count -
         misplaced.repaired + empty_dirs.count - empty_dirs.repaired +
         (former_objects.empty() || former_dropped ? 0 : 1) + static_cast<std::int64_t>(template_faults.size());
}

Result<CheckReport> check_layer(const CacheLayer& layer, bool repair, std::int64_t now,
                                const InterruptFlag& interrupt) {
  CheckReport report;
  report.layer = layer.name;
  report.template_faults = template_faults(*layer.config);

  std::optional<db::Connection> conn;
  // meta.db is stat'ed through the LayerDir first, and database() is asked for its name only when
  // it exists, so a missing database is recorded rather than opened.
  auto db_file = layer.files->stat("meta.db");
  if (!db_file) return pass_error(db_file);
  auto db_name = *db_file ? layer.files->database("meta.db") : Result<std::string>(std::string());
  if (!db_name) return pass_error(db_name);
  if (!*db_file) {
    report.database_missing = true;
  } else if (auto opened = db::open_existing_db(*db_name, !repair); !opened) {
    report.database_error = opened.error().message;
  } else {
    conn.emplace(std::move(*opened));
    if (auto problems = db::quick_check(*conn); !problems) {
      report.database_error = problems.error().message;
    } else {
      report.integrity_problems = std::move(*problems);
    }
  }
  // A damaged database is not repaired row by row: its rows are not
  // trusted, and `rebuild` replaces it.
  const bool rows_usable = conn && !report.database_error && report.integrity_problems.empty();
  // Rows and the files they match are repaired only with usable rows; temporary files, misplaced
  // entries and empty directories are repaired on `repair` alone, since they do not depend on the
  // database.
  const bool mend = repair && rows_usable;
  report.compared = rows_usable;
  if (rows_usable) {
    if (auto compared = check_rows(*conn, *layer.files, mend, report, interrupt); !compared) return pass_error(compared);
  }
  // Former objects are looked for only when the row comparison ended without a database error or
  // an interruption.
  if (rows_usable && !report.database_error && !report.interrupted) check_former_objects(*conn, mend, report);

  // Each callback returns false to stop the scan, which is how an interruption or a database error
  // ends it early.
  auto scanned = scan_layer_files(
      *layer.files,
      [&](const FoundTile& tile) {
        ++report.tile_files;
        // Without usable rows, tile files are only counted.
        if (!rows_usable) return !interrupt.raised();
        auto row = db::get_tile_meta(*conn, tile.key);
        if (!row) {
          report.database_error = row.error().message;
          return false;
        }
        if (*row) return !interrupt.raised();
        // A file without a row that is younger than kInFlightSecs may belong to a store still
        // writing its row, so it is only counted apart.
        if (now - tile.file.mtime < kInFlightSecs) {
          ++report.recent_files_without_row;
          return true;
        }
        report.files_without_row.add(
            fmt::format("{} ({} bytes)", tile_name(tile.key), tile.file.size));
        if (mend) {
          // Looked up once more right before: the server may have written
          // the row since.
          auto again = db::get_tile_meta(*conn, tile.key);
          if (again && !*again) {
            auto removed = layer.files->remove(tile.file.relative);
            // Only a file actually removed counts as repaired and has its emptied directories
            // pruned.
            if (removed && *removed) {
              ++report.files_without_row.repaired;
              layer.files->remove_empty_dirs(tile.file.relative);
            }
          }
        }
        return !interrupt.raised();
      },
      [&](const FoundFile& temp) {
        // Temporary files get the same age grace as tile files.
        if (now - temp.mtime < kInFlightSecs) {
          ++report.recent_temp_files;
          return true;
        }
        report.temp_files.add(temp.path);
        if (repair) {
          auto removed = layer.files->remove(temp.relative);
          if (removed && *removed) {
            ++report.temp_files.repaired;
            layer.files->remove_empty_dirs(temp.relative);
          }
        }
        return !interrupt.raised();
      },
      ScanExtras{
          .on_misplaced =
              [&](const FoundMisplaced& found) {
                // No store makes these: whatever their age, they only stand
                // in the way of the next store of the tile.
                std::string example = fmt::format("{}: {}", tile_name(found.key), found.kind);
                if (repair) {
                  // A failed removal keeps the finding and adds the reason to its example instead
                  // of stopping the scan.
                  if (auto removed = remove_misplaced(*layer.files, found.key)) {
                    ++report.misplaced.repaired;
                    layer.files->remove_empty_dirs(found.relative);
                  } else {
                    example += fmt::format(" (not removed: {})", removed.error().message);
                  }
                }
                report.misplaced.add(std::move(example));
                return !interrupt.raised();
              },
          .on_empty_dir =
              [&](const FoundFile& dir) {
                report.empty_dirs.add(dir.path);
                // Whatever its age: only an empty directory is removed, and
                // a store that finds its directory gone makes it again.
                if (repair) {
                  auto removed = layer.files->remove_empty_dir(dir.relative);
                  if (removed && *removed) ++report.empty_dirs.repaired;
                }
                return !interrupt.raised();
              },
      });
  if (!scanned) return pass_error(scanned);
  // An interrupt raised after the last callback still marks the report unfinished.
  if (interrupt.raised()) report.interrupted = true;
  return report;
}

// A headline with row and file counts, then the database's state, each finding and a closing hint.
std::string format_check_report(const CheckReport& r, bool repair) {
  std::string out = fmt::format("Layer '{}': {} rows, {} tile files\n", r.layer, r.rows, r.tile_files);
  if (r.database_missing) {
    out += r.tile_files > 0 ? "  database: missing, while tile files exist\n"
                            : "  database: none yet (the layer holds nothing)\n";
  } else if (r.database_error) {
    out += fmt::format("  database: damaged: {}\n", *r.database_error);
  } else if (!r.integrity_problems.empty()) {
    out += fmt::format("  database: damaged: quick_check found {} problems\n", r.integrity_problems.size());
    for (std::size_t i = 0; i < r.integrity_problems.size() && i < kMaxExamples; ++i) {
      out += fmt::format("    {}\n", r.integrity_problems[i]);
    }
  } else {
    out += "  database: quick_check ok\n";
  }
  // Prints the count, the repaired count only in repair mode, the examples and the number not
  // shown: a count of 25 with 10 examples kept prints "... and 15 more".
  auto finding = [&](std::string_view what, const Finding& f, std::string_view repaired_as) {
    if (f.count == 0) {
      out += fmt::format("  {}: none\n", what);
      return;
    }
    out += fmt::format("  {}: {}", what, f.count);
    if (repair) out += fmt::format(" ({} {})", f.repaired, repaired_as);
    out += '\n';
    for (const std::string& e : f.examples) out += fmt::format("    {}\n", e);
    if (f.count > static_cast<std::int64_t>(f.examples.size())) {
      out += fmt::format("    ... and {} more\n", f.count - static_cast<std::int64_t>(f.examples.size()));
    }
  };
  // Row, file and former-object findings appear only when the comparison ran; otherwise, when
  // there are files, a note says they were not compared.
  if (r.compared) {
    finding("rows whose file is missing", r.rows_without_file, "rows deleted");
    finding("files without a row", r.files_without_row, "files deleted");
    finding("file_size different from the file", r.size_mismatches, "tiles deleted");
    if (!r.former_objects.empty()) {
      out += fmt::format("  left by an earlier gravlin: {} ({})\n", fmt::join(r.former_objects, ", "),
                         r.former_dropped ? "dropped"
                                          : "no longer used; the server drops them when it opens the database");
    }
  } else if (r.tile_files > 0) {
    out += "  rows and files: not compared without a usable database\n";
  }
  finding("temporary files left behind", r.temp_files, "deleted");
  finding("not a file in a tile's place", r.misplaced, "removed");
  finding("empty directories", r.empty_dirs, "removed");
  for (const std::string& fault : r.template_faults) {
    out += fmt::format("  template the tool refuses to seed or import with: {}\n", fault);
  }
  if (r.recent_files_without_row > 0 || r.recent_temp_files > 0) {
    out += fmt::format("  left alone (younger than {} s, a store may be in flight): {} files without a row, "
                       "{} temporary files\n",
                       kInFlightSecs, r.recent_files_without_row, r.recent_temp_files);
  }
  // A needed rebuild takes precedence over the hint about files without a row, which appears only
  // without repair while some remain.
  if (r.needs_rebuild()) {
    out += rebuild_hint(r.layer);
  } else if (r.files_without_row.count > r.files_without_row.repaired && !repair) {
    out += "  `check --repair` deletes files without a row; `rebuild` adds rows for them instead.\n";
  }
  if (r.interrupted) out += "  interrupted: the check did not finish\n";
  return out;
}

}  // namespace gravlin::cachetool
