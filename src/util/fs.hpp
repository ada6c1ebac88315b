// Directory creation shared by the tile store and the metadata database.
#pragma once

#include <string>

#include "error.hpp"

namespace gravlin {

// Creates directory `path` and every missing ancestor, with permission bits
// 0777 reduced by the umask. An existing directory is no error, including one
// that another thread or process creates at the same moment. On failure the
// error is the operating system's ("<reason> (os error <code>)").
// Blocking: call it only where file-system work is allowed.
Result<void> create_dir_all(const std::string& path);

}  // namespace gravlin
