#ifndef TAMSORN_STORAGE_STORAGE_ERROR_H_
#define TAMSORN_STORAGE_STORAGE_ERROR_H_

#include <cstdint>
#include <string>

namespace tamsorn {

// The storage's failure: which step failed, and the text of the layer below
// (SQLite's message, the operating system's, or the JSON codec's).
class StorageError {
 public:
  enum class Kind : std::uint8_t {
    Io, Serialization, Database, Transaction, Table, Commit, Storage,
    InvalidFormat,
  };
  using enum Kind;

  StorageError(Kind kind, std::string inner)
      : kind_(kind), inner_(std::move(inner)) {}

  Kind kind() const { return kind_; }
  const std::string& inner() const { return inner_; }

  // The kind's prefix ("Database error: ", ...) followed by the inner text.
  std::string to_string() const;

 private:
  Kind kind_;
  std::string inner_;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_STORAGE_ERROR_H_
