/*
 * Opens cache_dir and each absolute layer's directory once, from descriptors, and builds both the
 * survey and the LayerDirs from them. CacheRoot::open calls open_into for each root. open_into
 * uses open_root, which follows a link in the last name only when distrust finds nothing against
 * it. When the directory is missing, open_into climbs to the nearest existing ancestor and keeps
 * the missing names below it. look then stats each layer directory and database file beneath the
 * opened descriptor, records its owner, or ends the survey with a refusal or an unreachable path.
 * open_layers, called later, reuses the same shared Root objects through open_below, and each
 * LayerDir keeps its creating variant so that cache_dir and the layer directory can be made later
 * beneath the nearest ancestor.
 */
#include "tool/cache_root.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "tool/owner.hpp"
#include "util/beneath.hpp"

namespace gravlin::cachetool {
namespace {

namespace fs = std::filesystem;

// Links followed in a row to reach a trusted cache_dir, at most.
constexpr int kMaxLinks = 8;

// Joins with one slash: an empty `relative` gives `base`, and an empty or "." `base` gives
// `relative`, so join(".", "a") is "a" and join("x/", "a") is "x/a".
std::string join(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  if (base.empty() || base == ".") return std::string(relative);
  return base.ends_with('/') ? fmt::format("{}{}", base, relative) : fmt::format("{}/{}", base, relative);
}

// Keeps a lone "/"; "a//" becomes "a", because fs::path("a/").filename() is empty and open_root
// would then open the path whole instead of checking its last name.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// The owner of whatever `fd` refers to, read with fstat on the descriptor rather than by looking
// the path up again.
Ownership owner_of(int fd) {
  struct stat st {};
  (void)::fstat(fd, &st);
  return {st.st_uid, st.st_gid};
}

// How a directory opened from outside the cache came out.
struct Opened {
  // Found carries fd; Missing covers ENOENT and ENOTDIR on the way; Unreachable is a permission
  // error; Refused is an untrusted link, with the message to show.
  enum class Kind { Found, Missing, Unreachable, Refused };
  Kind kind = Kind::Missing;
  FileDescriptor fd;
  std::string message;  // Unreachable: the system's; Refused: the refusal
};

// Sorts an errno from opening a directory: ENOENT or ENOTDIR give Missing (the default Opened),
// EACCES gives Unreachable with the system's text, and any other errno is an error naming `path`.
Result<Opened> sorted(int err, const std::string& path) {
  if (err == ENOENT || err == ENOTDIR) return Opened{};
  if (err == EACCES) return Opened{Opened::Kind::Unreachable, {}, Error::from_errno(err).message};
  return fail(fmt::format("{}: {}", path, Error::from_errno(err).message));
}

// Why a link at `name` in `holder` is not to be followed; nothing when root
// (or the user `euid`) owns it and the directory that holds it, and nobody
// else may write that directory.
std::optional<std::string> distrust(int holder, const std::string& name, uid_t euid) {
  struct stat link {}, dir {};
  // If either stat fails, that is itself the reason given, so a link that cannot be examined is
  // not followed.
  if (::fstatat(holder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(holder, &dir) != 0) {
    return "that could not be examined";
  }
  // Only root and `euid` are trusted owners; when euid is 0 that is root alone.
  auto trusted = [&](uid_t uid) { return uid == 0 || uid == euid; };
  if (!trusted(link.st_uid)) return fmt::format("owned by {}", describe_user(link.st_uid));
  if (!trusted(dir.st_uid)) return fmt::format("in a directory owned by {}", describe_user(dir.st_uid));
  // A holder that group or others may write is refused even when root owns it, since another
  // writer could replace the link.
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "in a directory that others may write";
  return std::nullopt;
}

// Opens the directory at `path`: its last name not through a link, unless
// the link is to be trusted (then through it, and through a chain of such
// links); the directories above it as the system finds them.
Result<Opened> open_root(const std::string& given, uid_t euid) {
  const std::string path = without_trailing_slashes(given);
  const fs::path p(path);
  std::string name = p.filename().string();
  // Such a path has no last name of its own to check, so it is opened whole, as the system
  // resolves it.
  if (name.empty() || name == "." || name == "..") {  // "/", ".", "..", "a/.."
    FileDescriptor fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return sorted(errno, path);
    return Opened{Opened::Kind::Found, std::move(fd), {}};
  }
  const std::string above = p.parent_path().string();
  // The parent is opened as the system finds it, links included; a bare name such as "cache" has
  // an empty parent, which means the working directory.
  FileDescriptor holder(::open(above.empty() ? "." : above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!holder.valid()) return sorted(errno, above);
  // Each pass opens `name` in `holder` without following a link. On a trusted link it reads the
  // target and moves `holder` and `name` to the target's parent and last name, so each hop of a
  // chain is weighed in the directory that holds it.
  for (int links = 0;; ++links) {
    FileDescriptor fd(::openat(holder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return Opened{Opened::Kind::Found, std::move(fd), {}};
    const int err = errno;
    struct stat st {};
    // A link opened this way fails with ENOTDIR or ELOOP, and so may a plain file, so fstatat
    // without following confirms that the name is a link before it is weighed.
    const bool link = (err == ENOTDIR || err == ELOOP) &&
                      ::fstatat(holder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (!link) {
      // After at least one hop, ENOENT means the link's target is missing, so it is an error
      // rather than Missing.
      if (links > 0 && err == ENOENT) return fail(fmt::format("{} is a symbolic link to a directory that does not exist", path));
      return sorted(err, path);
    }
    if (auto why = distrust(holder.get(), name, euid)) {
      return Opened{Opened::Kind::Refused, {},
                    fmt::format("{} is a symbolic link {}: gravlin-cache follows a link to a cache only when the "
                                "link and the directory that holds it belong to root{} and nobody else may write "
                                "that directory (as with systemd's /var/cache/NAME), since whoever can change it "
                                "could steer the tool into any directory. Point the configuration at the directory "
                                "the link leads to.",
                                path, *why, euid == 0 ? "" : " or to you")};
    }
    // With kMaxLinks 8, passes 0 to 7 may follow a link, and a ninth link in the chain ends in
    // ELOOP.
    if (links == kMaxLinks) return fail(fmt::format("{}: {}", path, Error::from_errno(ELOOP).message));
    std::array<char, PATH_MAX> buf{};
    const ssize_t n = ::readlinkat(holder.get(), name.c_str(), buf.data(), buf.size());
    // A read that fills the buffer may have cut the target short, so it counts as too long; an
    // empty target also fails.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) {
      return fail(fmt::format("{}: {}", path, Error::from_errno(n < 0 ? errno : ENAMETOOLONG).message));
    }
    const fs::path target(std::string(buf.data(), static_cast<std::size_t>(n)));
    // A relative target is resolved from the link's own directory; an absolute one ignores the
    // base.
    const int base = target.is_absolute() ? AT_FDCWD : holder.get();
    const std::string target_name = target.filename().string();
    const std::string target_above = target.parent_path().string();
    // A target ending in "/", "." or ".." is opened whole. Otherwise only its parent is opened
    // here, and its last name goes round the loop again without following: for the target
    // "../private/gravlin", "../private" is opened from holder and the next pass opens "gravlin"
    // in it.
    const bool whole = target_name.empty() || target_name == "." || target_name == "..";
    FileDescriptor next(::openat(base, whole ? target.c_str() : (target_above.empty() ? "." : target_above.c_str()),
                                 O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ENOENT) return fail(fmt::format("{} is a symbolic link to a directory that does not exist", path));
      return sorted(errno, path);
    }
    if (whole) return Opened{Opened::Kind::Found, std::move(next), {}};
    holder = std::move(next);
    name = target_name;
  }
}

// Opens `root.path` into `root` (or the nearest directory above it) and
// records what the survey must know; false when the survey ends here
// (unreachable or refused).
Result<bool> open_into(auto& root, CacheSurvey& s, uid_t euid, std::optional<Ownership>& owner,
                       std::optional<Ownership>* nearest_owner) {
  auto opened = open_root(root.path, euid);
  if (!opened) return pass_error(opened);
  // Records why the survey ends, as the refusal or as the unreachable path with its message, and
  // returns false.
  auto stop = [&](const std::string& path, Opened& o) {
    if (o.kind == Opened::Kind::Refused) {
      s.refusal = std::move(o.message);
    } else {
      s.unreachable.emplace(path, std::move(o.message));
    }
    return false;
  };
  if (opened->kind == Opened::Kind::Found) {
    owner = owner_of(opened->fd.get());
    root.dir = std::move(opened->fd);
    return true;
  }
  if (opened->kind != Opened::Kind::Missing) return stop(root.path, *opened);
  // The nearest directory above that exists; the names below it lead to
  // the missing one.
  fs::path p = fs::path(without_trailing_slashes(root.path)).lexically_normal();
  std::string missing = p.filename().string();
  for (;;) {
    fs::path up = p.parent_path();
    // A relative path climbs to "."; when the parent equals the path ("/" or "."), nothing is left
    // to climb.
    if (up.empty()) up = ".";
    if (up == p) return fail(fmt::format("{}: no directory above it exists", root.path));
    p = up;
    auto above = open_root(p.string(), euid);
    if (!above) return pass_error(above);
    if (above->kind == Opened::Kind::Found) {
      if (nearest_owner != nullptr) *nearest_owner = owner_of(above->fd.get());
      root.nearest_path = p.string();
      root.nearest = std::move(above->fd);
      root.missing = std::move(missing);
      return true;
    }
    if (above->kind != Opened::Kind::Missing) return stop(p.string(), *above);
    missing = join(p.filename().string(), missing);
  }
}

// Looks at `relative` below `dir` (not following a link in its place) and
// adds its owner to the survey's parts as `shown`. False when the survey
// ends here.
Result<bool> look(int dir, const std::string& base, const std::string& relative, const std::string& shown,
                  CacheSurvey& s) {
  struct stat st {};
  // The S_ISLNK check below shows that stat_beneath does not follow a link at the last name; such
  // a link is refused.
  if (stat_beneath(dir, relative, st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      s.refusal = link_refusal(shown);
      return false;
    }
    s.parts.emplace_back(shown, Ownership{st.st_uid, st.st_gid});
    return true;
  }
  const int err = errno;
  // A missing part is fine, as there is nothing to own yet. ELOOP names the first link on the way
  // when one is found, EXDEV means the name led outside the directory, and EACCES is unreachable.
  // Any other errno is an error.
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return true;
    case ELOOP:
      s.refusal = link_refusal(join(base, first_link_beneath(dir, relative).value_or(relative)));
      return false;
    case EXDEV:
      s.refusal = fmt::format(
          "{} lies outside {}, where its layer's name leads: gravlin-cache works only below cache_dir. Name the "
          "layer by an absolute path to keep its directory elsewhere.",
          shown, base);
      return false;
    case EACCES:
      s.unreachable.emplace(shown, Error::from_errno(err).message);
      return false;
    default:
      return fail(fmt::format("{}: {}", shown, Error::from_errno(err).message));
  }
}

}  // namespace

// Surveys in order, cache_dir first and then each layer as given. The first refusal or unreachable
// path returns the CacheRoot as far as it got, so the survey holds at most one of them.
Result<CacheRoot> CacheRoot::open(const std::string& cache_dir, const std::vector<CacheLayer>& layers, uid_t euid) {
  CacheRoot r;
  CacheSurvey& s = r.survey_;
  // An empty cache_dir means the working directory.
  s.cache_dir = cache_dir.empty() ? std::string(".") : cache_dir;
  r.cache_->path = s.cache_dir;
  std::optional<Ownership> nearest_owner;
  auto top = open_into(*r.cache_, s, euid, s.owner, &nearest_owner);
  if (!top) return pass_error(top);
  if (!*top) return r;
  // When cache_dir is missing, the survey shows the nearest existing directory and its owner in
  // its place.
  if (!s.owner) {
    s.nearest = r.cache_->nearest_path;
    s.nearest_owner = nearest_owner.value_or(Ownership{});
  }
  for (const CacheLayer& layer : layers) {
    // Each database is looked at as three files, meta.db and its -wal and -shm companions, shown
    // as db_path with those suffixes.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"meta.db", layer.db_path}, {"meta.db-wal", layer.db_path + "-wal"}, {"meta.db-shm", layer.db_path + "-shm"}};
    // A name starting with "/" is a directory of its own, opened like cache_dir and kept in
    // absolute_ for open_layers; when it is missing, its files are not looked at.
    if (layer.name.starts_with('/')) {
      auto& held = r.absolute_[layer.name];
      held = std::make_shared<Root>();
      Root& root = *held;
      root.path = layer.dir;
      std::optional<Ownership> owner;
      auto opened = open_into(root, s, euid, owner, nullptr);
      if (!opened) return pass_error(opened);
      if (!*opened) return r;
      if (!owner) continue;
      s.parts.emplace_back(layer.dir, *owner);
      for (const auto& [name, shown] : files) {
        auto looked = look(root.dir.get(), layer.dir, name, shown, s);
        if (!looked) return pass_error(looked);
        if (!*looked) return r;
      }
      continue;
    }
    // Below cache_dir: a name that leads out of it is refused even before
    // cache_dir exists.
    const int dir = r.cache_->dir.valid() ? r.cache_->dir.get() : r.cache_->nearest.get();
    const std::string base = r.cache_->dir.valid() ? r.cache_->path : r.cache_->nearest_path;
    const std::string relative = r.cache_->dir.valid() ? layer.name : join(r.cache_->missing, layer.name);
    auto looked = look(dir, base, relative, layer.dir, s);
    if (!looked) return pass_error(looked);
    if (!*looked) return r;
    // Without cache_dir there are no database files below it to look at.
    if (!r.cache_->dir.valid()) continue;
    for (const auto& [name, shown] : files) {
      looked = look(dir, base, join(layer.name, name), shown, s);
      if (!looked) return pass_error(looked);
      if (!*looked) return r;
    }
  }
  return r;
}

namespace {

// The error for `err` met at `relative` below `dir` (shown as `base`): for
// ELOOP, the refusal of the link found on the way, recorded in `links`.
Error link_error(int dir, const std::string& base, const std::string& relative, int err, LinksMet& links) {
  // For ELOOP the first link on the way, when one is found, is reported and added to `links`;
  // otherwise the message is the joined path with the system's error.
  if (err == ELOOP) {
    if (const auto link = first_link_beneath(dir, relative)) {
      const std::string path = join(base, *link);
      links.add(path);
      return Error{link_refusal(path), {}};
    }
  }
  return Error{fmt::format("{}: {}", join(base, relative), Error::from_errno(err).message), {}};
}

// Opens the directory `relative` below `root`: nothing when it does not
// exist; with `create`, made first (with `root` itself, when that is
// missing).
Result<FileDescriptor> open_below(CacheRoot::Root& root, const std::string& relative, bool create, LinksMet& links) {
  // root.dir is invalid only when the root was missing at open(). Creating makes the missing names
  // beneath nearest and opens them as root.dir, so every LayerDir sharing this Root sees it made.
  if (!root.dir.valid()) {
    // Without create, or without a nearest directory, a missing root gives an empty descriptor,
    // meaning it does not exist.
    if (!create || !root.nearest.valid()) return FileDescriptor();
    if (make_dirs_beneath(root.nearest.get(), root.missing) != 0) {
      return std::unexpected(link_error(root.nearest.get(), root.nearest_path, root.missing, errno, links));
    }
    root.dir.reset(open_beneath(root.nearest.get(), root.missing, O_PATH | O_DIRECTORY));
    if (!root.dir.valid()) {
      return std::unexpected(link_error(root.nearest.get(), root.nearest_path, root.missing, errno, links));
    }
  }
  FileDescriptor fd(open_beneath(root.dir.get(), relative, O_PATH | O_DIRECTORY));
  int err = fd.valid() ? 0 : errno;
  // Only ENOENT leads to making the directories; the open is then tried once more.
  if (err == ENOENT && create) {
    if (make_dirs_beneath(root.dir.get(), relative) != 0) {
      return std::unexpected(link_error(root.dir.get(), root.path, relative, errno, links));
    }
    fd.reset(open_beneath(root.dir.get(), relative, O_PATH | O_DIRECTORY));
    err = fd.valid() ? 0 : errno;
  }
  // An ENOENT that remains gives the empty descriptor; any other errno, a link on the way
  // included, is an error.
  if (err != 0 && err != ENOENT) return std::unexpected(link_error(root.dir.get(), root.path, relative, err, links));
  return fd;
}

// Device and inode of an open directory, comparable however the directory was reached.
DirId identity(int fd) {
  struct stat st {};
  (void)::fstat(fd, &st);
  return DirId{st.st_dev, st.st_ino};
}

}  // namespace

// Rebuilds layers_ from scratch. Each layer gets the shared cache_ or its entry in absolute_. An
// absolute layer that open() did not survey gets a fresh Root with no descriptors, which
// open_below reports as missing and cannot create.
Result<void> CacheRoot::open_layers(std::vector<CacheLayer>& layers) {
  layers_.clear();
  for (CacheLayer& layer : layers) {
    const bool absolute = layer.name.starts_with('/');
    std::shared_ptr<Root> root = absolute ? absolute_[layer.name] : cache_;
    if (!root) {
      root = std::make_shared<Root>();
      root->path = layer.dir;
    }
    const std::string relative = absolute ? std::string() : layer.name;
    auto fd = open_below(*root, relative, /*create=*/false, *links_);
    if (!fd) return pass_error(fd);
    // The creating call holds the Root and the links log by shared pointer, so LayerDir::make
    // keeps working after this CacheRoot is moved or gone.
    auto make = [root, relative, links = links_] { return open_below(*root, relative, /*create=*/true, *links); };
    layer.files = std::make_shared<LayerDir>(layer.dir, std::move(*fd), links_, std::move(make));
    layers_.push_back(layer.files);
  }
  return {};
}

// cache_dir when it was opened or made, and each layer directory whose LayerDir says it exists.
std::vector<DirId> CacheRoot::directories() const {
  std::vector<DirId> out;
  if (cache_->dir.valid()) out.push_back(identity(cache_->dir.get()));
  for (const auto& layer : layers_) {
    if (layer->exists()) out.push_back(identity(layer->fd()));
  }
  return out;
}

}  // namespace gravlin::cachetool
