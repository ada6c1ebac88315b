// The files of a layer directory as the store lays them out: tiles at
// <dir>/<z>/<x>/<y>.png (numbers in plain decimal) and the temporary files
// that a store writes beside a tile before renaming it into place
// ("<y>.png.tmp.<pid>.<n>").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "geo/tile_key.hpp"

namespace gravlin::cachetool {

class LayerDir;

// A file found in a layer directory.
struct FoundFile {
  std::string path;      // as shown: the layer directory's path joined with `relative`
  std::string relative;  // below the layer directory
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
};

struct FoundTile {
  TileKey key;
  FoundFile file;
};

// Something other than a regular file where a tile's file belongs (at
// <dir>/<z>/<x>/<y>.png): a directory, a symbolic link, a FIFO and the like.
// Every store of that tile fails or is not read back, so it only stands in
// the way.
struct FoundMisplaced {
  TileKey key;
  std::string path;      // as shown
  std::string relative;  // below the layer directory
  std::string kind;      // "a directory", "a symbolic link", ...
  std::int64_t mtime = 0;
};

// What scan_layer_files met besides tiles and temporary files.
struct ScanTotals {
  std::int64_t other_files = 0;  // anything else below <dir>/<z>/<x>/
};

// The optional visitors of scan_layer_files.
struct ScanExtras {
  // Something in a tile's place that is not a regular file (it is not an
  // "other file" then).
  std::function<bool(const FoundMisplaced&)> on_misplaced;
  // A column directory (<dir>/<z>/<x>) with nothing in it, and then a zoom
  // directory (<dir>/<z>) that holds nothing but such columns; the visitor
  // may remove each as it comes (a zoom's columns come before the zoom).
  // `size` is 0.
  std::function<bool(const FoundFile&)> on_empty_dir;
};

// Visits every tile file and every temporary file below the layer
// directory, one directory at a time (directories and files in no
// particular order), each reached through the directory's descriptor. Only
// regular files count; a name whose numbers are not plain decimal within
// range (z < 256, x and y < 2^32, no leading zeros) is an "other file".
// A visitor that returns false ends the walk early. A missing layer
// directory has no files; a zoom or column directory that is a symbolic
// link is refused (LayerDir records it) and ends the walk with that error;
// a directory that cannot be read is an error with the operating system's
// message and the path.
Result<ScanTotals> scan_layer_files(const LayerDir& layer_dir,
                                    const std::function<bool(const FoundTile&)>& on_tile,
                                    const std::function<bool(const FoundFile&)>& on_temp,
                                    const ScanExtras& extras = {});

// Removes what stands in the place of the tile `key` in `layer_dir` when it
// is not a regular file: a symbolic link, a FIFO or the like is unlinked
// (never followed), a directory removed with everything in it. Every step
// goes through descriptors opened without following links, from the layer
// directory's descriptor down (a link on the way to the tile's place is
// refused, as LayerDir does), so nothing outside the layer directory is
// touched, and a directory on another file system (a mount) is not entered.
// A regular file there, or nothing, is left alone. The error names what
// could not be removed.
Result<void> remove_misplaced(const LayerDir& layer_dir, TileKey key);

// True for a name such as "12.png.tmp.4711.3".
bool is_temp_name(std::string_view name);

// "<z>/<x>/<y>.png": a tile's file below its layer directory.
std::string tile_relative_path(TileKey key);

}  // namespace gravlin::cachetool
