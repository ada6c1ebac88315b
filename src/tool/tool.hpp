// gravlin-cache, the cache tool: its command line and the commands seed,
// stats, purge, check and rebuild. Kept out of cache_main.cpp so that tests
// link it.
//
// Reports go to standard output; log lines, progress and errors to standard
// error.
#pragma once

namespace gravlin::cachetool {

// Runs the tool and returns its exit status: 0 success, 1 the work failed
// (or check found problems), 2 the command line was rejected, 130 after
// SIGINT or SIGTERM.
int run_cache_tool(int argc, char** argv);

}  // namespace gravlin::cachetool
