#ifndef TAMSORN_CORE_TAMSORN_ERROR_H_
#define TAMSORN_CORE_TAMSORN_ERROR_H_

#include <string>
#include <variant>

#include "storage/codec/json_error.h"
#include "storage/storage_error.h"

namespace tamsorn {

// The engine's failure: a storage failure, or a JSON one, wrapped unchanged.
class TamsornError {
 public:
  explicit TamsornError(StorageError error) : error_(std::move(error)) {}
  explicit TamsornError(JsonError error) : error_(std::move(error)) {}

  // "Storage error: " or "Serialization error: ", then the wrapped text.
  std::string to_string() const;

  const std::variant<StorageError, JsonError>& wrapped() const { return error_; }

 private:
  std::variant<StorageError, JsonError> error_;
};

}  // namespace tamsorn

#endif  // TAMSORN_CORE_TAMSORN_ERROR_H_
