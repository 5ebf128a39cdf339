// The shortest-digits search of Raffaello Giulietti's Schubfach ("The
// Schubfach way to render doubles", 2020) for 32-bit floats. The float's
// value and the bounds of its rounding interval are scaled by one power of
// ten, each with a single 64 x 32-bit multiplication; of the few decimals
// the scaled interval can hold, the one to keep is then read off directly,
// with no loop that strips digits one at a time.

#include "storage/codec/float_digits.h"

#include <array>
#include <bit>
#include <cstdint>

namespace tamsorn {
namespace {

constexpr int kMantissaBits = 23;
// value = c x 2^q, with c the significand read as an integer.
constexpr int kExponentBias = 127 + kMantissaBits;

// floor(log10(2^e)), and floor(log10(3/4 x 2^e)), for |e| up to 1650.
constexpr int floor_log10_pow2(int e) { return (e * 1262611) >> 22; }
constexpr int floor_log10_three_quarters_pow2(int e) {
  return (e * 1262611 - 524031) >> 22;
}
// floor(log2(10^e)), for |e| up to 1233.
constexpr int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }

using Wide = unsigned __int128;

constexpr Wide pow5(int e) {
  Wide result = 1;
  for (int i = 0; i < e; ++i) result *= 5;
  return result;
}

constexpr int bit_length(Wide value) {
  int bits = 0;
  for (; value != 0; value >>= 1) ++bits;
  return bits;
}

// The powers of ten a float needs, 10^-31 to 10^45, each as g = ceil(10^k x
// 2^-r) with r chosen so that 2^63 <= g < 2^64: a slight overestimate of
// 10^k in 64 bits. 10^k = 5^k x 2^k, so only 5^k's bits matter.
constexpr int kMinPow10 = -31;
constexpr int kMaxPow10 = 45;
constexpr auto kPow10 = [] {
  std::array<std::uint64_t, kMaxPow10 - kMinPow10 + 1> table{};
  for (int k = kMinPow10; k <= kMaxPow10; ++k) {
    std::uint64_t g;
    if (k >= 0) {
      // 5^45 needs 105 bits; shifting off any nonzero bit rounds up.
      const Wide five = pow5(k);
      const int shift = bit_length(five) - 64;
      if (shift <= 0) {
        g = static_cast<std::uint64_t>(five << -shift);
      } else {
        const bool inexact = (five & ((Wide{1} << shift) - 1)) != 0;
        g = static_cast<std::uint64_t>(five >> shift) + inexact;
      }
    } else {
      // 2^(63 + bits) / 5^-k lies strictly between 2^63 and 2^64 and is
      // never exact. The dividend needs up to 137 bits, so the quotient is
      // found one bit at a time.
      const Wide five = pow5(-k);
      const int bits = 63 + bit_length(five);
      Wide remainder = 1;
      std::uint64_t quotient = 0;
      for (int i = 0; i < bits; ++i) {
        remainder <<= 1;
        quotient <<= 1;
        if (remainder >= five) {
          remainder -= five;
          quotient |= 1;
        }
      }
      g = quotient + 1;
    }
    table[k - kMinPow10] = g;
  }
  return table;
}();

// (g x cp) / 2^64, rounded to odd: the lowest bit is set when the quotient
// is inexact. g overestimates its power of ten, so a remainder below 2^33
// still counts as exact.
std::uint32_t round_to_odd(std::uint64_t g, std::uint32_t cp) {
  const Wide product = static_cast<Wide>(g) * cp;
  const auto high = static_cast<std::uint32_t>(product >> 64);
  const auto middle = static_cast<std::uint32_t>(product >> 32);
  return high | (middle > 1);
}

// The inverse of the odd number `odd` modulo 2^32, by Newton's iteration:
// each step doubles the correct low bits, three to begin with.
constexpr std::uint32_t inverse_mod_2_32(std::uint32_t odd) {
  std::uint32_t inverse = odd;
  for (int i = 0; i < 4; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}

// Drops `zeros` trailing zeros from the significand if it has that many,
// with no division. n is a multiple of 5^z exactly when n x 5^-z (mod 2^32)
// is at most (2^32 - 1) / 5^z, being then n / 5^z; a rotation by z bits
// moves any low bits that 2^z would not divide to the top. So the rotated
// product is at most (2^32 - 1) / 10^z exactly when 10^z divides n, and it
// is then n / 10^z.
template <int zeros>
void drop_zeros(FloatDigits& digits) {
  constexpr std::uint32_t kPow5 = static_cast<std::uint32_t>(pow5(zeros));
  constexpr std::uint32_t kInverse = inverse_mod_2_32(kPow5);
  constexpr std::uint32_t kLimit = UINT32_MAX / (kPow5 << zeros);
  const std::uint32_t quotient =
      std::rotr(digits.significand * kInverse, zeros);
  if (quotient <= kLimit) {
    digits.significand = quotient;
    digits.exponent += zeros;
  }
}

}  // namespace

FloatDigits shortest_digits(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t ieee_mantissa = bits & ((1u << kMantissaBits) - 1);
  const int ieee_exponent = static_cast<int>((bits >> kMantissaBits) & 0xFF);

  std::uint32_t c;
  int q;
  FloatDigits digits;
  if (ieee_exponent == 0) {
    c = ieee_mantissa;
    q = 1 - kExponentBias;
  } else {
    c = (1u << kMantissaBits) | ieee_mantissa;
    q = ieee_exponent - kExponentBias;
  }

  if (q <= 0 && q > -kMantissaBits - 1 && (c & ((1u << -q) - 1)) == 0) {
    // A whole number below 2^24: its own digits are the shortest.
    digits = {c >> -q, 0};
  } else {
    // Round-to-even reading: an even significand owns its interval's bounds.
    const bool accept_bounds = c % 2 == 0;
    // The interval is narrower below a power of two.
    const bool lower_is_closer = ieee_mantissa == 0 && ieee_exponent > 1;
    // The value and its bounds with two more bits, as multiples of 2^(q-2).
    const std::uint32_t cb = 4 * c;
    const std::uint32_t cb_low = cb - 2 + lower_is_closer;
    const std::uint32_t cb_high = cb + 2;

    // Scaled by 10^-k, the interval spans one to ten units, and shifted by h
    // (1 to 4) the three fit the 64-bit product's upper half.
    const int k = lower_is_closer ? floor_log10_three_quarters_pow2(q)
                                  : floor_log10_pow2(q);
    const int h = q + floor_log2_pow10(-k) + 1;
    const std::uint64_t g = kPow10[-k - kMinPow10];
    const std::uint32_t vb = round_to_odd(g, cb << h);
    const std::uint32_t lower = round_to_odd(g, cb_low << h) + !accept_bounds;
    const std::uint32_t upper = round_to_odd(g, cb_high << h) - !accept_bounds;

    // s and s + 1 are the decimals next to the value in the scaled units;
    // one digit shorter, at most one of sp and sp + 1 lies in the interval.
    const std::uint32_t s = vb / 4;
    const std::uint32_t sp = s / 10;
    const bool sp_inside = lower <= 40 * sp;
    const bool sp_next_inside = 40 * sp + 40 <= upper;
    const bool s_inside = lower <= 4 * s;
    const bool s_next_inside = 4 * s + 4 <= upper;
    if (s >= 10 && sp_inside != sp_next_inside) {
      digits = {sp + sp_next_inside, k + 1};
    } else if (s_inside != s_next_inside) {
      digits = {s + s_next_inside, k};
    } else {
      // Both in: the nearer one, the even one on a tie.
      const std::uint32_t middle = 4 * s + 2;
      const bool round_up = vb > middle || (vb == middle && (s & 1) != 0);
      digits = {s + round_up, k};
    }
  }

  // A shorter decimal may still end in zeros, seven at most (a whole number
  // below 2^24 has no more, nor has any other float, checked one by one).
  // Taking off four, two and one at a time, each at most once, removes up
  // to seven.
  drop_zeros<4>(digits);
  drop_zeros<2>(digits);
  drop_zeros<1>(digits);
  return digits;
}

}  // namespace tamsorn
