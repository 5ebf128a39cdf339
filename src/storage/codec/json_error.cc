/*
 * Formats a codec failure with its position, or alone when line is 0.
 */
#include "storage/codec/json_error.h"

namespace tamsorn {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " +
         std::to_string(column);
}

}  // namespace tamsorn
