// The version of this build, for gravlin-cache --version and the server's
// metrics page (gravlin_build_info): CMake's project version and,
// when it was built from a git checkout, the commit (with "-dirty" when the
// checkout had changes). The commit is read at every build; a source tree
// without git metadata (a release tarball) has none. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace gravlin {

// "0.1.0".
std::string_view version();
// "cfd0311ab12c" or "cfd0311ab12c-dirty"; "" when not built from git.
std::string_view commit();

// The --version line of `program`: "gravlin-cache 0.1.0 (commit
// cfd0311ab12c)", or "gravlin-cache 0.1.0" without a commit. No line feed.
std::string version_line(std::string_view program);

}  // namespace gravlin
