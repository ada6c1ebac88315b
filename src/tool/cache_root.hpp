// cache_dir as gravlin-cache opens it: once, before the tool becomes the
// cache's owner, and decided from the descriptor, never from a path looked
// up again later.
//
// cache_dir is opened without following a link in its own place, unless the
// link can be trusted: root owns it, or the user who runs the tool, and the
// directory that holds it belongs to root (or that user) and nobody else may
// write there, so nobody else can have made or changed it (systemd's
// /var/cache/gravlin, a link into /var/cache/private, is such a link). Any
// other link there is refused. The directories above cache_dir are the
// system's and are looked up as usual. Everything below cache_dir (the
// layers' directories, their databases, the tiles) is then reached through
// the descriptor without following any link (util/beneath.hpp, LayerDir).
// A layer named by an absolute path is a directory of its own, opened the
// same way as cache_dir.
//
// Not thread-safe; the LayerDirs it hands out are.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tool/common.hpp"
#include "tool/layer_dir.hpp"
#include "error.hpp"
#include "util/fd.hpp"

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
  // Why the tool refuses this cache whoever runs it: a link where none may
  // be, or a layer whose directory lies outside cache_dir. The whole message.
  std::optional<std::string> refusal;
};

// A directory's identity.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const DirId&, const DirId&) = default;
};

class CacheRoot {
 public:
  // Opens cache_dir (or, when it does not exist, the nearest directory
  // above it) and each absolute layer's directory, and looks at the layers'
  // directories and databases through them, as the user `euid`: the survey.
  // An error only for a failure other than a missing, unreachable or refused
  // path (which the survey records).
  static Result<CacheRoot> open(const std::string& cache_dir, const std::vector<CacheLayer>& layers, uid_t euid);

  CacheRoot(CacheRoot&&) noexcept = default;
  CacheRoot& operator=(CacheRoot&&) noexcept = default;
  CacheRoot(const CacheRoot&) = delete;
  CacheRoot& operator=(const CacheRoot&) = delete;

  const CacheSurvey& survey() const { return survey_; }

  // Opens each layer's directory through the descriptors opened before and
  // sets its CacheLayer::files, as whoever the process runs as now. A layer
  // whose directory does not exist gets a LayerDir that holds nothing until
  // LayerDir::make() makes it (and cache_dir, when that is missing too).
  // Errors: a link on the way (recorded in links()), or the system's.
  Result<void> open_layers(std::vector<CacheLayer>& layers);

  // cache_dir and the layers' directories that exist now.
  std::vector<DirId> directories() const;

  // The links met inside the cache, by every LayerDir of this run.
  const std::shared_ptr<LinksMet>& links() const { return links_; }

  // A directory opened from outside the cache: cache_dir, or an absolute
  // layer's. When it does not exist, the nearest existing directory above
  // it, and the names that lead from there to it. Shared with the LayerDirs
  // that make their directories in it later.
  struct Root {
    std::string path;
    FileDescriptor dir;
    std::string nearest_path;
    FileDescriptor nearest;
    std::string missing;
  };

 private:
  CacheRoot() = default;

  CacheSurvey survey_;
  std::shared_ptr<Root> cache_ = std::make_shared<Root>();
  std::map<std::string, std::shared_ptr<Root>> absolute_;  // by layer name
  std::vector<std::shared_ptr<LayerDir>> layers_;
  std::shared_ptr<LinksMet> links_ = std::make_shared<LinksMet>();
};

}  // namespace gravlin::cachetool
