#ifndef TAMSORN_STORAGE_CODEC_NUMBER_TEXT_H_
#define TAMSORN_STORAGE_CODEC_NUMBER_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tamsorn {

// Room that one number written by the functions below may take; callers
// write straight into their output buffer after making this much room.
inline constexpr std::size_t kMaxNumberText = 32;

// Writes the shortest decimal text that reads back as the same float: fixed
// notation for decimal exponents from -6 to 12, "1.5e-7" style outside.
// Returns the end of the text. `value` must be finite.
char* write_float32(float value, char* out);

// The same for a double, with fixed notation for exponents from -5 to 15.
char* write_float64(double value, char* out);

// Powers of ten that a double holds exactly.
inline constexpr double kExactPowersOfTen[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A well-formed JSON number taken apart by the reader as it checked it.
struct DecimalNumber {
  std::string_view text;
  bool negative = false;
  std::uint64_t leading_digits = 0;  // the first 19 digits, leading zeros too
  std::int64_t digit_count = 0;      // integer and fraction digits
  std::int64_t fraction_digits = 0;
  std::int64_t exponent = 0;  // clamped far beyond any double's range
};

// The nearest double to `number`. A magnitude too small for a double reads
// as zero of its sign; nullopt when the magnitude is beyond the largest
// finite double.
std::optional<double> read_double(const DecimalNumber& number);

// The nearest float to `value`, an infinity beyond the float range (a plain
// cast would be undefined there).
float narrow_to_float(double value);

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_CODEC_NUMBER_TEXT_H_
