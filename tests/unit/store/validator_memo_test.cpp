#include "store/validator_memo.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "db/db.hpp"
#include "store/cache.hpp"
#include "temp_dir.hpp"
#include "tile_files_wrapper.hpp"

namespace gravlin {
namespace {

constexpr std::int64_t kSecond = 1000000000;

// A settled file: last changed a minute before the moment it is looked at.
constexpr std::int64_t kSeenAt = 1800000000 * kSecond;
constexpr ValidatorMemo::Identity kFile{.dev = 2049, .ino = 77, .size = 3000,
                                        .mtime_ns = kSeenAt - 90 * kSecond,
                                        .ctime_ns = kSeenAt - 60 * kSecond};
const Validators kTagged{"\"v1\"", "Sun, 06 Nov 1994 08:49:37 GMT"};

// The validators remembered for one version of a file come back only for
// that same version: any change fstat can see (another inode or device, a
// write, an attribute set) asks for them afresh.
TEST(ValidatorMemoTest, OnlyTheSameVersionOfAFileIsFound) {
  struct Row {
    const char* name;
    ValidatorMemo::Identity asked;
    bool found;
  };
  auto changed = [](auto change) {
    ValidatorMemo::Identity id = kFile;
    change(id);
    return id;
  };
  const Row rows[] = {
      {"the same file", kFile, true},
      {"written anew: another inode", changed([](auto& id) { id.ino += 1; }), false},
      {"another file system", changed([](auto& id) { id.dev += 1; }), false},
      {"another size", changed([](auto& id) { id.size += 1; }), false},
      {"modified", changed([](auto& id) { id.mtime_ns += 1; }), false},
      {"attributes changed", changed([](auto& id) { id.ctime_ns += 1; }), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ValidatorMemo memo(8);
    memo.remember(kFile, kSeenAt, kTagged);
    const auto found = memo.find(r.asked);
    EXPECT_EQ(found.has_value(), r.found);
    if (found) {
      EXPECT_EQ(*found, kTagged);
    }
  }
}

// A file that changed less than kSettled before it was looked at may change
// again within the same tick of the file system's clock, unseen by fstat:
// it is not remembered.
TEST(ValidatorMemoTest, AFileThatChangedJustNowIsNotRemembered) {
  struct Row {
    const char* name;
    std::int64_t changed_before_seen;
    bool remembered;
  };
  const Row rows[] = {
      {"changed a minute before", 60 * kSecond, true},
      {"changed exactly the settling time before", ValidatorMemo::kSettled, true},
      {"changed a nanosecond too late", ValidatorMemo::kSettled - 1, false},
      {"changed as it was looked at", 0, false},
      {"changed after it was looked at", -kSecond, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ValidatorMemo memo(8);
    ValidatorMemo::Identity file = kFile;
    file.ctime_ns = kSeenAt - r.changed_before_seen;
    memo.remember(file, kSeenAt, kTagged);
    EXPECT_EQ(memo.find(file).has_value(), r.remembered);
    EXPECT_EQ(memo.size(), r.remembered ? 1u : 0u);
  }
}

// The memo holds at most its capacity: a new file in a full memo empties it
// first; a file already in it is replaced in place.
TEST(ValidatorMemoTest, AFullMemoStartsOver) {
  ValidatorMemo memo(3);
  auto file = [](std::uint64_t ino) {
    ValidatorMemo::Identity id = kFile;
    id.ino = ino;
    return id;
  };
  for (std::uint64_t ino = 1; ino <= 3; ++ino) memo.remember(file(ino), kSeenAt, kTagged);
  EXPECT_EQ(memo.size(), 3u);

  ValidatorMemo::Identity rewritten = file(2);
  rewritten.size += 1;
  const Validators other{"\"v2\"", ""};
  memo.remember(rewritten, kSeenAt, other);
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_EQ(memo.find(rewritten), other);
  EXPECT_FALSE(memo.find(file(2)).has_value());

  memo.remember(file(4), kSeenAt, kTagged);
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_TRUE(memo.find(file(4)).has_value());
  EXPECT_FALSE(memo.find(file(1)).has_value());

  ValidatorMemo none(0);
  none.remember(kFile, kSeenAt, kTagged);
  EXPECT_FALSE(none.find(kFile).has_value());
}

// Counts the reads of files' validators (their extended attributes).
class CountingFiles : public test::TileFilesWrapper {
 public:
  Validators validators(const FileDescriptor& file) override {
    ++reads;
    return TileFilesWrapper::validators(file);
  }
  std::atomic<int> reads{0};
};

struct stat status_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st;
}

// The store answers a settled file's validators from the memo, and what it
// answers follows the file: written anew or given other attributes, the
// file's validators are read again and the new ones answered.
TEST(ValidatorMemoTest, TheStoreAnswersWhatTheFileHoldsNow) {
  test::TempDir dir;
  auto files = std::make_shared<CountingFiles>();
  // The real clock, moved by `later` nanoseconds.
  auto later = std::make_shared<std::atomic<std::int64_t>>(0);
  auto clock = [later] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           later->load();
  };
  auto conn = db::open_db((dir.path() / "meta.db").string());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  TileStore store(std::move(*conn), dir.str(), 86400, files, clock);
  const TileKey key{3, 2, 1};
  const std::string path = store.tile_path(key);
  ASSERT_TRUE(posix_tile_files()->write_atomically(path, "old").has_value());
  if (!posix_tile_files()->set_validators(path, kTagged)) {
    GTEST_SKIP() << "no user extended attributes here";
  }

  // Not settled (the clock says the file changed after it was looked at):
  // read every time.
  later->store(-10 * ValidatorMemo::kSettled);
  EXPECT_EQ(store.answer_validators(key), kTagged);
  EXPECT_EQ(store.answer_validators(key), kTagged);
  EXPECT_EQ(files->reads, 2);

  // Settled: read once more, then remembered.
  later->store(2 * ValidatorMemo::kSettled);
  EXPECT_EQ(store.answer_validators(key), kTagged);
  EXPECT_EQ(store.answer_validators(key), kTagged);
  EXPECT_EQ(files->reads, 3);

  // Other attributes, set until the file's status shows the change (its
  // time may need a tick of the file system's clock to move).
  const Validators other{"\"v2\"", "Mon, 07 Nov 1994 08:49:37 GMT"};
  const auto before = ValidatorMemo::Identity::of(status_of(path));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    ASSERT_TRUE(posix_tile_files()->set_validators(path, other).has_value());
  } while (ValidatorMemo::Identity::of(status_of(path)) == before &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_NE(ValidatorMemo::Identity::of(status_of(path)), before);
  EXPECT_EQ(store.answer_validators(key), other);
  EXPECT_EQ(files->reads, 4);
  EXPECT_EQ(store.answer_validators(key), other);
  EXPECT_EQ(files->reads, 4);

  // Written anew without attributes: derived from the new file.
  ASSERT_TRUE(posix_tile_files()->write_atomically(path, "new").has_value());
  const Validators derived = store.answer_validators(key);
  EXPECT_EQ(files->reads, 5);
  const struct stat st = status_of(path);
  const auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  EXPECT_EQ(derived.etag, fmt::format("\"{:x}-{:x}\"", nanos, 3u));
  EXPECT_EQ(derived.last_modified, format_http_date(st.st_mtim.tv_sec));
  EXPECT_EQ(store.answer_validators(key), derived);
  EXPECT_EQ(files->reads, 5);
}

}  // namespace
}  // namespace gravlin
