// SQLite opening the databases of a directory that gravlin-cache holds open,
// through its descriptor rather than by path.
//
// SQLite opens its files by name: the database, then its -wal, -shm and
// -journal files beside it, some of them long after the first open. A name
// would be looked up from the root again each time, through every link and
// every directory above the cache, with whatever the process may pass. So a
// database of a directory held open is given to SQLite as
// "/proc/self/fd/<N>/meta.db", N a duplicate of the directory's descriptor
// (sqlite_name_in), and two things make SQLite keep to that descriptor:
//
//   - A file layer of our own (a copy of SQLite's "unix" one, made the
//     process's default) keeps such a name as it is. SQLite's own would turn
//     it into the directory's path by reading the /proc link, and open that
//     path from the root. Kept, the name leads the kernel through the
//     descriptor straight into the directory: no directory above it is
//     looked at, and none needs to be open to the process.
//   - The "unix" layer's open, stat, access and unlink calls (replaced
//     through its xSetSystemCall interface) resolve the part of such a name
//     after the descriptor with open_beneath (util/beneath.hpp): never
//     through a link, not even one in the file's own place, and they open
//     only a regular file, without waiting on a FIFO. Every other name goes
//     to the system as before.
//
// Should a later SQLite not offer those calls under these names, the first
// part still holds and install_sqlite_dir_vfs() says so: the callers then
// check the files' kinds through the descriptor before SQLite opens them
// (LayerDir does so in any case, for its messages).
//
// Process-wide: install once, before any thread uses SQLite. The names stay
// valid while the process lives (the duplicates are never closed).
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace gravlin::cachetool {

// Installs the file layer and the calls above (once; later calls only
// answer). True when SQLite resolves such names without following a link
// and opens only regular files there; false when only the first part is in
// place.
bool install_sqlite_dir_vfs();

// The name under which SQLite opens `name` in the directory `dir` (a
// descriptor, O_PATH will do): "/proc/self/fd/<N>/<name>". Registers a
// duplicate N of `dir` the first time `dir`'s directory is seen. An error
// when no descriptor is left. REQUIRES: install_sqlite_dir_vfs() was called.
Result<std::string> sqlite_name_in(int dir, std::string_view name);

// For tests: with false, the replaced calls pass every name to the system,
// as on an SQLite without them.
void redirect_sqlite_calls_for_test(bool on);

}  // namespace gravlin::cachetool
