// Who gravlin-cache runs as: the owner of the cache it works on.
//
// The server runs as its own user (for the packaged service a systemd
// dynamic user with UMask=0077). A directory or database that the tool
// creates as anyone else, root above all, is one the server cannot write:
// every later store into it fails, and eviction deletes rows whose files
// stay. So before it opens or creates anything in a cache, the tool opens
// cache_dir (CacheRoot) and looks at who owns it:
//
//   - run by the owner: it runs as it is;
//   - run by root on a cache owned by another user: it becomes that user,
//     with that user's own primary group (from the user database, or the
//     group of the same number for a user the database does not know, as a
//     systemd dynamic user is while its unit is stopped; never group root)
//     and no supplementary group, and keeps no privilege at all: the
//     directories it needs were opened before the switch, so no capability
//     is needed to reach them afterwards;
//   - run by anyone else: it refuses, exit status 2, and says how to run it;
//   - a cache whose directories and databases belong to several users, or
//     with a link where none may be (see cache_root.hpp): it refuses, exit
//     status 2, and says why.
//
// A cache_dir that does not exist yet belongs to whoever owns the nearest
// directory above it: root creates it as that user (as itself when that is
// root: a service that runs as another user then needs its cache made first,
// as systemd makes the packaged service's); anyone else creates it as
// themselves.
//
// Not thread-safe: call run_as_cache_owner() before the process starts any
// thread (the capability calls act on the calling thread only).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tool/cache_root.hpp"
#include "tool/common.hpp"
#include "config.hpp"
#include "error.hpp"

namespace gravlin::cachetool {

// What to do about the survey.
struct RunAs {
  enum class Kind { AsIs, Switch, Refuse };
  Kind kind = Kind::AsIs;
  // Switch: the user and group to become.
  Ownership target;
  // The path whose owner decided it (cache_dir, or the directory it is to
  // be created in).
  std::string decided_by;
  // Refuse: the error message, without "Error: ", each line ending in a
  // line feed.
  std::string message;
};

// How the refusal tells the user to run the tool: the command line as given
// (program name and arguments, each quoted for a shell where needed), and
// with the configuration file's path made absolute (for systemd-run, which
// starts in /).
struct CommandLine {
  std::string as_given;
  std::string absolute;
};
CommandLine describe_command_line(int argc, char** argv, const std::string& config_path);

// The primary group of a user as the user database gives it; nothing for a
// user it does not know.
using GroupLookup = std::function<std::optional<gid_t>(uid_t)>;
std::optional<gid_t> primary_group(uid_t uid);

// Decides for a process whose effective user is `euid`; the group to switch
// to comes from `groups`.
RunAs decide_run_as(const CacheSurvey& survey, uid_t euid, const CommandLine& command,
                    const GroupLookup& groups = primary_group);

// What run_as_cache_owner did: the exit status to end with, or kExitOk and
// the open cache to work on.
struct OwnerRun {
  int status = kExitOk;
  std::optional<CacheRoot> root;
};

// Opens the cache, decides and acts: switches, or prints the refusal; then
// opens the layers' directories and sets each CacheLayer::files. The status is
// kExitUsage after a refusal (a link met while opening the layers
// included), kExitFailed when the switch or an open failed (the error is
// printed).
// REQUIRES: no other thread runs yet.
OwnerRun run_as_cache_owner(const Config& config, std::vector<CacheLayer>& layers, const CommandLine& command);

// "alice (uid 1000)" or "uid 64123".
std::string describe_user(uid_t uid);

// The lowest and highest user ids systemd gives dynamic users (DynamicUser=).
inline constexpr uid_t kDynamicUidMin = 61184;
inline constexpr uid_t kDynamicUidMax = 65519;

}  // namespace gravlin::cachetool
