// Failures of the disk and of the process: a write the disk refuses, and a
// process killed while it inserts.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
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

// Caps the size of every file this process writes, with SIGXFSZ ignored so
// that a write past the cap fails instead of killing the process. Restores
// both when it goes.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeCap() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_limit_;
  sighandler_t old_handler_;
};

std::uintmax_t SizeOr0(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// A write past the file-size limit fails with an I/O error (EFBIG), not
// with a full disk: the Storage then takes no write until it is reopened.
TEST(StorageFaultTest, WritePastTheSizeLimitFailsAndWritesWaitForReopen) {
  TempDir dir;
  std::string path = dir.file("db");
  std::vector<std::string> earlier;
  {
    auto storage = Storage::open(path);
    ASSERT_TRUE(storage.has_value());
    for (char i = '0'; i <= '9'; ++i) {
      earlier.push_back(std::string{'r', i});
      ASSERT_TRUE(storage->append(MakeRecord(earlier.back())).has_value());
    }
    {
      FileSizeCap cap(std::max(SizeOr0(path), SizeOr0(path + "-wal")) + 4096);
      auto refused =
          storage->append(MakeRecord("big", std::vector<float>(50000, 0.1f)));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().to_string(), "Commit error: disk I/O error");
      EXPECT_EQ(Ids(*storage), earlier);
      EXPECT_EQ(storage->newest("big"), std::nullopt);
    }
    // Even with the limit gone, the file's state is for the next open to
    // tell.
    auto waiting = storage->append(MakeRecord("s"));
    ASSERT_FALSE(waiting.has_value());
    EXPECT_EQ(waiting.error().to_string(),
              "Transaction error: Previous I/O error occurred. "
              "Please close and re-open the database.");
    EXPECT_EQ(Ids(*storage), earlier);
  }
  {
    auto reopened = Storage::open(path);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(Ids(*reopened), earlier);
    earlier.push_back("s");
    ASSERT_TRUE(reopened->append(MakeRecord("s")).has_value());
  }
  {
    auto reopened = Storage::open(path);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(Ids(*reopened), earlier);
  }
  EXPECT_EQ(RawDatabase(path).integrity(), "ok");
}

// The crash test's child: started as this test program with these variables
// set, it inserts until killed, writing the number of each insert that
// returned to the descriptor named, and never reaches the tests.
constexpr char kChildDatabase[] = "TAMSORN_CRASH_CHILD_DATABASE";
constexpr char kChildRound[] = "TAMSORN_CRASH_CHILD_ROUND";
constexpr int kAcknowledgeFd = 3;

std::string CrashRecordId(int round, int number) {
  return "round" + std::to_string(round) + "-" + std::to_string(number);
}

const bool kIsCrashChild = [] {
  const char* path = std::getenv(kChildDatabase);
  const char* round = std::getenv(kChildRound);
  if (path == nullptr || round == nullptr) return false;
  auto storage = Storage::open(path);
  if (!storage) _exit(2);
  for (int number = 0;; ++number) {
    Record record = MakeRecord(CrashRecordId(std::atoi(round), number),
                               std::vector<float>(64, 0.5f));
    if (!storage->append(std::move(record))) _exit(3);
    if (write(kAcknowledgeFd, &number, sizeof number) != sizeof number) {
      _exit(4);
    }
  }
}();

TEST(StorageFaultTest, KilledWriterLosesNoReturnedInsert) {
  TempDir dir;
  std::string path = dir.file("db");
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    int acknowledgements[2];
    ASSERT_EQ(pipe(acknowledgements), 0);
    std::string database = std::string(kChildDatabase) + "=" + path;
    std::string round_variable =
        std::string(kChildRound) + "=" + std::to_string(round);
    char* envp[] = {database.data(), round_variable.data(), nullptr};
    char program[] = "/proc/self/exe";
    char* argv[] = {program, nullptr};
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(acknowledgements[1], kAcknowledgeFd);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execve(program, argv, envp);
      _exit(5);
    }
    close(acknowledgements[1]);
    // Wait for the first insert, then kill at a random moment after it.
    int number = -1;
    ASSERT_EQ(read(acknowledgements[0], &number, sizeof number),
              static_cast<ssize_t>(sizeof number))
        << "child of round " << round << " inserted nothing";
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << status;
    int last = number;
    while (read(acknowledgements[0], &number, sizeof number) ==
           static_cast<ssize_t>(sizeof number)) {
      last = number;
    }
    close(acknowledgements[0]);

    std::set<std::string> stored;
    {
      auto storage = Storage::open(path);
      ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
      for (const std::string& id : Ids(*storage)) stored.insert(id);
    }
    // Every insert that returned is there; at most the one in flight beyond.
    for (int n = 0; n <= last; ++n) {
      ASSERT_TRUE(stored.contains(CrashRecordId(round, n)))
          << "round " << round << " lost insert " << n << " of " << last;
    }
    EXPECT_FALSE(stored.contains(CrashRecordId(round, last + 2)));
    EXPECT_EQ(RawDatabase(path).integrity(), "ok");
  }
}

}  // namespace
}  // namespace tamsorn
