// The database file taken away from under an open Storage: deleted, renamed,
// or its directory removed. A commit into a file that no longer has its name
// would be reported and then lost, so writes are refused; what was committed
// before stays wherever the file went, from the first refused write on even
// through a crash.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "storage/storage.h"
#include "storage_test_util.h"

namespace tamsorn {
namespace {

using ::tamsorn::testing::Ids;
using ::tamsorn::testing::MakeRecord;
using ::tamsorn::testing::TempDir;

constexpr char kMoved[] =
    "Transaction error: "
    "the database file was moved or deleted after it was opened";

struct MoveCase {
  const char* name;
  // Takes the file at `path` away; returns where its records should be
  // found after the Storage closes, or an empty text when nowhere.
  std::function<std::string(const std::filesystem::path& path)> move;
};

void PrintTo(const MoveCase& move_case, std::ostream* out) {
  *out << move_case.name;
}

class MovedFileTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MovedFileTest, WritesAreRefusedAndCommittedRecordsStayWithTheFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  const std::filesystem::path path = dir.path() / "sub" / "db";
  const std::filesystem::path crashed = dir.path() / "crashed";
  std::string moved_to;
  {
    auto storage = Storage::open(path);
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    ASSERT_TRUE(storage->append(MakeRecord("a")).has_value());
    ASSERT_TRUE(storage->append(MakeRecord("b")).has_value());
    moved_to = GetParam().move(path);

    const auto appended = storage->append(MakeRecord("c"));
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().to_string(), kMoved);
    const auto deleted = storage->delete_("a");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().to_string(), kMoved);
    EXPECT_EQ(Ids(*storage), (std::vector<std::string>{"a", "b"}));
    // The moved file as a crash would leave it now: the log, which keeps
    // the old name, must already be folded in.
    if (!moved_to.empty()) std::filesystem::copy_file(moved_to, crashed);
  }
  if (moved_to.empty()) return;
  for (const std::string& file : {crashed.string(), moved_to}) {
    auto reopened = Storage::open(file);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    EXPECT_EQ(Ids(*reopened), (std::vector<std::string>{"a", "b"})) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MovedFileTest,
    ::testing::Values(
        MoveCase{"Deleted",
                 [](const std::filesystem::path& path) {
                   std::filesystem::remove(path);
                   return std::string();
                 }},
        MoveCase{"Renamed",
                 [](const std::filesystem::path& path) {
                   const auto moved = path.parent_path() / "moved";
                   std::filesystem::rename(path, moved);
                   return moved.string();
                 }},
        MoveCase{"RenamedToAnotherDirectory",
                 [](const std::filesystem::path& path) {
                   const auto moved = path.parent_path().parent_path() / "up";
                   std::filesystem::rename(path, moved);
                   return moved.string();
                 }},
        MoveCase{"DirectoryRemoved",
                 [](const std::filesystem::path& path) {
                   std::filesystem::remove_all(path.parent_path());
                   return std::string();
                 }}),
    [](const ::testing::TestParamInfo<MoveCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace tamsorn
