/*
 * Formats the wrapped storage or JSON failure behind a prefix naming its kind.
 */
#include "core/tamsorn_error.h"

namespace tamsorn {

std::string TamsornError::to_string() const {
  if (const auto* storage = std::get_if<StorageError>(&error_)) {
    return "Storage error: " + storage->to_string();
  }
  return "Serialization error: " + std::get<JsonError>(error_).to_string();
}

}  // namespace tamsorn
