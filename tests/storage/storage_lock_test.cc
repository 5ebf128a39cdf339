#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "storage/storage.h"
#include "storage_test_util.h"

extern char** environ;

namespace tamsorn {
namespace {

using ::tamsorn::testing::Ids;
using ::tamsorn::testing::MakeRecord;
using ::tamsorn::testing::TempDir;

constexpr char kAlreadyOpen[] =
    "Database error: Database already open. Cannot acquire lock.";

// Runs the sqlite3 shell on `path` with `sql` and gives its exit status.
int RunSqliteShell(const std::string& path, const std::string& sql) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"sqlite3", path, sql};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid;
  int spawned =
      posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StorageLockTest, SecondOpenFailsUntilTheFirstIsDestroyed) {
  TempDir dir;
  std::string path = dir.file("db");
  {
    auto first = Storage::open(path);
    ASSERT_TRUE(first.has_value());
    // The file is known by what it is, not by the name it was opened under.
    std::filesystem::create_symlink(path, dir.file("link"));
    for (const std::string& name : {path, dir.file("link")}) {
      auto second = Storage::open(name);
      ASSERT_FALSE(second.has_value()) << name;
      EXPECT_EQ(second.error().to_string(), kAlreadyOpen);
    }
    // The holder is not affected.
    ASSERT_TRUE(first->append(MakeRecord("a")).has_value());
    // A moved handle keeps the lock.
    Storage moved = std::move(*first);
    EXPECT_FALSE(Storage::open(path).has_value());
  }
  EXPECT_TRUE(Storage::open(path).has_value());
}

// A refused second open in this process must not disturb the SQLite locks
// of the first handle: if it did, another process could check-point and
// remove the write-ahead log under the first handle, and its later commits
// would be lost.
TEST(StorageLockTest, RefusedOpenKeepsOtherProcessesOut) {
  TempDir dir;
  std::string path = dir.file("db");
  const std::string checkpoint = "PRAGMA wal_checkpoint(TRUNCATE);";
  {
    auto first = Storage::open(path);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->append(MakeRecord("before")).has_value());
    ASSERT_FALSE(Storage::open(path).has_value());
    EXPECT_NE(RunSqliteShell(path, checkpoint), 0);
    ASSERT_TRUE(first->append(MakeRecord("after")).has_value());
  }
  // Once the file is released the same shell command gets in.
  EXPECT_EQ(RunSqliteShell(path, checkpoint), 0);
  auto reopened = Storage::open(path);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(Ids(*reopened), (std::vector<std::string>{"after", "before"}));
}

TEST(StorageLockTest, LockOfAnotherProcessFailsAtOnce) {
  TempDir dir;
  std::string path = dir.file("db");
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(release[1]);
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
    char byte = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!write(locked[1], &byte, 1);
    (void)!read(release[0], &byte, 1);  // until the parent closes its end
    _exit(0);
  }
  close(locked[1]);
  close(release[0]);
  char byte = 0;
  ASSERT_EQ(read(locked[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  auto refused = Storage::open(path);
  close(release[1]);
  waitpid(child, nullptr, 0);
  close(locked[0]);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), kAlreadyOpen);
  EXPECT_TRUE(Storage::open(path).has_value());
}

}  // namespace
}  // namespace tamsorn
