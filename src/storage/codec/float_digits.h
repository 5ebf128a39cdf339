#ifndef TAMSORN_STORAGE_CODEC_FLOAT_DIGITS_H_
#define TAMSORN_STORAGE_CODEC_FLOAT_DIGITS_H_

#include <cstdint>

namespace tamsorn {

// A positive float as significand x 10^exponent, the significand being the
// shortest that reads back as the float (the nearest one on a tie), with no
// trailing zeros.
struct FloatDigits {
  std::uint32_t significand;
  int exponent;
};

// `value` must be finite and above zero. The same digits as std::to_chars
// gives, found with 64-bit integer arithmetic only, several times faster:
// vector components are most of every stored record.
FloatDigits shortest_digits(float value);

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_CODEC_FLOAT_DIGITS_H_
