#ifndef TAMSORN_FUZZ_FUZZ_CHECKS_H_
#define TAMSORN_FUZZ_FUZZ_CHECKS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string_view>

#include "storage/codec/json_error.h"

namespace tamsorn::fuzz {

// A broken property ends the run, so libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char* property) {
  std::fprintf(stderr, "fuzz property broken: %s\n", property);
  std::abort();
}

#define TAMSORN_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::tamsorn::fuzz::fail(#condition))

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// A failure of parsing `input` must point into it: a line that exists and a
// column within that line (counting the line feed that ends it). Empty input
// fails at line 1 column 0.
inline void check_error_position(const JsonError& error,
                                 std::string_view input) {
  TAMSORN_FUZZ_CHECK(!error.message.empty());
  TAMSORN_FUZZ_CHECK(error.line >= 1);
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < error.line; ++line) {
    const std::size_t feed = input.find('\n', line_start);
    TAMSORN_FUZZ_CHECK(feed != std::string_view::npos);
    line_start = feed + 1;
  }
  const std::size_t feed = input.find('\n', line_start);
  const std::size_t line_end =
      feed == std::string_view::npos ? input.size() : feed + 1;
  TAMSORN_FUZZ_CHECK(error.column <= line_end - line_start);
}

// Whether `result` parsed; when it did not, its failure is checked first.
template <class T>
bool parsed(const std::expected<T, JsonError>& result, std::string_view input) {
  if (!result) check_error_position(result.error(), input);
  return result.has_value();
}

}  // namespace tamsorn::fuzz

#endif  // TAMSORN_FUZZ_FUZZ_CHECKS_H_
