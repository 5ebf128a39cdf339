#ifndef TAMSORN_STORAGE_CODEC_JSON_ERROR_H_
#define TAMSORN_STORAGE_CODEC_JSON_ERROR_H_

#include <cstddef>
#include <string>

namespace tamsorn {

// A failure of the JSON codec: what went wrong and where.
struct JsonError {
  std::string message;
  // 1-based line and byte column of the failure; line 0 means the failure has
  // no position in any text (a value the encoder refuses).
  std::size_t line = 0;
  std::size_t column = 0;

  // "message at line L column C", or the message alone without a position.
  std::string to_string() const;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_CODEC_JSON_ERROR_H_
