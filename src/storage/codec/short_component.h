#ifndef TAMSORN_STORAGE_CODEC_SHORT_COMPONENT_H_
#define TAMSORN_STORAGE_CODEC_SHORT_COMPONENT_H_

#include <bit>
#include <cstdint>

#include "storage/codec/digit_word.h"
#include "storage/codec/number_text.h"

namespace tamsorn {

// The fast path of reading a vector: inline, since it runs for every
// component of every record when a file is opened, and branching only on
// the shape of a number (a point or not, one word or two), never on its
// digits, which vary at random from one number to the next.

inline constexpr std::uint64_t kDigitWordScales[] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// Reads the forms "ddd" and "ddd.ddd", up to six digits before the point,
// when the number and the byte after it lie within one word, or within two
// when the fraction goes on into the next: one load and one conversion of
// the digits per word. Sets the digits as one integer and how many of them
// follow the point, at most 14 and 13, and returns the end of the number;
// nullptr for anything else.
inline const char* read_short_decimal(const char* p, const char* last,
                                      std::uint64_t* significand,
                                      int* fraction_digits) {
  if (last - p < 16) return nullptr;
  const std::uint64_t word = load_digit_word(p);
  const std::uint64_t non_digits = non_digit_bytes(word);
  const int whole = first_flagged_byte(non_digits);
  // A leading zero stands alone ("01" is malformed). Tested without
  // branches, as digits come at random.
  const bool leading_zero = (word & 0xFF) == '0';
  if ((static_cast<unsigned>(whole - 1) > 5) | (leading_zero & (whole > 1))) {
    return nullptr;
  }
  int length = whole;
  int fraction = 0;
  std::uint64_t digits = word;
  if (((word >> (8 * whole)) & 0xFF) == '.') {
    // The fraction runs to the first non-digit after the point.
    length = first_flagged_byte(non_digits & (non_digits - 1));
    fraction = length - whole - 1;
    if (fraction == 0) return nullptr;
    // The fraction's digits moved down over the point.
    const std::uint64_t whole_bytes = (std::uint64_t{1} << (8 * whole)) - 1;
    digits = (word & whole_bytes) | ((word >> 8) & ~whole_bytes);
  }
  std::uint64_t value = leading_digits_value(digits, whole + fraction);
  int next;
  if (length < 8) {
    next = (word >> (8 * length)) & 0xFF;
  } else {
    // Only a fraction reaches the end of the word; it goes on in the next.
    const std::uint64_t rest = load_digit_word(p + 8);
    const int more = leading_digit_count(rest);
    if (more == 8) return nullptr;
    value = value * kDigitWordScales[more] + leading_digits_value(rest, more);
    fraction += more;
    length += more;
    next = (rest >> (8 * more)) & 0xFF;
  }
  if ((next | 0x20) == 'e' || next == '.') return nullptr;
  *significand = value;
  *fraction_digits = fraction;
  return p + length;
}

// Reads the number at the start of [first, last) as a vector component is
// read (an integer converted directly, any other number through the nearest
// double, then narrowed), with the same result bit for bit, for the short
// forms that vectors are stored in. Returns the end of the number, or
// nullptr, having read nothing, for every other text, malformed text
// included; the caller then reads it by the general path.
inline const char* read_short_component(const char* first, const char* last,
                                        float* value) {
  const bool negative = first < last && *first == '-';
  std::uint64_t significand;
  int fraction_digits;
  const char* end = read_short_decimal(first + negative, last, &significand,
                                       &fraction_digits);
  if (end == nullptr) return nullptr;
  // Both the significand (below 10^14) and the power of ten are exact
  // doubles, so one correctly rounded division gives the nearest double; an
  // integer (below 10^6) is exact as double and as float alike. Far below
  // the largest float, it narrows without overflow.
  const float magnitude = static_cast<float>(
      static_cast<double>(significand) / kExactPowersOfTen[fraction_digits]);
  // Rounding to nearest is symmetric, so the sign can come last; "-0" and
  // "-0.0" give minus zero.
  *value = std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) |
                                std::uint32_t{negative} << 31);
  return end;
}

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_CODEC_SHORT_COMPONENT_H_
