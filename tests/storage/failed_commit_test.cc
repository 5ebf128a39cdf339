// A commit whose flush fails. SQLite wrote the commit before the flush, and
// a system whose flush failed may have dropped pages it took earlier: what
// the file holds is unknown until it is opened again. So the Storage takes
// no further write until then, and the next open decides the failed write.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "failing_sync_vfs.h"
#include "gtest/gtest.h"
#include "storage/storage.h"
#include "storage_test_util.h"

namespace tamsorn {
namespace {

using ::tamsorn::testing::FailingSyncVfs;
using ::tamsorn::testing::Ids;
using ::tamsorn::testing::MakeRecord;
using ::tamsorn::testing::RawDatabase;
using ::tamsorn::testing::TempDir;

constexpr char kCommitFailed[] = "Commit error: disk I/O error";
constexpr char kRefused[] =
    "Transaction error: "
    "Previous I/O error occurred. Please close and re-open the database.";

using IdList = std::vector<std::string>;
const IdList kBefore = {"a", "b", "c"};

// The error of a write, or an empty text when it succeeded.
using Write = std::function<std::string(Storage&)>;

std::string ErrorOf(const std::expected<void, StorageError>& result) {
  return result ? std::string() : result.error().to_string();
}
std::string ErrorOf(const std::expected<bool, StorageError>& result) {
  return result ? std::string() : result.error().to_string();
}

Write Append(std::string id) {
  return [id](Storage& storage) {
    return ErrorOf(storage.append(MakeRecord(id)));
  };
}

Write Delete(std::string id) {
  return [id](Storage& storage) { return ErrorOf(storage.delete_(id)); };
}

struct FailedCommitCase {
  const char* name;
  Write write;
  IdList ids_if_whole;  // the list after a reopen when the write took effect
};

void PrintTo(const FailedCommitCase& c, std::ostream* out) { *out << c.name; }

// The files of `path` as a crash would leave them now.
void CopyAsCrashed(const std::string& path, const std::string& image) {
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::copy_file(path + suffix, image + suffix);
  }
}

class FailedCommitTest : public ::testing::TestWithParam<FailedCommitCase> {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("db");
  FailingSyncVfs vfs_;
};

TEST_P(FailedCommitTest, WritesAreRefusedUntilReopenAndTheFileDecides) {
  const std::string crashed = dir_.file("crashed");
  {
    auto storage = Storage::open(path_);
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    for (const std::string& id : kBefore) {
      ASSERT_TRUE(storage->append(MakeRecord(id)).has_value());
    }

    vfs_.fail_next_log_sync();
    EXPECT_EQ(GetParam().write(*storage), kCommitFailed);
    ASSERT_FALSE(vfs_.failure_pending());
    EXPECT_EQ(Ids(*storage), kBefore);

    for (const Write& write :
         {Append("a"), Append("new"), Delete("a"), Delete("missing")}) {
      EXPECT_EQ(write(*storage), kRefused);
    }
    EXPECT_EQ(Ids(*storage), kBefore);
    EXPECT_EQ(storage->newest("c"), 2u);

    // The commit reached the log before its flush failed: a crash from here
    // on gives the file the write that the caller was told had failed. The
    // file and the list disagree, and only a reopen brings them together.
    CopyAsCrashed(path_, crashed);
  }
  {
    auto after_crash = Storage::open(crashed);
    ASSERT_TRUE(after_crash.has_value()) << after_crash.error().to_string();
    EXPECT_EQ(Ids(*after_crash), GetParam().ids_if_whole);
  }
  EXPECT_EQ(RawDatabase(crashed).integrity(), "ok");

  // After a clean close the next open decides too; the write is whole or
  // absent, and the reopened file takes writes again.
  {
    auto reopened = Storage::open(path_);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    const IdList ids = Ids(*reopened);
    EXPECT_TRUE(ids == kBefore || ids == GetParam().ids_if_whole);
    ASSERT_TRUE(reopened->append(MakeRecord("later")).has_value());
    EXPECT_EQ(reopened->record_list().id(ids.size()), "later");
  }
  EXPECT_EQ(RawDatabase(path_).integrity(), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FailedCommitTest,
    ::testing::Values(
        FailedCommitCase{"Append", Append("d"), {"a", "b", "c", "d"}},
        FailedCommitCase{"Delete", Delete("b"), {"a", "c"}}),
    [](const ::testing::TestParamInfo<FailedCommitCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace tamsorn
