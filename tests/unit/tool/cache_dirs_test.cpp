// How gravlin-cache reaches its files: paths resolved below a directory held
// open and never through a link (util/beneath), a layer directory's files
// (LayerDir), SQLite opening a database through such a directory
// (sqlite_dir), and cache_dir opened with its rule for links (CacheRoot).
// The file-system cases run twice: with openat2, and walking one name at a
// time as on a kernel without it.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>

#include "tool/cache_root.hpp"
#include "tool/layer_dir.hpp"
#include "tool/layer_files.hpp"
#include "tool/sqlite_dir.hpp"
#include "db/db.hpp"
#include "temp_dir.hpp"
#include "util/beneath.hpp"

namespace gravlin::cachetool {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOwner = 64123;

FileDescriptor open_dir(const fs::path& path) {
  return FileDescriptor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Every name below `root` with its kind and content: what a test must find
// unchanged.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().string()] = fmt::format("{:o} {}:{} {}", st.st_mode, st.st_uid, st.st_gid,
                                         S_ISREG(st.st_mode) ? test::read_file(e.path()) : std::string());
  }
  return out;
}

// A directory with a tree and links that lead out of it: `inside` is the
// directory worked on, `outside` what no path below it may reach.
//   inside/a/b/f           a file
//   inside/a/link       -> ../../outside
//   inside/a/dlink      -> b
//   inside/a/b/flink    -> ../../../outside/secret
//   inside/a/b/dangling -> ../../../outside/new
class BelowTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    force_name_by_name_walk_for_test(GetParam());
    inside_ = tmp_.path() / "inside";
    outside_ = tmp_.path() / "outside";
    tmp_.write("inside/a/b/f", "file");
    tmp_.write("outside/secret", "secret");
    fs::create_symlink("../../outside", inside_ / "a" / "link");
    fs::create_symlink("b", inside_ / "a" / "dlink");
    fs::create_symlink("../../../outside/secret", inside_ / "a" / "b" / "flink");
    fs::create_symlink("../../../outside/new", inside_ / "a" / "b" / "dangling");
    dir_ = open_dir(inside_);
    ASSERT_TRUE(dir_.valid());
    outside_before_ = snapshot(outside_);
  }
  void TearDown() override {
    force_name_by_name_walk_for_test(false);
    EXPECT_EQ(snapshot(outside_), outside_before_);
  }

  test::TempDir tmp_;
  fs::path inside_, outside_;
  FileDescriptor dir_;
  std::map<std::string, std::string> outside_before_;
};

TEST_P(BelowTest, NoPathLeadsThroughALinkOrOutOfTheDirectory) {
  struct Case {
    const char* path;
    int flags;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"a/b/f", O_RDONLY, 0},
      {"./a//b/f", O_RDONLY, 0},
      {"a/b", O_PATH | O_DIRECTORY, 0},
      {"", O_PATH | O_DIRECTORY, 0},
      {"a/b/new", O_WRONLY | O_CREAT | O_EXCL, 0},
      {"a/link/secret", O_RDONLY, ELOOP},
      {"a/link", O_PATH | O_DIRECTORY, ELOOP},
      {"a/dlink", O_RDONLY | O_DIRECTORY, ELOOP},
      {"a/dlink/f", O_RDONLY, ELOOP},
      {"a/b/flink", O_RDONLY, ELOOP},
      {"a/b/flink", O_PATH, ELOOP},
      {"a/b/dangling", O_WRONLY | O_CREAT, ELOOP},
      {"a/link/new", O_WRONLY | O_CREAT, ELOOP},
      {"../outside/secret", O_RDONLY, EXDEV},
      {"a/../a/b/f", O_RDONLY, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
      {"a/missing/f", O_RDONLY, ENOENT},
      {"a/b/f/x", O_RDONLY, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    FileDescriptor fd(open_beneath(dir_.get(), c.path, c.flags, 0644));
    if (c.error == 0) {
      EXPECT_TRUE(fd.valid()) << std::strerror(errno);
    } else {
      EXPECT_FALSE(fd.valid());
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
  }
  EXPECT_EQ(first_link_beneath(dir_.get(), "a/link/secret"), "a/link");
  EXPECT_EQ(first_link_beneath(dir_.get(), "a/b/flink"), "a/b/flink");
  EXPECT_EQ(first_link_beneath(dir_.get(), "a/b/f"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(stat_beneath(dir_.get(), "a/b/flink", st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(stat_beneath(dir_.get(), "a/link/secret", st), -1);
  EXPECT_EQ(errno, ELOOP);
  std::string leaf;
  FileDescriptor parent(open_parent_beneath(dir_.get(), "a/b/f", leaf));
  ASSERT_TRUE(parent.valid());
  EXPECT_EQ(leaf, "f");
  EXPECT_EQ(::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_P(BelowTest, DirectoriesAreMadeOnlyBelowTheDirectory) {
  EXPECT_EQ(make_dirs_beneath(dir_.get(), "n/o/p"), 0) << std::strerror(errno);
  EXPECT_TRUE(fs::is_directory(inside_ / "n" / "o" / "p"));
  EXPECT_EQ(make_dirs_beneath(dir_.get(), "n/o/p"), 0);  // there already
  struct Case {
    const char* path;
    int error;
  };
  const Case cases[] = {{"a/link/q", ELOOP}, {"a/b/dangling/q", ELOOP}, {"a/dlink/q", ELOOP}, {"../q", EXDEV}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(make_dirs_beneath(dir_.get(), c.path), -1);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
  }
  EXPECT_FALSE(fs::exists(inside_ / "a" / "b" / "q"));
}

// A layer directory with a link on the way to tiles (a zoom and a column
// directory), one in a tile's place and one beside the database.
TEST_P(BelowTest, ALayerRefusesALinkOnTheWayAndHasNoTileWhereALinkStands) {
  tmp_.write("inside/2/2/1.png", "tile");
  fs::create_symlink("../outside", inside_ / "3");
  fs::create_directories(inside_ / "2");
  fs::create_symlink("../../outside", inside_ / "2" / "1");
  fs::create_symlink("../../../outside/secret", inside_ / "2" / "2" / "2.png");
  auto links = std::make_shared<LinksMet>();
  auto layer = std::make_shared<LayerDir>("cache/osm", open_dir(inside_), links);
  const TileFilesPtr files = layer->tile_files();

  auto tile = files->open("cache/osm/2/2/1.png");
  ASSERT_TRUE(tile.has_value()) << tile.error().message;
  EXPECT_TRUE(tile->has_value());
  // A link in a tile's place: no tile, as for the server, and no refusal.
  tile = files->open("cache/osm/2/2/2.png");
  ASSERT_TRUE(tile.has_value()) << tile.error().message;
  EXPECT_FALSE(tile->has_value());
  auto found = layer->stat("2/2/2.png");
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
  EXPECT_EQ(links->first(), std::nullopt);

  // A link on the way: refused, named, recorded; nothing reached through it.
  tile = files->open("cache/osm/3/secret");
  ASSERT_FALSE(tile.has_value());
  EXPECT_EQ(tile.error().message, link_refusal("cache/osm/3"));
  EXPECT_EQ(links->first(), "cache/osm/3");
  auto written = files->write_atomically("cache/osm/2/1/0.png", "tile");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, link_refusal("cache/osm/2/1"));
  EXPECT_FALSE(layer->remove("3/secret").has_value());
  EXPECT_FALSE(layer->rename("2/2/1.png", "3/moved").has_value());
  EXPECT_FALSE(layer->stat("2/1/secret").has_value());
  auto scanned = scan_layer_files(
      *layer, [](const FoundTile&) { return true; }, [](const FoundFile&) { return true; });
  ASSERT_FALSE(scanned.has_value());
  EXPECT_NE(scanned.error().message.find(" is a symbolic link: "), std::string::npos) << scanned.error().message;

  // A store makes its directories below the layer; removing a tile's link
  // removes the link, not what it leads to.
  ASSERT_TRUE(files->write_atomically("cache/osm/4/0/0.png", "new").has_value());
  EXPECT_EQ(test::read_file(inside_ / "4" / "0" / "0.png"), "new");
  auto removed = layer->remove("2/2/2.png");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);

  // Nor is a link beside the database followed.
  fs::create_symlink("../outside/secret", inside_ / "meta.db-wal");
  auto database = layer->database("meta.db");
  ASSERT_FALSE(database.has_value());
  EXPECT_EQ(database.error().message, link_refusal("cache/osm/meta.db-wal"));
}

// What a store does beside writing a tile (keep the copy it replaces and put
// it back, remove the directories a removal leaves empty) stays below the
// layer directory and goes through no link.
TEST_P(BelowTest, AStoresSecondNamesAndEmptiedDirectoriesStayBelowTheLayer) {
  tmp_.write("inside/2/2/1.png", "old");
  tmp_.write("inside/5/0/0.png", "other");
  fs::create_directories(inside_ / "2");
  fs::create_symlink("../../outside", inside_ / "2" / "1");
  auto links = std::make_shared<LinksMet>();
  auto layer = std::make_shared<LayerDir>("cache/osm", open_dir(inside_), links);
  const TileFilesPtr files = layer->tile_files();

  // A second name beside the file, which outlives a store over it and goes
  // back in its place.
  auto kept = files->keep("cache/osm/2/2/1.png");
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  ASSERT_TRUE(kept->has_value());
  EXPECT_TRUE(kept->value().starts_with("cache/osm/2/2/1.png.tmp.")) << kept->value();
  ASSERT_TRUE(files->write_atomically("cache/osm/2/2/1.png", "new").has_value());
  ASSERT_TRUE(files->restore(kept->value(), "cache/osm/2/2/1.png").has_value());
  EXPECT_EQ(test::read_file(inside_ / "2" / "2" / "1.png"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(inside_ / "2" / "2"), fs::directory_iterator()), 1);
  // Nothing to keep where there is no file; a link on the way is refused.
  kept = files->keep("cache/osm/2/2/9.png");
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_FALSE(kept->has_value());
  EXPECT_EQ(links->first(), std::nullopt);
  kept = files->keep("cache/osm/2/1/secret");
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().message, link_refusal("cache/osm/2/1"));

  // The column and then the zoom go once empty, and only then; the layer
  // directory stays, and nothing is removed through a link.
  ASSERT_TRUE(files->write_atomically("cache/osm/4/0/0.png", "tile").has_value());
  ASSERT_TRUE(files->remove("cache/osm/4/0/0.png").has_value());
  files->remove_empty_dirs("cache/osm/4/0/0.png");
  EXPECT_FALSE(fs::exists(inside_ / "4"));
  files->remove_empty_dirs("cache/osm/5/0/1.png");  // its column holds a tile
  EXPECT_TRUE(fs::exists(inside_ / "5" / "0" / "0.png"));
  fs::create_directories(outside_ / "empty");
  fs::create_symlink("../../outside/empty", inside_ / "2" / "3");
  files->remove_empty_dirs("cache/osm/2/3/0.png");
  EXPECT_TRUE(fs::is_symlink(inside_ / "2" / "3"));
  fs::remove(inside_ / "2" / "3");
  fs::remove(outside_ / "empty");
  EXPECT_TRUE(fs::exists(inside_));
  auto gone = layer->remove_empty_dir("5");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(*gone);  // not empty
}

INSTANTIATE_TEST_SUITE_P(BothWays, BelowTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NameByName" : "Openat2"; });

// --- SQLite ----------------------------------------------------------------------

// SQLite's own calls replaced (true), or not, as on an SQLite without them
// (false): the databases of a directory held open are then still opened
// through its descriptor, and LayerDir checks what stands beside them.
class SqliteDirTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_sqlite_dir_vfs());
    redirect_sqlite_calls_for_test(GetParam());
    layer_ = tmp_.path() / "cache" / "osm";
    fs::create_directories(layer_);
    tmp_.write("outside/secret", "secret");
    dir_ = open_dir(layer_);
    auto name = sqlite_name_in(dir_.get(), "meta.db");
    ASSERT_TRUE(name.has_value()) << name.error().message;
    name_ = *name;
  }
  void TearDown() override { redirect_sqlite_calls_for_test(true); }

  test::TempDir tmp_;
  fs::path layer_;
  FileDescriptor dir_;
  std::string name_;
};

// What breaks this: an SQLite whose unix file layer no longer offers these
// calls under these names (then this fails, and the rest runs on without
// them, as the cases with false show).
TEST(SqliteDirInstallTest, ThisSqliteLetsItsFileCallsBeReplaced) { EXPECT_TRUE(install_sqlite_dir_vfs()); }

TEST_P(SqliteDirTest, ADatabaseIsOpenedThroughItsDirectorysDescriptor) {
  EXPECT_TRUE(name_.starts_with("/proc/self/fd/")) << name_;
  {
    auto conn = db::open_db(name_);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    ASSERT_TRUE(db::upsert_tile(*conn, {3, 4, 5}, 100, 100, 42).has_value());
    // The name is kept as given: the -wal and -shm files, and a second
    // connection, are opened through the descriptor too.
    EXPECT_EQ(conn->filename(), name_);
    auto second = db::open_existing_db(conn->filename(), /*read_only=*/true);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    auto row = db::get_tile_meta(*second, {3, 4, 5});
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ((*row)->file_size, 42);
    EXPECT_TRUE(fs::exists(layer_ / "meta.db-wal"));
  }
  EXPECT_TRUE(fs::exists(layer_ / "meta.db"));
  if (::geteuid() != 0) return;
  // As a user who may not pass the directory above the cache, as systemd's
  // dynamic user may not pass /var/cache/private: a name looked up from the
  // root would fail, the descriptor passes.
  fs::permissions(tmp_.path(), fs::perms(0700));
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path() / "cache")) {
    ASSERT_EQ(::lchown(e.path().c_str(), kOwner, kOwner), 0);
  }
  ASSERT_EQ(::chown((tmp_.path() / "cache").c_str(), kOwner, kOwner), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kOwner) != 0 || ::setuid(kOwner) != 0) ::_exit(3);
    if (::access(layer_.c_str(), F_OK) == 0) ::_exit(4);  // the path must be closed to it
    auto conn = db::open_existing_db(name_);
    if (!conn) ::_exit(1);
    auto row = db::get_tile_meta(*conn, {3, 4, 5});
    ::_exit(row && *row ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_P(SqliteDirTest, ALinkOrAFifoBesideTheDatabaseIsNeverOpened) {
  {
    auto conn = db::open_db(name_);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    ASSERT_TRUE(db::upsert_tile(*conn, {3, 4, 5}, 100, 100, 42).has_value());
  }
  ASSERT_FALSE(fs::exists(layer_ / "meta.db-wal"));  // the last connection removed it
  auto layer = std::make_shared<LayerDir>("cache/osm", open_dir(layer_), std::make_shared<LinksMet>());
  // The database read, as the tool reads it: the names checked first; with
  // SQLite's calls replaced, SQLite itself never follows a link there.
  auto read = [&](bool check_first) -> bool {
    if (check_first && !layer->database("meta.db")) return false;
    auto conn = db::open_existing_db(name_);
    return conn && db::get_tile_meta(*conn, {3, 4, 5}).has_value();
  };
  const std::map<std::string, std::string> outside = snapshot(tmp_.path() / "outside");
  fs::create_symlink("../../outside/secret", layer_ / "meta.db-wal");
  EXPECT_FALSE(read(/*check_first=*/true));
  if (GetParam()) {
    EXPECT_FALSE(read(/*check_first=*/false));
  }
  EXPECT_EQ(snapshot(tmp_.path() / "outside"), outside);
  fs::remove(layer_ / "meta.db-wal");
  ASSERT_EQ(::mkfifo((layer_ / "meta.db-wal").c_str(), 0600), 0);
  // A FIFO would hold an open without O_NONBLOCK until a writer came.
  EXPECT_FALSE(read(/*check_first=*/true));
  if (GetParam()) {
    EXPECT_FALSE(read(/*check_first=*/false));
  }
  fs::remove(layer_ / "meta.db-wal");
  EXPECT_TRUE(read(/*check_first=*/true));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutReplacedCalls, SqliteDirTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Replaced" : "SqlitesOwn"; });

// --- cache_dir ------------------------------------------------------------------

TEST(CacheRootTest, ALinkToTheCacheIsFollowedOnlyWhenNobodyElseCouldHaveMadeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (to give links owners)";
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  ASSERT_EQ(::chown((tmp.path() / "real").c_str(), kOwner, kOwner), 0);
  const fs::path held = tmp.path() / "held";
  const fs::path link = held / "cache";
  struct Case {
    const char* name;
    uid_t euid;  // who runs the tool
    uid_t link_owner;
    uid_t holder_owner;
    fs::perms holder_mode;
    std::string refusal;  // "" when followed
  };
  const Case cases[] = {
      {"root's link in root's directory, as systemd's /var/cache/NAME", 0, 0, 0, fs::perms(0755), ""},
      {"the cache owner's link", 0, kOwner, 0, fs::perms(0755), "held/cache is a symbolic link owned by uid 64123: "},
      {"root's link in a directory of the owner's", 0, 0, kOwner, fs::perms(0755),
       "held/cache is a symbolic link in a directory owned by uid 64123: "},
      {"root's link in a directory others may write", 0, 0, 0, fs::perms(0775),
       "held/cache is a symbolic link in a directory that others may write: "},
      {"the owner running it, on its own link in its own directory", kOwner, kOwner, kOwner, fs::perms(0755), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(held);
    fs::create_directories(held);
    fs::create_symlink("../real", link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(::chown(held.c_str(), c.holder_owner, c.holder_owner), 0);
    fs::permissions(held, c.holder_mode);
    auto root = CacheRoot::open((tmp.path() / "held" / "cache").string(), {}, c.euid);
    ASSERT_TRUE(root.has_value()) << root.error().message;
    const CacheSurvey& s = root->survey();
    if (c.refusal.empty()) {
      EXPECT_EQ(s.refusal, std::nullopt);
      EXPECT_EQ(s.owner, (Ownership{kOwner, kOwner}));
    } else {
      ASSERT_TRUE(s.refusal.has_value());
      EXPECT_TRUE(s.refusal->starts_with((tmp.path() / c.refusal).string())) << *s.refusal;
      EXPECT_EQ(s.owner, std::nullopt);
    }
  }
  // A chain of such links is followed; one to nothing is an error.
  fs::remove_all(held);
  fs::create_directories(held);
  fs::create_symlink("next", link);
  fs::create_symlink("../real", held / "next");
  auto chained = CacheRoot::open(link.string(), {}, 0);
  ASSERT_TRUE(chained.has_value()) << chained.error().message;
  EXPECT_EQ(chained->survey().owner, (Ownership{kOwner, kOwner}));
  fs::remove(held / "next");
  auto dangling = CacheRoot::open(link.string(), {}, 0);
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().message, link.string() + " is a symbolic link to a directory that does not exist");
}

TEST(CacheRootTest, TheSurveyRefusesALinkForALayerOrItsDatabaseAndALayerOutsideTheCache) {
  test::TempDir tmp;
  const fs::path cache = tmp.path() / "cache";
  fs::create_directories(cache / "topo");
  tmp.write("outside/meta.db", "");
  LayerConfig config;
  auto layer = [&](const std::string& name) {
    return CacheLayer{name, &config, (cache / name).string(), (cache / name / "meta.db").string()};
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    CacheLayer layer;
    std::string refusal;
  };
  const Case cases[] = {
      {"a layer directory", [&] { fs::create_symlink("../outside", cache / "osm"); }, layer("osm"),
       (cache / "osm").string() + " is a symbolic link: "},
      {"a layer directory on the way", [&] { fs::create_symlink("../outside", cache / "sub"); }, layer("sub/osm"),
       (cache / "sub").string() + " is a symbolic link: "},
      {"a database", [&] { fs::create_symlink("../../outside/meta.db", cache / "topo" / "meta.db"); },
       layer("topo"), (cache / "topo" / "meta.db").string() + " is a symbolic link: "},
      {"a layer whose name leads out", [] {}, layer("../outside"),
       (cache / "../outside").string() + " lies outside " + cache.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"osm", "sub", "topo/meta.db"}) fs::remove(cache / name);
    c.setup();
    auto root = CacheRoot::open(cache.string(), {c.layer}, ::geteuid());
    ASSERT_TRUE(root.has_value()) << root.error().message;
    ASSERT_TRUE(root->survey().refusal.has_value());
    EXPECT_TRUE(root->survey().refusal->starts_with(c.refusal)) << *root->survey().refusal;
  }
}

}  // namespace
}  // namespace gravlin::cachetool
