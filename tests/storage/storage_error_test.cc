/*
 * Checks that a StorageError of each listed kind displays as its kind's prefix, a colon and a
 * space, then the text it was built with.
 */
#include "storage/storage_error.h"

#include "gtest/gtest.h"

namespace tamsorn {
namespace {

TEST(StorageErrorTest, DisplayIsPrefixThenInnerText) {
  struct Case {
    StorageError::Kind kind;
    const char* display;
  };
  const Case cases[] = {
      {StorageError::Io, "IO error: x"},
      {StorageError::Serialization, "Serialization error: x"},
      {StorageError::Database, "Database error: x"},
      {StorageError::Transaction, "Transaction error: x"},
      {StorageError::Table, "Table error: x"},
      {StorageError::Commit, "Commit error: x"},
      {StorageError::Storage, "Storage error: x"},
      {StorageError::InvalidFormat, "Invalid format: x"},
  };
  for (const Case& c : cases) {
    // Every case uses the same inner text "x", so the expected strings differ only in the prefix
    // of each kind.
    EXPECT_EQ(StorageError(c.kind, "x").to_string(), c.display);
  }
}

}  // namespace
}  // namespace tamsorn
