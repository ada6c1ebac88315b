// MBTiles files (version 1.3): a map's tiles in one SQLite file, the form in
// which desktop GIS, GDAL and mobile map apps take a region along for use
// without a network. A `metadata` table of name/value text pairs and a
// `tiles` table (zoom_level, tile_column, tile_row, tile_data) whose rows
// count from the south (TMS): XYZ row y of zoom z is stored as 2^z - 1 - y.
// Both classes speak XYZ keys and do the flip themselves.
//
// Like every SQLite call of the program, these live on the db side. Neither
// class is thread-safe: one thread at a time uses an object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "error.hpp"
#include "geo/tile_key.hpp"

namespace gravlin::db {

// The highest zoom level an MBTiles file may hold for these classes.
inline constexpr std::uint8_t kMaxMbtilesZoom = 30;

// The TMS row of XYZ row `y` at zoom `z`, and the other way round (the flip
// is its own inverse). REQUIRES: z <= kMaxMbtilesZoom, y < 2^z.
constexpr std::uint32_t flip_row(std::uint8_t z, std::uint32_t y) {
  return static_cast<std::uint32_t>((std::uint64_t{1} << z) - 1 - y);
}

// Writes a new MBTiles file. Tiles go in transactions of
// kTilesPerTransaction; without a rollback journal, since a file that was not
// finished is thrown away whole (the caller writes under a temporary name).
class MbtilesWriter {
 public:
  static constexpr std::size_t kTilesPerTransaction = 2000;

  // Creates the file at `path` (it must not exist: created exclusively) and
  // its schema: both tables, their unique indexes (`name` on metadata.name,
  // `tile_index` on the tile key) and the MBTiles application_id. An error
  // with the operating system's or SQLite's message, prefixed with the path.
  static Result<MbtilesWriter> create(const std::string& path);

  MbtilesWriter(MbtilesWriter&&) noexcept;
  MbtilesWriter& operator=(MbtilesWriter&&) noexcept;
  MbtilesWriter(const MbtilesWriter&) = delete;
  MbtilesWriter& operator=(const MbtilesWriter&) = delete;
  // Closes the file; what finish() did not commit is lost.
  ~MbtilesWriter();

  // Adds the tile at XYZ `key`. REQUIRES: key.z <= kMaxMbtilesZoom, each key
  // once, finish() not called yet.
  Result<void> add_tile(TileKey key, std::string_view data);

  // Sets the metadata entry `name` (replacing an earlier value).
  Result<void> put_metadata(std::string_view name, std::string_view value);

  // Commits what is pending and closes the file. The file's pages are left
  // to the caller to flush (fsync). Afterwards the object holds nothing.
  Result<void> finish();

 private:
  struct Handle;
  explicit MbtilesWriter(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> h_;
};

// A tile's key, size and kind, without its bytes.
struct MbtilesEntry {
  TileKey key;  // XYZ
  std::int64_t bytes = 0;
  // tile_data is a BLOB that starts with the PNG signature (only looked at
  // for a tile within the reader's size cap)
  bool png = false;
  bool too_large = false;  // more bytes than the reader's cap
  // The key came earlier in this pass: the row is a second copy of a tile.
  bool duplicate = false;
};

struct MbtilesTile {
  TileKey key;  // XYZ
  // The bytes; null for a tile over the reader's cap, whose bytes are not
  // read.
  TileBytes data;
  std::int64_t bytes = 0;  // the size tile_data has, read or not
  bool too_large = false;
  // These very bytes are a BLOB that starts with the PNG signature.
  bool png = false;
};

// Reads an MBTiles file, opened read-only. A `tiles` view (as some writers
// make over tables of their own) reads like a table.
//
// Everything a reader reads comes from one snapshot of the file: it holds a
// read transaction from open() until it is destroyed, so another process
// that writes the file meanwhile changes nothing it sees. (A view may still
// compute other values on every read: check the bytes where they are used.)
// Each pass over the tiles (scan(), or a walk of next() calls) yields each
// key once; a later row with a key seen before in that pass is a duplicate.
class MbtilesReader {
 public:
  // Opens the file and checks that it is a regular file (without waiting on
  // a FIFO or the like in its place) and an SQLite database with a
  // `metadata` (name, value) and a `tiles` (zoom_level, tile_column,
  // tile_row, tile_data) table or view. Tiles over `max_tile_bytes` are
  // counted, never read; a value the file computes beyond it (from a view)
  // ends the read with an error. The error says "<path> is not an MBTiles
  // file: <reason>", or "<path>: not a regular file", or gives the
  // operating system's message when the file cannot be opened.
  static Result<MbtilesReader> open(const std::string& path, std::uint64_t max_tile_bytes);

  MbtilesReader(MbtilesReader&&) noexcept;
  MbtilesReader& operator=(MbtilesReader&&) noexcept;
  MbtilesReader(const MbtilesReader&) = delete;
  MbtilesReader& operator=(const MbtilesReader&) = delete;
  ~MbtilesReader();

  // Every metadata entry (a NULL reads as "").
  Result<std::map<std::string, std::string>> metadata();

  // Calls `visit` for each tile row, in no particular order, without
  // reading more of its data than the signature; stops at the first error
  // `visit` returns and passes it on. A tile whose key is not integers
  // within its zoom level's grid (zoom 0..kMaxMbtilesZoom) is an error
  // naming it.
  Result<void> scan(const std::function<Result<void>(const MbtilesEntry&)>& visit);

  // The next tile (a NULL tile_data reads as no bytes), or nothing after
  // the last; the first call after the last starts again. Duplicates are
  // skipped. Keys are checked as by scan().
  Result<std::optional<MbtilesTile>> next();

  // Calls `tick` every so many steps of SQLite's work, also while a single
  // row takes long (a sort, a recursive view): for progress lines. A tick
  // that returns true interrupts the read, which fails with "interrupted".
  // An empty function removes it.
  void on_progress(std::function<bool()> tick);

 private:
  struct Handle;
  explicit MbtilesReader(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> h_;
};

}  // namespace gravlin::db
