/*
 * Turns a StorageError into text by putting a label chosen by its kind in front of the inner
 * message.
 */
#include "storage/storage_error.h"

namespace tamsorn {

namespace {

const char* prefix(StorageError::Kind kind) {
  switch (kind) {
    case StorageError::Io:
      return "IO error: ";
    case StorageError::Serialization:
      return "Serialization error: ";
    case StorageError::Database:
      return "Database error: ";
    case StorageError::Transaction:
      return "Transaction error: ";
    case StorageError::Table:
      return "Table error: ";
    case StorageError::Commit:
      return "Commit error: ";
    case StorageError::Storage:
      return "Storage error: ";
    case StorageError::InvalidFormat:
      return "Invalid format: ";
  }
  // Reached only when the kind holds a value outside its enumerators, such as one cast from an
  // integer; the inner text then goes out with no prefix.
  return "";
}

}  // namespace

// A Commit error with inner text "disk I/O error" gives "Commit error: disk I/O error".
std::string StorageError::to_string() const { return prefix(kind_) + inner_; }

}  // namespace tamsorn
