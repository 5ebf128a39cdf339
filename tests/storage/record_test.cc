/*
 * Tests the record codec. to_vec writes a record as a JSON object with id, vector, metadata and
 * timestamp in that order, and refuses records it could not read back. from_slice reads records
 * back, and also accepts loose whitespace, any member order, unknown members and a four-element
 * array form. Parameterised suites fix the text written for float components, each refusal
 * message, the float each numeral rounds to, and the exact message and position of each decode
 * error. Further tests cover the nesting budget for metadata, decoding into a caller's component
 * buffer, and vectors with no spare capacity.
 */
#include "storage/record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <random>
#include <string>
#include <string_view>

#include "storage/codec/json.h"

namespace tamsorn {
namespace {

// Parses metadata text; on a parse error it adds a test failure and returns a null JsonValue, so
// the test case still runs.
JsonValue json(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << parsed.error().to_string();
  return parsed ? *parsed : JsonValue();
}

// Returns the bytes, or "refused: " with the error, so a refusal shows up inside the EXPECT_EQ
// message.
std::string encoded(const Record& record) {
  auto bytes = to_vec(record);
  if (!bytes) return "refused: " + bytes.error().to_string();
  return *bytes;
}

// Gives "decoded" when the bytes decode, else the error text with its position.
std::string decode_failure(std::string_view bytes) {
  auto record = from_slice(bytes);
  if (record) return "decoded";
  return record.error().to_string();
}

// For example, nested_arrays(3) is "[[[]]]": levels arrays, the innermost empty.
std::string nested_arrays(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr float kFloatInfinity = std::numeric_limits<float>::infinity();

// An absent metadata or timestamp is written as null, and whole floats keep ".0", as 1.0f becomes
// "1.0".
TEST(RecordEncodeTest, WritesTheFourMembersInOrder) {
  EXPECT_EQ(
      encoded(Record{"a", {0.5f, 1.0f}, std::nullopt, std::nullopt}),
      R"({"id":"a","vector":[0.5,1.0],"metadata":null,"timestamp":null})");
  EXPECT_EQ(encoded(Record{}),
            R"({"id":"","vector":[],"metadata":null,"timestamp":null})");
  // Object keys come out sorted: {"b":1,"a":...} is written with "a" first.
  EXPECT_EQ(
      encoded(Record{"a", {}, json(R"({"b":1,"a":[true,null]})"), 0}),
      R"({"id":"a","vector":[],"metadata":{"a":[true,null],"b":1},"timestamp":0})");
  // A present null metadata is also written as null, and UINT64_MAX is written in full.
  EXPECT_EQ(
      encoded(Record{"a", {}, JsonValue(), UINT64_MAX}),
      R"({"id":"a","vector":[],"metadata":null,"timestamp":18446744073709551615})");
  EXPECT_EQ(
      encoded(Record{"a\t\"\\\x01\xc3\xa9", {}, std::nullopt, std::nullopt}),
      "{\"id\":\"a\\t\\\"\\\\\\u0001\xc3\xa9\",\"vector\":[],"
      "\"metadata\":null,\"timestamp\":null}");
  // The numerals 1e2, 1E16 and -0 are held as floating values, so they are written 100.0, 1e+16
  // and -0.0.
  EXPECT_EQ(
      encoded(Record{"m", {}, json("[1e2,1E16,-0]"), std::nullopt}),
      R"({"id":"m","vector":[],"metadata":[100.0,1e+16,-0.0],"timestamp":null})");
}

struct ComponentCase {
  float value;
  std::string_view text;
};

void PrintTo(const ComponentCase& c, std::ostream* os) { *os << c.text; }

class ComponentTextTest : public testing::TestWithParam<ComponentCase> {};

// Each case is one component in an otherwise empty record, so the expected text is the fixed frame
// around it.
TEST_P(ComponentTextTest, WritesShortestDigitsInTheLayoutOfTheExponent) {
  const Record record{"", {GetParam().value}, std::nullopt, std::nullopt};
  std::string expected = R"({"id":"","vector":[)";
  expected += GetParam().text;
  expected += R"(],"metadata":null,"timestamp":null})";
  EXPECT_EQ(encoded(record), expected);
}

// Shortest digits that round back: 123456789.0f is stored as 123456792, and "12345679" is the
// shortest that returns it, so it is written 123456790.0. The layout follows the decimal exponent
// E: from -6 to 12 the number is written positionally, as 1e12 gives "1000000000000.0". Outside
// that range it takes an exponent with an explicit sign, as 1e13 gives "1e+13" and 1e-7 gives
// "1e-7".
INSTANTIATE_TEST_SUITE_P(
    Layouts, ComponentTextTest,
    testing::Values(
        ComponentCase{1.0f, "1.0"}, ComponentCase{0.1f, "0.1"},
        ComponentCase{2.5f, "2.5"}, ComponentCase{-2.5f, "-2.5"},
        ComponentCase{16777216.0f, "16777216.0"},
        ComponentCase{123.456f, "123.456"},
        ComponentCase{1234.5677f, "1234.5677"},
        ComponentCase{-0.0123456789f, "-0.012345679"},
        ComponentCase{0.0009765625f, "0.0009765625"},
        ComponentCase{9.999999e11f, "999999900000.0"},
        ComponentCase{123456789.0f, "123456790.0"},
        ComponentCase{1e12f, "1000000000000.0"},  // E = 12
        ComponentCase{1.25e12f, "1250000000000.0"},
        ComponentCase{1e13f, "1e+13"},  // E = 13
        ComponentCase{-1.5e13f, "-1.5e+13"},
        ComponentCase{1e-6f, "0.000001"},  // E = -6
        ComponentCase{1.25e-6f, "0.00000125"},
        ComponentCase{1e-7f, "1e-7"},  // E = -7
        ComponentCase{1.5e-7f, "1.5e-7"},
        ComponentCase{kFloatMax, "3.4028235e+38"},
        ComponentCase{std::numeric_limits<float>::denorm_min(), "1e-45"},
        ComponentCase{std::numeric_limits<float>::min(), "1.1754944e-38"},
        ComponentCase{0.0f, "0.0"}, ComponentCase{-0.0f, "-0.0"}));

struct RefusalCase {
  Record record;
  std::string_view message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.message; }

class RecordRefusalTest : public testing::TestWithParam<RefusalCase> {};

// Each of these would be written but fail every later open of the file.
TEST_P(RecordRefusalTest, RefusesWhatCouldNotBeReadBack) {
  auto stored = to_vec(GetParam().record);
  // On an unexpected success the bytes that were written are printed.
  ASSERT_FALSE(stored) << *stored;
  EXPECT_EQ(stored.error().to_string(), GetParam().message);
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr std::string_view kTooDeep =
    "metadata nests more than 126 levels of arrays and objects";
constexpr std::string_view kNotUtf8 =
    "metadata holds text that is not valid UTF-8";

// The index in each component message is that of the first non-finite component. An object holding
// 126 nested arrays is refused too, because the object adds a level, which makes 127. Invalid
// UTF-8 is caught in the id, in a string, in an object key and inside an array. A NaN inside
// metadata is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RecordRefusalTest,
    testing::Values(
        RefusalCase{{"a", {1.0f, kNan}, {}, {}},
                    "vector component 1 is not a finite number"},
        RefusalCase{{"a", {kFloatInfinity}, {}, {}},
                    "vector component 0 is not a finite number"},
        RefusalCase{{"a", {0, 0, -kFloatInfinity}, {}, {}},
                    "vector component 2 is not a finite number"},
        // The metadata parse accepts 127 levels; the stored form holds 126.
        RefusalCase{{"a", {}, json(nested_arrays(127)), {}}, kTooDeep},
        RefusalCase{{"a", {}, json("{\"k\":" + nested_arrays(126) + "}"), {}},
                    kTooDeep},
        RefusalCase{{"a\xff", {}, {}, {}}, "id is not valid UTF-8"},
        RefusalCase{{"a", {}, JsonValue::string("\xc3"), {}}, kNotUtf8},
        RefusalCase{
            {"a", {}, JsonValue::object({{"\xed\xa0\x80", JsonValue()}}), {}},
            kNotUtf8},
        RefusalCase{
            {"a", {}, JsonValue::array({JsonValue::string("\x80")}), {}},
            kNotUtf8},
        RefusalCase{
            {"a", {}, JsonValue::object({{"x", JsonValue::floating(NAN)}}), {}},
            "metadata holds a number that is not finite"}));

// 126 levels is the deepest metadata to_vec writes, and it must decode equal.
TEST(RecordEncodeTest, DeepestStorableMetadataReadsBack) {
  const Record record{"a", {}, json(nested_arrays(126)), std::nullopt};
  auto bytes = to_vec(record);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  auto decoded = from_slice(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, record);
}

TEST(RecordDecodeTest, ReadsOtherFormsOfTheSameRecord) {
  const Record expected{"a", {1.0f, 2.0f}, json(R"({"k":[1,{"x":null}]})"), 7};
  for (
      std::string_view bytes : {
          std::string_view(
              R"({"id":"a","vector":[1.0,2.0],"metadata":{"k":[1,{"x":null}]},"timestamp":7})"),
          std::string_view(
              " \r\n{\t\"timestamp\" : 7 ,\n\"extra\": [{\"a\":[[],{}]}, "
              "-1e-999, \"\\u0000\"],\n"
              "  \"metadata\":{\"k\":[1,{\"x\":null}]},\"\\u0069d\":\"a\",\n"
              "  \"vector\" : [ 1 , 2e0 ] , \"ID\":1}\n\n"),
          std::string_view(R"(["a",[1,2],{"k":[1,{"x":null}]},7])"),
      }) {
    auto record = from_slice(bytes);
    ASSERT_TRUE(record) << record.error().to_string() << "\n" << bytes;
    EXPECT_EQ(*record, expected) << bytes;
  }
}

TEST(RecordDecodeTest, ArrayFormReadsFieldsInOrder) {
  // The array form is positional: id, vector, metadata, timestamp, with a null metadata read as
  // absent.
  auto record = from_slice(R"(["a",[1,2],null,7])");
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(*record, (Record{"a", {1.0f, 2.0f}, std::nullopt, 7}));
}

// Records stay in memory for as long as the file is open.
TEST(RecordDecodeTest, VectorHoldsNoSpareRoom) {
  for (std::string_view bytes :
       {R"({"id":"a","vector":[]})", R"({"id":"a","vector":[1]})",
        R"({"id":"a","vector":[ 1.5 , -2e3,0.25,7 ],"x":[1,2,3]})"}) {
    auto record = from_slice(bytes);
    ASSERT_TRUE(record) << record.error().to_string();
    // This holds even after an unknown member follows the vector.
    EXPECT_EQ(record->vector.capacity(), record->vector.size()) << bytes;
  }
}

// Read into a shared buffer, a record's components follow those already
// there; a record that fails, after its vector or within it, adds none.
TEST(RecordDecodeTest, ComponentsGoToTheGivenBuffer) {
  // The buffer already holds 9.0; the decoded components are appended after it, and record->vector
  // stays empty.
  std::pmr::vector<float> components = {9.0f};
  auto record = from_slice(R"({"id":"a","vector":[1.5,-2]})", &components);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->vector.empty());
  EXPECT_EQ(record->id, "a");
  EXPECT_EQ(components, (std::pmr::vector<float>{9.0f, 1.5f, -2.0f}));
  // The first input fails after its vector, on a timestamp of -1; the second fails inside it, on
  // "x". Both must leave the buffer as it was, so components read before the error are taken back
  // out.
  for (std::string_view failing :
       {R"({"id":"b","vector":[3,4],"timestamp":-1})",
        R"({"id":"b","vector":[3,4,"x"]})"}) {
    EXPECT_FALSE(from_slice(failing, &components).has_value()) << failing;
    EXPECT_EQ(components, (std::pmr::vector<float>{9.0f, 1.5f, -2.0f}))
        << failing;
  }
}

TEST(RecordDecodeTest, AbsentAndNullOptionalMembersReadAsAbsent) {
  const Record expected{"a", {}, std::nullopt, std::nullopt};
  for (std::string_view bytes :
       {R"({"id":"a","vector":[]})",
        R"({"id":"a","vector":[],"metadata":null,"timestamp":null})",
        R"(["a",[],null,null])"}) {
    auto record = from_slice(bytes);
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(*record, expected) << bytes;
  }
  // A present null is written as absent, so it reads back absent.
  auto stored = to_vec(Record{"a", {}, JsonValue(), std::nullopt});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*from_slice(*stored), expected);
}

struct ComponentReadCase {
  std::string_view text;
  float value;
};

void PrintTo(const ComponentReadCase& c, std::ostream* os) { *os << c.text; }

class ComponentReadTest : public testing::TestWithParam<ComponentReadCase> {};

// The numeral is decoded as a vector component, and the test compares bits so that -0.0 is
// checked.
TEST_P(ComponentReadTest, ReadsNearestFloat) {
  std::string bytes = R"({"id":"","vector":[)";
  bytes += GetParam().text;
  bytes += "]}";
  auto record = from_slice(bytes);
  ASSERT_TRUE(record) << record.error().to_string();
  ASSERT_EQ(record->vector.size(), 1u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(record->vector[0]),
            std::bit_cast<std::uint32_t>(GetParam().value))
      << GetParam().text << " read as " << record->vector[0];
}

// Integers round to the nearest float, ties to even. Above 2^24 floats lie 2 apart, so 16777217
// sits halfway and goes to 16777216, and -16777219 goes to -16777220. 2^64 - 1 rounds up to 2^64.
// 1e-45 gives the smallest subnormal, 1e-50 underflows to 0.0 and -1e-400 to -0.0.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ComponentReadTest,
    testing::Values(
        ComponentReadCase{"1", 1.0f},
        ComponentReadCase{"16777217", 16777216.0f},
        ComponentReadCase{"-16777219", -16777220.0f},
        ComponentReadCase{"18446744073709551615", 18446744073709551616.0f},
        ComponentReadCase{"-9223372036854775808", -9223372036854775808.0f},
        ComponentReadCase{"0.1", 0.1f}, ComponentReadCase{"-0", -0.0f},
        ComponentReadCase{"-0.0", -0.0f}, ComponentReadCase{"1e-45", 1e-45f},
        ComponentReadCase{"1e-50", 0.0f}, ComponentReadCase{"-1e-400", -0.0f},
        ComponentReadCase{"3.4028235e38", kFloatMax},
        // Halfway between the largest float and 2^128 rounds to infinity,
        // just below it to the largest float.
        ComponentReadCase{"3.4028235677973366e38", kFloatInfinity},
        ComponentReadCase{"3.4028235677973362e38", kFloatMax},
        ComponentReadCase{"1e39", kFloatInfinity},
        ComponentReadCase{"-1e300", -kFloatInfinity}));

class RecordDecodeFailureTest
    : public testing::TestWithParam<
          std::pair<std::string_view, std::string_view>> {};

TEST_P(RecordDecodeFailureTest, ReportsMessageAndPosition) {
  // Each expected message ends with "at line L column C", which is also compared.
  EXPECT_EQ(decode_failure(GetParam().first), GetParam().second)
      << "input: " << GetParam().first;
}

using Case = std::pair<std::string_view, std::string_view>;

INSTANTIATE_TEST_SUITE_P(
    RecordMessages, RecordDecodeFailureTest,
    testing::Values(
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{"  ", "EOF while parsing a value at line 1 column 2"},
        Case{"x", "expected value at line 1 column 1"},
        Case{"null",
             "invalid type: null, expected struct Record at line 1 column 4"},
        Case{" true",
             "invalid type: boolean `true`, expected struct Record at line 1 "
             "column 5"},
        Case{"-12",
             "invalid type: integer `-12`, expected struct Record at line 1 "
             "column 3"},
        Case{"1.5e3",
             "invalid type: floating point `1500.0`, expected struct Record at "
             "line 1 column 5"},
        Case{"\"a\\\"\\\\\\t\\n\\r\\u0000\\u001b\\u007f\\u0085\xc3\xa9'\"",
             "invalid type: string "
             "\"a\\\"\\\\\\t\\n\\r\\0\\u{1b}\\u{7f}\\u{85}\xc3\xa9'\", "
             "expected struct Record at line 1 column 40"},
        Case{"{\"vector\":[]}", "missing field `id` at line 1 column 13"},
        Case{"{\"id\":\"a\"}", "missing field `vector` at line 1 column 10"},
        Case{"{}", "missing field `id` at line 1 column 2"},
        Case{"{\"id\":\"a\",\"id\":\"b\"}",
             "duplicate field `id` at line 1 column 14"},
        Case{"{\"id\":\"a\",\"vector\":[],\"vector\" :[]}",
             "duplicate field `vector` at line 1 column 31"},
        Case{"{\"metadata\":null,\"metadata\":null}",
             "duplicate field `metadata` at line 1 column 27"},
        Case{"{\"timestamp\":1,\"timestamp\"}",
             "duplicate field `timestamp` at line 1 column 26"},
        Case{"[]",
             "invalid length 0, expected struct Record with 4 elements at line "
             "1 column 2"},
        Case{"[\"a\"]",
             "invalid length 1, expected struct Record with 4 elements at line "
             "1 column 5"},
        Case{"[\"a\",[]]",
             "invalid length 2, expected struct Record with 4 elements at line "
             "1 column 8"},
        Case{"[\"a\",[],null ]",
             "invalid length 3, expected struct Record with 4 elements at line "
             "1 column 14"},
        Case{"[\"a\",[],null,1,2]", "trailing characters at line 1 column 16"},
        Case{"[\"a\",[],null,1,]", "trailing comma at line 1 column 16"},
        Case{"[\"a\",[],null,1",
             "EOF while parsing a list at line 1 column 14"},
        Case{"[\"a\",[],null,1,", "trailing characters at line 1 column 15"},
        Case{"{\"id\":1}",
             "invalid type: integer `1`, expected a string at line 1 column 7"},
        Case{"{\"id\":[1]}",
             "invalid type: sequence, expected a string at line 1 column 6"},
        Case{"{\"id\":\"\xff\"}",
             "invalid unicode code point at line 1 column 9"},
        Case{"{\"id\":\"a\",\"vector\":{}}",
             "invalid type: map, expected a sequence at line 1 column 19"},
        Case{"{\"id\":\"a\",\"vector\":\"1\"}",
             "invalid type: string \"1\", expected a sequence at line 1 column "
             "22"},
        Case{"{\"id\":\"a\",\"vector\":[null],\"metadata\":null,\"timestamp\":"
             "null}",
             "invalid type: null, expected f32 at line 1 column 24"},
        Case{"{\"id\":\"a\",\"vector\":[1,[]]}",
             "invalid type: sequence, expected f32 at line 1 column 22"},
        Case{"{\"id\":\"a\",\"vector\":[1e999]}",
             "number out of range at line 1 column 25"},
        Case{"{\"id\":\"a\",\"vector\":[],\"timestamp\":1.5}",
             "invalid type: floating point `1.5`, expected u64 at line 1 "
             "column 37"},
        Case{"{\"id\":\"a\",\"vector\":[],\"timestamp\":-1}",
             "invalid value: integer `-1`, expected u64 at line 1 column 36"},
        Case{"{\"id\":\"a\",\"vector\":[],\"timestamp\":-9223372036854775808}",
             "invalid value: integer `-9223372036854775808`, expected u64 at "
             "line 1 column 54"},
        Case{"{\"id\":\"a\",\"vector\":[],\"timestamp\":-9223372036854775809}",
             "invalid type: floating point `-9.223372036854776e+18`, expected "
             "u64 at line 1 column 54"},
        Case{"{\"id\":\"a\",\"vector\":[],\"timestamp\":18446744073709551616}",
             "invalid type: floating point `1.8446744073709552e+19`, expected "
             "u64 at line 1 column 54"},
        Case{"{\"id\":\"a\",\"vector\":[],\"timestamp\":-0}",
             "invalid type: floating point `-0.0`, expected u64 at line 1 "
             "column 36"},
        Case{"{\"id\":\"a\",\"vector\":[],\"timestamp\":1e2}",
             "invalid type: floating point `100.0`, expected u64 at line 1 "
             "column 37"},
        Case{"{\"id\":\"a\",\"vector\":[],\"timestamp\":false}",
             "invalid type: boolean `false`, expected u64 at line 1 column 39"},
        Case{"{\"id\":\"a\",\"vector\":[],\"timestamp\":{}}",
             "invalid type: map, expected u64 at line 1 column 34"},
        Case{"{\"id\":\"a\",\"vector\":[]} x",
             "trailing characters at line 1 column 24"},
        Case{"{\"id\":\"a\",\"vector\":[]}\n\nx",
             "trailing characters at line 3 column 1"},
        Case{"{\"id\":\"a\",\"vector\":[],}",
             "trailing comma at line 1 column 23"},
        Case{"{\"id\":\"a\" \"vector\":[]}",
             "expected `,` or `}` at line 1 column 11"},
        Case{"{\"id\":\"a\",\"x\":[1,]}", "trailing comma at line 1 column 18"},
        Case{"{\"id\":\"a\",\"x\":[1",
             "EOF while parsing a list at line 1 column 16"}));

TEST(RecordDecodeTest, MetadataBudgetCountsTheRecordsOwnBrackets) {
  const std::string prefix = R"({"id":"a","vector":[],"metadata":)";
  // The record's own object counts against the nesting budget, so 126 arrays inside it still
  // decode.
  auto ok = from_slice(prefix + nested_arrays(126) + "}");
  ASSERT_TRUE(ok) << ok.error().to_string();
  // The metadata decoded from the object form writes back as the same 126 levels.
  EXPECT_EQ(to_json_text(*ok->metadata), nested_arrays(126));
  // With 127 levels the error points at the 127th '[', the prefix length plus 127.
  EXPECT_EQ(decode_failure(prefix + nested_arrays(127) + "}"),
            "recursion limit exceeded at line 1 column " +
                std::to_string(prefix.size() + 127));
  // The array form spends the same budget.
  EXPECT_EQ(decode_failure(R"(["a",[],)" + nested_arrays(127) + "]"),
            "recursion limit exceeded at line 1 column 135");
  // Extra members are skipped without spending the budget.
  EXPECT_EQ(decode_failure(R"({"id":"a","vector":[],"x":)" +
                           nested_arrays(100000) + "}"),
            "decoded");
}

}  // namespace
}  // namespace tamsorn
