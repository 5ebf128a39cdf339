// The shortest-digits search of Ulf Adams' Ryu ("Ryu: fast float-to-string
// conversion", PLDI 2018) for 32-bit floats: the float's rounding interval
// is scaled by a power of ten with 64-bit fixed-point factors, then digits
// are removed while the interval still holds a shorter number.

#include "storage/float_digits.h"

#include <array>
#include <bit>

namespace tamsorn {
namespace {

constexpr int kMantissaBits = 23;
constexpr int kExponentBias = 127;
constexpr int kPow5InverseBits = 59;
constexpr int kPow5Bits = 61;

// Bit length of 5^e, for e from 0 to 3528.
constexpr int pow5_bits(int e) {
  return static_cast<int>((static_cast<std::uint32_t>(e) * 1217359) >> 19) + 1;
}
// floor(log10(2^e)) and floor(log10(5^e)), for e from 0 up to about 1650.
constexpr std::uint32_t log10_pow2(int e) {
  return (static_cast<std::uint32_t>(e) * 78913) >> 18;
}
constexpr std::uint32_t log10_pow5(int e) {
  return (static_cast<std::uint32_t>(e) * 732923) >> 20;
}

using Wide = unsigned __int128;

constexpr Wide pow5(int e) {
  Wide result = 1;
  for (int i = 0; i < e; ++i) result *= 5;
  return result;
}

// 5^i as a 61-bit fixed-point factor.
constexpr auto kPow5 = [] {
  std::array<std::uint64_t, 48> table{};
  for (int i = 0; i < 48; ++i) {
    const int shift = pow5_bits(i) - kPow5Bits;
    const Wide value = pow5(i);
    table[i] = static_cast<std::uint64_t>(shift >= 0 ? value >> shift
                                                     : value << -shift);
  }
  return table;
}();

// 2^(bits(5^i) - 1 + 59) / 5^i, rounded up: 5^-i as a 59-bit factor. The
// last entry's power of two is 2^128 itself; 5^i does not divide it, so
// (2^128 - 1) / 5^i has the same floor.
constexpr auto kPow5Inverse = [] {
  std::array<std::uint64_t, 31> table{};
  for (int i = 0; i < 31; ++i) {
    const int power = pow5_bits(i) - 1 + kPow5InverseBits;
    const Wide numerator = power == 128 ? ~Wide{0} : Wide{1} << power;
    table[i] = static_cast<std::uint64_t>(numerator / pow5(i) + 1);
  }
  return table;
}();

constexpr int pow5_factor(std::uint32_t value) {
  int count = 0;
  for (; value % 5 == 0; value /= 5) ++count;
  return count;
}

bool is_multiple_of_pow5(std::uint32_t value, std::uint32_t p) {
  return pow5_factor(value) >= static_cast<int>(p);
}

bool is_multiple_of_pow2(std::uint32_t value, std::uint32_t p) {
  return (value & ((1u << p) - 1)) == 0;
}

// (m * factor) >> shift, for shift above 32.
std::uint32_t multiply_shift(std::uint32_t m, std::uint64_t factor, int shift) {
  const std::uint64_t low =
      static_cast<std::uint64_t>(m) * static_cast<std::uint32_t>(factor);
  const std::uint64_t high = static_cast<std::uint64_t>(m) * (factor >> 32);
  return static_cast<std::uint32_t>(((low >> 32) + high) >> (shift - 32));
}

}  // namespace

FloatDigits shortest_digits(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t ieee_mantissa = bits & ((1u << kMantissaBits) - 1);
  const int ieee_exponent = static_cast<int>((bits >> kMantissaBits) & 0xFF);

  // value = m2 * 2^e2, with two extra bits to express the interval's bounds.
  int e2;
  std::uint32_t m2;
  if (ieee_exponent == 0) {
    e2 = 1 - kExponentBias - kMantissaBits - 2;
    m2 = ieee_mantissa;
  } else {
    e2 = ieee_exponent - kExponentBias - kMantissaBits - 2;
    m2 = (1u << kMantissaBits) | ieee_mantissa;
  }
  // Round-to-even reading: an even significand owns its interval's bounds.
  const bool accept_bounds = (m2 & 1) == 0;
  const std::uint32_t mv = 4 * m2;
  const std::uint32_t mp = 4 * m2 + 2;
  // The interval is narrower below a power of two.
  const std::uint32_t mm_shift = ieee_mantissa != 0 || ieee_exponent <= 1;
  const std::uint32_t mm = 4 * m2 - 1 - mm_shift;

  // vr, vp, vm: value and bounds scaled by 10^-e10.
  std::uint32_t vr, vp, vm;
  int e10;
  bool vm_trailing_zeros = false;
  bool vr_trailing_zeros = false;
  std::uint32_t last_removed_digit = 0;
  if (e2 >= 0) {
    const std::uint32_t q = log10_pow2(e2);
    e10 = static_cast<int>(q);
    const int k = kPow5InverseBits + pow5_bits(q) - 1;
    const int i = -e2 + static_cast<int>(q) + k;
    vr = multiply_shift(mv, kPow5Inverse[q], i);
    vp = multiply_shift(mp, kPow5Inverse[q], i);
    vm = multiply_shift(mm, kPow5Inverse[q], i);
    if (q != 0 && (vp - 1) / 10 <= vm / 10) {
      // The loop below removes no digit; the digit removed by scaling one
      // power less decides the rounding.
      const int l = kPow5InverseBits + pow5_bits(q - 1) - 1;
      last_removed_digit = multiply_shift(mv, kPow5Inverse[q - 1],
                                          -e2 + static_cast<int>(q) - 1 + l) %
                           10;
    }
    if (q <= 9) {
      // Only one of mp, mv and mm can be a multiple of 5, if any.
      if (mv % 5 == 0) {
        vr_trailing_zeros = is_multiple_of_pow5(mv, q);
      } else if (accept_bounds) {
        vm_trailing_zeros = is_multiple_of_pow5(mm, q);
      } else {
        vp -= is_multiple_of_pow5(mp, q);
      }
    }
  } else {
    const std::uint32_t q = log10_pow5(-e2);
    e10 = static_cast<int>(q) + e2;
    const int i = -e2 - static_cast<int>(q);
    const int k = pow5_bits(i) - kPow5Bits;
    int j = static_cast<int>(q) - k;
    vr = multiply_shift(mv, kPow5[i], j);
    vp = multiply_shift(mp, kPow5[i], j);
    vm = multiply_shift(mm, kPow5[i], j);
    if (q != 0 && (vp - 1) / 10 <= vm / 10) {
      j = static_cast<int>(q) - 1 - (pow5_bits(i + 1) - kPow5Bits);
      last_removed_digit = multiply_shift(mv, kPow5[i + 1], j) % 10;
    }
    if (q <= 1) {
      // mv = 4 * m2 has at least two trailing zero bits.
      vr_trailing_zeros = true;
      if (accept_bounds) {
        vm_trailing_zeros = mm_shift == 1;
      } else {
        --vp;
      }
    } else if (q < 31) {
      vr_trailing_zeros = is_multiple_of_pow2(mv, q - 1);
    }
  }

  // Remove digits while the interval still holds a shorter number.
  int removed = 0;
  auto remove_digit = [&] {
    last_removed_digit = vr % 10;
    vr /= 10;
    vp /= 10;
    vm /= 10;
    ++removed;
  };
  std::uint32_t output;
  if (vm_trailing_zeros || vr_trailing_zeros) {
    // Rare: track whether the removed digits were all zeros, which decides
    // whether the lower bound is reachable and whether a tie is exact.
    while (vp / 10 > vm / 10) {
      vm_trailing_zeros &= vm % 10 == 0;
      vr_trailing_zeros &= last_removed_digit == 0;
      remove_digit();
    }
    if (vm_trailing_zeros) {
      while (vm % 10 == 0) {
        vr_trailing_zeros &= last_removed_digit == 0;
        remove_digit();
      }
    }
    if (vr_trailing_zeros && last_removed_digit == 5 && vr % 2 == 0) {
      last_removed_digit = 4;  // exactly halfway: round to even
    }
    output = vr + ((vr == vm && (!accept_bounds || !vm_trailing_zeros)) ||
                   last_removed_digit >= 5);
  } else {
    while (vp / 10 > vm / 10) remove_digit();
    output = vr + (vr == vm || last_removed_digit >= 5);
  }
  int exponent = e10 + removed;
  while (output % 10 == 0) {
    output /= 10;
    ++exponent;
  }
  return {output, exponent};
}

}  // namespace tamsorn
