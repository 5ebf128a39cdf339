// Property tests: whatever the encoder writes, the decoder reads back equal.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "storage/codec/json.h"
#include "storage/record.h"

namespace tamsorn {
namespace {

class RandomRecords {
 public:
  // All draws come from one std::mt19937_64, so a seed fixes the whole sequence of records.
  explicit RandomRecords(std::uint64_t seed) : random_(seed) {}

  Record record() {
    Record record;
    record.id = text();
    // Vectors of 0 to 39 components, so empty vectors occur.
    record.vector.resize(below(40));
    for (float& component : record.vector) component = finite_float();
    // Null metadata is written as absent; it is tested on its own.
    if (below(4) != 0) {
      // Nesting depth is drawn from 0 to 5 and bounds how deep value() recurses.
      do record.metadata = value(below(6));
      while (record.metadata->is_null());
    }
    // Any 64-bit value, so 0 and UINT64_MAX can both appear.
    if (below(2) != 0) record.timestamp = random_();
    return record;
  }

  // Any float but NaN and the infinities, drawn as a bit pattern so that
  // subnormals, extremes and every exponent are as likely as 0.5.
  float finite_float() {
    for (;;) {
      const float value =
          std::bit_cast<float>(static_cast<std::uint32_t>(random_()));
      if (std::isfinite(value)) return value;
    }
  }

 private:
  // Plain modulo of a 64-bit draw; bound must be nonzero.
  std::uint64_t below(std::uint64_t bound) { return random_() % bound; }

  // Valid UTF-8 that favours what needs escaping or is not ASCII.
  std::string text() {
    static constexpr std::string_view kPieces[] = {"a",
                                                   "Z",
                                                   " ",
                                                   "\"",
                                                   "\\",
                                                   "/",
                                                   "\x7f",
                                                   "\t",
                                                   "\n",
                                                   "\r",
                                                   "\b",
                                                   "\f",
                                                   std::string_view("\0", 1),
                                                   "\x01",
                                                   "\x1f",
                                                   "\xc3\xa9",
                                                   "\xc2\x85",
                                                   "\xe2\x82\xac",
                                                   "\xf0\x9f\x98\x80",
                                                   "\xef\xbf\xbf",
                                                   "\xf4\x8f\xbf\xbf",
                                                   "0",
                                                   "-",
                                                   ":",
                                                   ",",
                                                   "{",
                                                   "]"};
    std::string text;
    // Zero to eleven pieces are joined, so the empty string occurs too.
    for (std::uint64_t i = below(12); i > 0; --i) {
      text += kPieces[below(std::size(kPieces))];
    }
    return text;
  }

  JsonValue value(std::uint64_t depth) {
    // At depth 0 only cases 0 to 5 can come up, all of them scalars, so recursion ends; above
    // that, 6 gives an array and 7 an object.
    switch (below(depth == 0 ? 6 : 8)) {
      case 0:
        return JsonValue();
      case 1:
        return JsonValue::boolean(below(2) == 0);
      case 2:
        // A shift of 0 to 63 bits spreads the values over every magnitude, from the full 64-bit
        // range down to 0 or 1.
        return JsonValue::unsigned_integer(random_() >> below(64));
      case 3: {
        // A shift of at least 1 leaves at most 63 bits, so the magnitude fits a nonnegative int64;
        // -magnitude - 1 then runs from -1 to -2^63 without overflow.
        const std::int64_t magnitude =
            static_cast<std::int64_t>(random_() >> (1 + below(63)));
        return JsonValue::negative_integer(-magnitude - 1);
      }
      case 4:
        for (;;) {
          // Random bit patterns as doubles, drawn again when the pattern is NaN or infinite.
          const double number = std::bit_cast<double>(random_());
          if (std::isfinite(number)) return JsonValue::floating(number);
        }
      case 5:
        return JsonValue::string(text());
      case 6: {
        // The array is sized first and each element is then replaced by a value one level
        // shallower.
        JsonValue::Array elements(below(5));
        for (JsonValue& element : elements) element = value(depth - 1);
        return JsonValue::array(std::move(elements));
      }
      default: {
        JsonValue::Object members(below(5));
        for (auto& [key, member] : members) {
          key = text();
          member = value(depth - 1);
        }
        return JsonValue::object(std::move(members));
      }
    }
  }

  std::mt19937_64 random_;
};

TEST(RecordRoundTripTest, RandomRecordsReadBackEqual) {
  // A fixed seed, so a failing record comes back on the next run.
  RandomRecords records(20261212);
  for (int i = 0; i < 20000; ++i) {
    const Record record = records.record();
    // Encode with to_vec, then decode the bytes; on failure the stored text is printed for
    // inspection.
    auto stored = to_vec(record);
    ASSERT_TRUE(stored) << stored.error().to_string();
    auto decoded = from_slice(*stored);
    ASSERT_TRUE(decoded) << decoded.error().to_string() << "\n" << *stored;
    ASSERT_EQ(*decoded, record) << *stored;
    // The metadata text goes through the metadata parse just as well.
    if (record.metadata) {
      // The metadata alone, written by to_json_text, must also survive parse_json.
      auto reparsed = parse_json(to_json_text(*record.metadata));
      ASSERT_TRUE(reparsed) << reparsed.error().to_string();
      ASSERT_EQ(*reparsed, *record.metadata);
    }
  }
}

// Equality of floats would let -0.0 pass for 0.0; compare the bits.
TEST(RecordRoundTripTest, EveryDrawnFloatReadsBackBitIdentical) {
  RandomRecords records(42);
  // One record of 4096 components is refilled each batch, so only the vector varies.
  Record record{"bits", std::vector<float>(4096), std::nullopt, std::nullopt};
  for (int batch = 0; batch < 5000; ++batch) {  // about 20 million floats
    for (float& component : record.vector) component = records.finite_float();
    auto stored = to_vec(record);
    ASSERT_TRUE(stored) << stored.error().to_string();
    auto decoded = from_slice(*stored);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    ASSERT_EQ(decoded->vector.size(), record.vector.size());
    for (std::size_t i = 0; i < record.vector.size(); ++i) {
      // Bit patterns are compared, so -0.0 against 0.0 and any change among subnormals fail.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(decoded->vector[i]),
                std::bit_cast<std::uint32_t>(record.vector[i]))
          << record.vector[i] << " read back as " << decoded->vector[i];
    }
  }
}

}  // namespace
}  // namespace tamsorn
