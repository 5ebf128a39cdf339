#ifndef TAMSORN_STORAGE_CODEC_DIGIT_WORD_H_
#define TAMSORN_STORAGE_CODEC_DIGIT_WORD_H_

#include <bit>
#include <cstdint>
#include <cstring>

namespace tamsorn {

// Decimal digits eight bytes at a time, the first byte of the text in the
// lowest byte of the word: numbers in stored vectors are mostly digits, and
// a word takes as long as one byte.

inline std::uint64_t load_digit_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// The top bit of each byte of the word that is not a digit. Each byte is
// tested on its own, with no carry between bytes: its low seven bits plus
// 0x50 reach the top bit from '0' on, plus 0x46 from '9' + 1 on.
inline std::uint64_t non_digit_bytes(std::uint64_t word) {
  constexpr std::uint64_t kTopBits = 0x8080808080808080;
  const std::uint64_t low = word & ~kTopBits;
  const std::uint64_t digits =
      (low + 0x5050505050505050) & ~(low + 0x4646464646464646) & ~word;
  return ~digits & kTopBits;
}

// The index of the first byte flagged in `flags`, 8 when there is none.
inline int first_flagged_byte(std::uint64_t flags) {
  return std::countr_zero(flags) / 8;
}

// How many of the word's bytes, from its first, are digits (0 to 8).
inline int leading_digit_count(std::uint64_t word) {
  return first_flagged_byte(non_digit_bytes(word));
}

// The number that the word's first `count` bytes spell, all digits, with
// `count` from 0 to 8. The digits are moved to the word's end, zeros come in
// before them (two shifts, so that a count of 0 shifts all out), and each
// step adds neighbouring groups: digits to pairs, pairs to fours, fours to
// the eight.
inline std::uint64_t leading_digits_value(std::uint64_t word, int count) {
  const int shift = 4 * (8 - count);
  word = ((word & 0x0F0F0F0F0F0F0F0F) << shift) << shift;
  word = (word * 2561) >> 8;
  word = ((word & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  return ((word & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
}

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_CODEC_DIGIT_WORD_H_
