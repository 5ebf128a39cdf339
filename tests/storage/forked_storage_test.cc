// A Storage inherited by a child made by fork(). The file, its log and its
// lock stay the parent's: the child reads from memory, every write of its is
// refused, and its drop closes nothing the parent relies on.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "storage/storage.h"
#include "storage_test_util.h"

namespace tamsorn {
namespace {

using ::tamsorn::testing::Ids;
using ::tamsorn::testing::MakeRecord;
using ::tamsorn::testing::RawDatabase;
using ::tamsorn::testing::TempDir;

using IdList = std::vector<std::string>;

constexpr char kInherited[] =
    "Transaction error: the database was opened by another process; "
    "an instance inherited through fork() cannot write";
constexpr char kAlreadyOpen[] =
    "Database error: Database already open. Cannot acquire lock.";

// The child's part: 0 when it saw what it should, else the number of the
// first check that failed.
int InChild(std::optional<Storage>& storage, const std::string& path) {
  if (Ids(*storage) != IdList{"a", "b"} || storage->newest("b") != 1u) {
    return 1;
  }
  auto appended = storage->append(MakeRecord("child"));
  if (appended || appended.error().to_string() != kInherited) return 2;
  auto deleted = storage->delete_("a");
  if (deleted || deleted.error().to_string() != kInherited) return 3;
  if (Ids(*storage) != IdList{"a", "b"}) return 4;
  storage.reset();
  // The parent still holds the file.
  auto opened = Storage::open(path);
  if (opened || opened.error().to_string() != kAlreadyOpen) return 5;
  return 0;
}

TEST(ForkedStorageTest, ChildNeitherWritesNorClosesTheParentsFile) {
  TempDir dir;
  const std::string path = dir.file("db");
  const std::string crashed = dir.file("crashed");
  {
    std::optional<Storage> storage = *Storage::open(path);
    ASSERT_TRUE(storage->append(MakeRecord("a")).has_value());
    ASSERT_TRUE(storage->append(MakeRecord("b")).has_value());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(InChild(storage, path));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "first failed check in the child";

    ASSERT_TRUE(storage->append(MakeRecord("c")).has_value());
    ASSERT_TRUE(storage->delete_("a").has_value());
    // The files as a crash would leave them now: the log the parent writes
    // must still be there, beside the file.
    for (const char* suffix : {"", "-wal"}) {
      std::filesystem::copy_file(path + suffix, crashed + suffix);
    }
  }
  for (const std::string& file : {crashed, path}) {
    auto reopened = Storage::open(file);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    EXPECT_EQ(Ids(*reopened), (IdList{"b", "c"})) << file;
  }
  EXPECT_EQ(RawDatabase(crashed).integrity(), "ok");
}

}  // namespace
}  // namespace tamsorn
