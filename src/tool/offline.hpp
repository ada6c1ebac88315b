// The commands that take a layer offline and bring it back: `export` (a
// layer's tiles into an MBTiles file) and `import` (an MBTiles file into a
// layer's cache). Each works on exactly one layer.
#pragma once

#include <string>
#include <vector>

#include "tool/common.hpp"
#include "tool/mbtiles_export.hpp"
#include "config.hpp"

namespace gravlin::cachetool {

struct ImportOptions {
  std::string path;  // the MBTiles file
  // Store fresh tiles again, and import even when the layer's size limit
  // would be exceeded.
  bool force = false;
};

// Exit statuses as for the other commands: 2 for input refused before any
// work (more than one layer, an existing file without --force for export,
// a file that is not an MBTiles file of PNG tiles for import), 1 when the
// work failed or the size limit refused, 130 when interrupted.
int export_command(const Config& config, const std::vector<CacheLayer>& layers, const ExportOptions& options);
int import_command(const Config& config, const std::vector<CacheLayer>& layers, const ImportOptions& options);

}  // namespace gravlin::cachetool
