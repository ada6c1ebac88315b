// Who gravlin-cache runs as: the owner of the cache it works on.
//
// The server runs as its own user (for the packaged service a systemd
// dynamic user with UMask=0077). A directory or database that the tool
// creates as anyone else, root above all, is one the server cannot write:
// every later store into it fails, and eviction deletes rows whose files
// stay. So before it opens or creates anything in a cache, the tool looks at
// who owns it:
//
//   - run by the owner: it runs as it is;
//   - run by root on a cache owned by another user: it becomes that user
//     (supplementary groups, group, then user, each checked) and keeps no
//     privilege, except CAP_DAC_READ_SEARCH alone when the owner could not
//     otherwise reach the cache (systemd keeps a DynamicUser= cache under
//     /var/cache/private, which only root may enter);
//   - run by anyone else: it refuses, exit status 2, and says how to run it;
//   - a cache whose directories and databases belong to several users: it
//     refuses, exit status 2, and says how to give it back to one.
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

#include <optional>
#include <string>
#include <vector>

#include "cachetool/common.hpp"
#include "config.hpp"
#include "error.hpp"

namespace gravlin::cachetool {

// A path's owner.
struct Ownership {
  uid_t uid = 0;
  gid_t gid = 0;
  friend bool operator==(const Ownership&, const Ownership&) = default;
};

// What the tool found before touching the cache.
struct CacheSurvey {
  std::string cache_dir;
  // The owner of cache_dir; nothing when it does not exist.
  std::optional<Ownership> owner;
  // When cache_dir does not exist: the nearest existing directory above it
  // and its owner.
  std::string nearest;
  Ownership nearest_owner;
  // The layer directories and databases (with their -wal and -shm files)
  // that exist, with their owners.
  std::vector<std::pair<std::string, Ownership>> parts;
  // A path that could not be examined: the path and the operating system's
  // error (a directory above it closed to this user).
  std::optional<std::pair<std::string, std::string>> unreachable;
};

// Looks at cache_dir and at each layer's directory and database (stat,
// following symbolic links; nothing is opened or created). An error only
// for a failure other than a missing or unreachable path.
Result<CacheSurvey> survey_cache(const std::string& cache_dir, const std::vector<Layer>& layers);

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

// Decides for a process whose effective user is `euid`.
RunAs decide_run_as(const CacheSurvey& survey, uid_t euid, const CommandLine& command);

// Surveys, decides and acts: switches, or prints the refusal. Returns
// kExitOk to go on, kExitUsage after a refusal, kExitFailed when the switch
// itself failed (the error is printed).
// REQUIRES: no other thread runs yet.
int run_as_cache_owner(const Config& config, const std::vector<Layer>& layers, const CommandLine& command);

// The lowest and highest user ids systemd gives dynamic users (DynamicUser=).
inline constexpr uid_t kDynamicUidMin = 61184;
inline constexpr uid_t kDynamicUidMax = 65519;

}  // namespace gravlin::cachetool
