// Who gravlin-cache runs as: the decision on a survey of the cache, and the
// command lines a refusal offers. The switch itself is tested on the real
// binary (cache_tool_test.cpp), since it needs root.
#include "tool/owner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gravlin::cachetool {
namespace {

// User ids that no account on a test machine has, so that messages name
// them by number; 64123 lies in systemd's dynamic range, 9123 does not.
constexpr uid_t kService = 64123;
// kStatic has an entry in groups() below with primary group 500, so a switch to it or a chown for
// it uses gid 500, not its own number.
constexpr uid_t kStatic = 9123;
// kOther only runs the tool in these cases and owns nothing but /srv/tiles/osm in one; groups()
// has no entry for it.
constexpr uid_t kOther = 9124;
// A user whose primary group in the user database is root.
constexpr uid_t kInRootGroup = 9125;

// The user database of these tests: kStatic's primary group is 500; the
// dynamic user has no entry.
std::optional<gid_t> groups(uid_t uid) {
  // The one user with a distinct primary group: expected targets for kStatic are {9123, 500}.
  if (uid == kStatic) return 500;
  // Group 0 is what makes decide_run_as refuse this user, even when the cache's own group is
  // kInRootGroup.
  if (uid == kInRootGroup) return 0;
  return std::nullopt;
}

// The relative form goes into the sudo, setpriv and chown suggestions, and the absolute form into
// the systemd-run one, as the expected messages show.
const CommandLine kCommand{"gravlin-cache -c config.toml seed", "/usr/bin/gravlin-cache -c /srv/config.toml seed"};

// A survey of a cache_dir that exists: its owner and any parts with their own ownership; nearest
// stays unset.
CacheSurvey existing(std::string dir, Ownership owner, std::vector<std::pair<std::string, Ownership>> parts = {}) {
  CacheSurvey s;
  s.cache_dir = std::move(dir);
  s.owner = owner;
  s.parts = std::move(parts);
  return s;
}

// A survey of a cache_dir not yet made: the nearest existing directory and its owner decide, so
// decided_by is that directory.
CacheSurvey missing(std::string dir, std::string nearest, Ownership nearest_owner) {
  CacheSurvey s;
  s.cache_dir = std::move(dir);
  s.nearest = std::move(nearest);
  s.nearest_owner = nearest_owner;
  return s;
}

TEST(CacheOwnerTest, DecidesWhoToRunAs) {
  using Kind = RunAs::Kind;
  // The owner is cleared and the path is recorded as unreachable with its OS error, which the
  // refusal message quotes.
  CacheSurvey unreachable = existing("/var/cache/gravlin", {0, 0});
  unreachable.owner.reset();
  unreachable.unreachable.emplace("/var/cache/gravlin", "Permission denied (os error 13)");
  // cache_dir is missing and /srv has no owner recorded, so the only ownership known is the part
  // under /data, which the case expects to decide.
  CacheSurvey only_parts;
  only_parts.cache_dir = "/srv/missing";
  only_parts.nearest = "/srv";
  only_parts.parts = {{"/data/osm", {kService, kService}}};
  // A survey with a refusal text is refused even for root; the message is that text plus a
  // newline.
  CacheSurvey refused = existing("/srv/tiles", {0, 0});
  refused.refusal = "/srv/tiles/osm is a symbolic link";

  struct Case {
    const char* name;
    CacheSurvey survey;
    uid_t euid;
    Kind kind;
    // Compared only when kind is Switch.
    Ownership target;            // for Switch
    std::string decided_by;
    // Each part must be found after the end of the previous one, so the order of the suggestions
    // is checked too.
    std::vector<std::string> says;  // in the message, in this order
    // Searched in the whole message, regardless of the order of says.
    std::vector<std::string> never_says = {};
  };
  const Case cases[] = {
      {"the owner runs it", existing("/srv/tiles", {kStatic, kStatic}), kStatic, Kind::AsIs, {}, "/srv/tiles",
       {}},
      {"root on root's cache", existing("/srv/tiles", {0, 0}), 0, Kind::AsIs, {}, "/srv/tiles", {}},
      {"root on a service's cache becomes its owner, with the group of its own number, not the directory's",
       existing("/var/cache/gravlin", {kService, kService + 1},
                {{"/var/cache/gravlin/osm", {kService, kService + 1}},
                 {"/var/cache/gravlin/osm/meta.db", {kService, kService + 1}}}),
       0, Kind::Switch, {kService, kService}, "/var/cache/gravlin", {}},
      {"a cache handed over in group root: the owner's group all the same",
       existing("/var/cache/gravlin", {kService, 0}), 0, Kind::Switch, {kService, kService}, "/var/cache/gravlin",
       {}},
      {"a user the database knows runs with its primary group", existing("/srv/tiles", {kStatic, 0}), 0,
       Kind::Switch, {kStatic, 500}, "/srv/tiles", {}},
      {"a user whose primary group is root is refused", existing("/srv/tiles", {kInRootGroup, kInRootGroup}), 0,
       Kind::Refuse, {}, "/srv/tiles",
       {"/srv/tiles belongs to uid 9125, whose primary group in the user database is root (gid 0): gravlin-cache "
        "never works on a cache as group root for another user. Give that user a group of its own.\n"}},
      {"a part with another group only is no second owner",
       existing("/srv/tiles", {kStatic, kStatic}, {{"/srv/tiles/osm/meta.db", {kStatic, 0}}}), 0,
       Kind::Switch, {kStatic, 500}, "/srv/tiles", {}},
      {"another user is refused with every way to run it",
       existing("/var/cache/gravlin", {kService, kService}), kOther, Kind::Refuse, {}, "/var/cache/gravlin",
       {"/var/cache/gravlin belongs to uid 64123, group gid 64123, not to uid 9124, who runs this.\n",
        "Run it as root, which becomes the owner by itself:\n    sudo gravlin-cache -c config.toml seed\n",
        "or as the owner:\n    sudo setpriv --reuid=64123 --regid=64123 --clear-groups gravlin-cache -c "
        "config.toml seed\n",
        "uid 64123 is one of systemd's dynamic users",
        "    sudo systemd-run --pty --wait --collect -p DynamicUser=yes -p User=gravlin -p "
        "CacheDirectory=gravlin /usr/bin/gravlin-cache -c /srv/config.toml seed\n"},
       {"sudo -u"}},
      {"a dynamic user's cache outside /var/cache needs ReadWritePaths",
       existing("/srv/tiles", {kService, kService}), kOther, Kind::Refuse, {}, "/srv/tiles",
       {"-p User=gravlin -p ReadWritePaths=/srv/tiles /usr/bin/gravlin-cache"}},
      {"a static user's cache: no systemd-run", existing("/srv/tiles", {kStatic, kStatic}), kOther,
       Kind::Refuse, {}, "/srv/tiles", {"sudo setpriv --reuid=9123 --regid=500 --clear-groups"},
       {"systemd-run"}},
      {"root is named", existing("/srv/tiles", {0, 0}), kOther, Kind::Refuse, {}, "/srv/tiles",
       {"/srv/tiles belongs to root (uid 0), group root (gid 0), not to uid 9124",
        "sudo -u root gravlin-cache -c config.toml seed\n"}},
      {"several owners are refused, even for the owner of cache_dir",
       existing("/var/cache/gravlin", {kService, kService},
                {{"/var/cache/gravlin/osm", {kService, kService}},
                 {"/var/cache/gravlin/osm/meta.db", {0, 0}},
                 {"/var/cache/gravlin/osm/meta.db-wal", {0, 0}}}),
       kService, Kind::Refuse, {}, "/var/cache/gravlin",
       {"the cache in /var/cache/gravlin belongs to more than one user:\n"
        "    /var/cache/gravlin  uid 64123, group gid 64123\n"
        "    /var/cache/gravlin/osm/meta.db  root (uid 0), group root (gid 0)\n"
        "    /var/cache/gravlin/osm/meta.db-wal  root (uid 0), group root (gid 0)\n",
        "    sudo chown -R 64123:64123 /var/cache/gravlin\n"},
       {"/var/cache/gravlin/osm  uid"}},
      {"several owners are refused for root too",
       existing("/srv/tiles", {kStatic, kStatic}, {{"/srv/tiles/osm", {kOther, kOther}}}), 0, Kind::Refuse,
       {}, "/srv/tiles", {"more than one user", "/srv/tiles/osm  uid 9124", "sudo chown -R 9123:500 /srv/tiles\n"}},
      {"a new cache is its maker's", missing("/srv/tiles", "/srv", {0, 0}), kOther, Kind::AsIs, {}, "/srv",
       {}},
      {"root makes a new cache as the owner of the directory it goes in",
       missing("/home/ann/tiles/cache", "/home/ann", {kStatic, kStatic + 5}), 0, Kind::Switch,
       {kStatic, 500}, "/home/ann", {}},
      {"a link where none may be is refused, for root too", refused, 0, Kind::Refuse, {}, "/srv/tiles",
       {"/srv/tiles/osm is a symbolic link\n"}},
      {"root makes a new cache in a directory of root's as root", missing("/srv/tiles", "/srv", {0, 0}), 0,
       Kind::AsIs, {}, "/srv", {}},
      {"a layer outside a missing cache_dir decides", only_parts, kOther, Kind::Refuse, {}, "/data/osm",
       {"/data/osm belongs to uid 64123"}},
      {"a cache the caller cannot look at", unreachable, kOther, Kind::Refuse, {}, "/var/cache/gravlin",
       {"cannot look at /var/cache/gravlin: Permission denied (os error 13): a directory above it is closed to "
        "uid 9124",
        "    sudo gravlin-cache -c config.toml seed\n"}},
  };
  for (const Case& c : cases) {
    // Names the failing case in gtest's output.
    SCOPED_TRACE(c.name);
    // groups stands in for the user database; decide_run_as takes primary groups from it.
    const RunAs r = decide_run_as(c.survey, c.euid, kCommand, groups);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.decided_by, c.decided_by);
    // A target is only defined for Switch, so AsIs and Refuse cases leave it unchecked.
    if (c.kind == Kind::Switch) {
      EXPECT_EQ(r.target, c.target);
    }
    // An empty says means no message at all, which every AsIs and Switch case here expects.
    if (c.says.empty()) {
      EXPECT_EQ(r.message, "");
    }
    // Start of the ordered search; for the other-user case the plain sudo line must come before
    // the setpriv line, which must come before the systemd-run line.
    std::size_t at = 0;
    for (const std::string& part : c.says) {
      const auto found = r.message.find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << part << "\nin: " << r.message;
      // A missing part leaves at unchanged, so later parts are still looked for after the last
      // match and one failure is not reported twice.
      if (found != std::string::npos) at = found + part.size();
    }
    // A match anywhere fails, e.g. "sudo -u" must not be offered for a dynamic user.
    for (const std::string& part : c.never_says) EXPECT_EQ(r.message.find(part), std::string::npos) << r.message;
  }
}

// describe_command_line gives the command as typed, shell-quoted, and as an absolute command: this
// binary's path, the config made absolute against the working directory, the rest unchanged.
TEST(CacheOwnerTest, TheSuggestedCommandsRunWhatWasAskedWithAnAbsoluteConfig) {
  std::array<char, PATH_MAX> exe{};
  // readlink does not NUL-terminate, hence size - 1 and the string built from n bytes.
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  ASSERT_GT(n, 0);
  const std::string self(exe.data(), static_cast<std::size_t>(n));
  // Relative config paths are expected to be joined to this directory.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::vector<std::string> argv;
    std::string config;
    // argv joined by spaces; an argument with a space or a quote is single-quoted, and a quote
    // inside is written '\''.
    std::string as_given;
    // argv[0], e.g. "./gravlin-cache", is replaced by self.
    std::string absolute;  // after the program's own path
  };
  // The config can be a separate argument, --config=, or glued to -c; an absolute one stays as it
  // is; with none given, " -c <cwd>/config.toml" goes right after the program, before the
  // subcommand.
  const Case cases[] = {
      {{"gravlin-cache", "-c", "my config.toml", "seed", "--layer", "osm"}, "my config.toml",
       "gravlin-cache -c 'my config.toml' seed --layer osm",
       fmt::format(" -c '{}/my config.toml' seed --layer osm", cwd)},
      {{"./gravlin-cache", "--config=c.toml", "stats"}, "c.toml", "./gravlin-cache --config=c.toml stats",
       fmt::format(" --config={}/c.toml stats", cwd)},
      {{"gravlin-cache", "-cc.toml", "rebuild"}, "c.toml", "gravlin-cache -cc.toml rebuild",
       fmt::format(" -c{}/c.toml rebuild", cwd)},
      {{"gravlin-cache", "purge", "--config", "/etc/gravlin/config.toml", "--min-zoom", "3"},
       "/etc/gravlin/config.toml", "gravlin-cache purge --config /etc/gravlin/config.toml --min-zoom 3",
       " purge --config /etc/gravlin/config.toml --min-zoom 3"},
      {{"gravlin-cache", "seed", "--through", "http://lb:80/it's"}, "config.toml",
       "gravlin-cache seed --through 'http://lb:80/it'\\''s'",
       fmt::format(" -c {}/config.toml seed --through 'http://lb:80/it'\\''s'", cwd)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as_given);
    // A copy, since argv needs non-const char* and the strings must outlive those pointers.
    std::vector<std::string> args = c.argv;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // argc is taken from the vector, so no terminating null pointer is added.
    const CommandLine line = describe_command_line(static_cast<int>(argv.size()), argv.data(), c.config);
    EXPECT_EQ(line.as_given, c.as_given);
    EXPECT_EQ(line.absolute, self + c.absolute);
  }
}

}  // namespace
}  // namespace gravlin::cachetool
