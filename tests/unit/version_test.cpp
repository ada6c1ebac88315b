// The version of a build: the line --version prints, and cmake/version.cmake,
// which reads the commit at build time, in the three places a source tree
// can be: a git checkout, a tarball without git metadata, and a tarball
// unpacked inside some other repository.
#include "version.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "process.hpp"
#include "temp_dir.hpp"

namespace gravlin {
namespace {

namespace fs = std::filesystem;

// Runs version.cmake on `source_dir` and returns the file it writes.
std::string run_version_script(const test::TempDir& dir, const fs::path& source_dir) {
  dir.write("template.in", "version=@GRAVLIN_VERSION@ commit=@GRAVLIN_COMMIT@\n");
  const fs::path out = dir.path() / "out.txt";
  const auto r = test::run_process(
      CMAKE_COMMAND, {.args = {"-DSOURCE_DIR=" + source_dir.string(), "-DVERSION=4.5.6",
                               "-DTEMPLATE=" + (dir.path() / "template.in").string(), "-DOUTPUT=" + out.string(),
                               "-P", std::string(GRAVLIN_SOURCE_DIR) + "/cmake/version.cmake"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return test::read_file(out);
}

// Runs git in `dir`, expecting success; its standard output.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> full{"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t.invalid",
                                "-c", "commit.gpgsign=false"};
  full.insert(full.end(), args.begin(), args.end());
  const auto r = test::run_process("/usr/bin/git", {.args = full});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(VersionTest, TheLineNamesTheProgramTheVersionAndTheCommit) {
  EXPECT_EQ(version(), GRAVLIN_PROJECT_VERSION);
  const std::string line = version_line("gravlin-cache");
  if (commit().empty()) {
    EXPECT_EQ(line, fmt::format("gravlin-cache {}", GRAVLIN_PROJECT_VERSION));
  } else {
    EXPECT_EQ(line, fmt::format("gravlin-cache {} (commit {})", GRAVLIN_PROJECT_VERSION, commit()));
  }
  // Built from this checkout: one of its commits (HEAD may have moved since
  // the build).
  if (fs::exists(fs::path(GRAVLIN_SOURCE_DIR) / ".git") && fs::exists("/usr/bin/git")) {
    ASSERT_TRUE(std::regex_match(std::string(commit()), std::regex("[0-9a-f]{12}(-dirty)?"))) << commit();
    git(GRAVLIN_SOURCE_DIR, {"cat-file", "-e", std::string(commit().substr(0, 12)) + "^{commit}"});
  }
}

TEST(VersionTest, TheScriptReadsTheCommitOnlyOfTheSourceTreesOwnCheckout) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  test::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo / "src");
  git(repo, {"init", "-q"});
  dir.write("repo/README", "one\n");
  git(repo, {"add", "README"});
  git(repo, {"commit", "-q", "-m", "one"});
  const std::string head = git(repo, {"rev-parse", "HEAD"}).substr(0, 12);

  // The checkout itself: its commit; changed files mark it dirty.
  EXPECT_EQ(run_version_script(dir, repo), fmt::format("version=4.5.6 commit={}\n", head));
  dir.write("repo/README", "two\n");
  EXPECT_EQ(run_version_script(dir, repo), fmt::format("version=4.5.6 commit={}-dirty\n", head));
  // A source tree unpacked inside another repository is no checkout of its own.
  EXPECT_EQ(run_version_script(dir, repo / "src"), "version=4.5.6 commit=\n");
  // A tarball's tree outside any repository.
  fs::create_directories(dir.path() / "tarball");
  EXPECT_EQ(run_version_script(dir, dir.path() / "tarball"), "version=4.5.6 commit=\n");
}

}  // namespace
}  // namespace gravlin
