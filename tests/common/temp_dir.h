/*
 * Gives each test its own directory under the system's temporary directory, made by mkdtemp from a
 * fixed pattern and removed with its contents on destruction; file() builds paths inside it.
 */
#ifndef TAMSORN_TESTS_COMMON_TEMP_DIR_H_
#define TAMSORN_TESTS_COMMON_TEMP_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tamsorn {

// A fresh directory, removed with everything in it when this goes away.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        std::filesystem::temp_directory_path() / "tamsorn-test-XXXXXX";
    // mkdtemp fills in the six X characters in place, so pattern then holds the created name; a
    // failure only marks the test failed.
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tamsorn

#endif  // TAMSORN_TESTS_COMMON_TEMP_DIR_H_
