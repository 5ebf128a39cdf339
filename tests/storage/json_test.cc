/*
 * Tests for the JSON codec, checked through its printed text. The helpers turn each parse_json
 * result into one string, the error's display text or the value written back by to_json_text, so
 * one EXPECT_EQ covers both outcomes. The parameterized suites pin down syntax error messages with
 * their line and column, canonical compact output for structures and numbers, and the escape
 * written for single bytes. Separate tests cover the nesting budget, which sits between 127 and
 * 128 open brackets, and JsonValue's equality, repeated keys and member lookup.
 */
#include "storage/codec/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tamsorn {
namespace {

// What parse_json reports for `text`: the error's display text.
std::string parse_failure(std::string_view text) {
  // A success is rendered as "parsed as …" rather than read through error(), so an input that
  // unexpectedly parses fails the comparison with readable text instead of touching the error of a
  // success.
  auto parsed = parse_json(text);
  if (parsed) return "parsed as " + to_json_text(*parsed);
  return parsed.error().to_string();
}

// This is the mirror of parse_failure: the canonical text on success, or the error prefixed with
// "failed: " so it cannot equal any expected JSON text.
std::string reformatted(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return "failed: " + parsed.error().to_string();
  return to_json_text(*parsed);
}

// The string_view fields view string literals, which live for the whole program, so the cases
// built in testing::Values stay valid while the tests run.
struct TextCase {
  std::string_view input;
  std::string_view expected;
};

// A case is named in gtest output by its quoted input alone, through PrintToString, so control and
// non-ASCII bytes in the input stay visible.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.input);
}

class ParseFailureTest : public testing::TestWithParam<TextCase> {};

// The raw input is streamed after a mismatch because gtest's generated parameter names are only
// indices.
TEST_P(ParseFailureTest, ReportsMessageAndPosition) {
  EXPECT_EQ(parse_failure(GetParam().input), GetParam().expected)
      << "input: " << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    SyntaxMessages, ParseFailureTest,
    testing::Values(
        TextCase{"", "EOF while parsing a value at line 1 column 0"},
        TextCase{" \t\r\n ", "EOF while parsing a value at line 2 column 1"},
        TextCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        TextCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        TextCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        TextCase{"tru", "EOF while parsing a value at line 1 column 3"},
        TextCase{"-", "EOF while parsing a value at line 1 column 1"},
        TextCase{"1.", "EOF while parsing a value at line 1 column 2"},
        TextCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        TextCase{"[", "EOF while parsing a list at line 1 column 1"},
        TextCase{"[1 ", "EOF while parsing a list at line 1 column 3"},
        TextCase{"{", "EOF while parsing an object at line 1 column 1"},
        TextCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        TextCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        TextCase{"\"ab", "EOF while parsing a string at line 1 column 3"},
        TextCase{"\"\\", "EOF while parsing a string at line 1 column 2"},
        TextCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        TextCase{"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        TextCase{"x", "expected value at line 1 column 1"},
        TextCase{"[1,x]", "expected value at line 1 column 4"},
        TextCase{"[\n  ]x", "trailing characters at line 2 column 4"},
        TextCase{"{\"a\":\n\n  @}", "expected value at line 3 column 3"},
        TextCase{"tx", "expected ident at line 1 column 2"},
        TextCase{"nul1", "expected ident at line 1 column 4"},
        TextCase{"fals", "EOF while parsing a value at line 1 column 4"},
        TextCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        TextCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        TextCase{"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        TextCase{"{1:2}", "key must be a string at line 1 column 2"},
        TextCase{"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        TextCase{"[1,]", "trailing comma at line 1 column 4"},
        TextCase{"{\"a\":1 , }", "trailing comma at line 1 column 10"},
        TextCase{"1 2", "trailing characters at line 1 column 3"},
        TextCase{"01", "invalid number at line 1 column 2"},
        TextCase{"-01", "invalid number at line 1 column 3"},
        TextCase{"-x", "invalid number at line 1 column 2"},
        TextCase{"1.x", "invalid number at line 1 column 3"},
        TextCase{"1.e5", "invalid number at line 1 column 3"},
        TextCase{"1ex", "invalid number at line 1 column 3"},
        TextCase{"[-]", "invalid number at line 1 column 3"},
        TextCase{"1e400", "number out of range at line 1 column 5"},
        TextCase{"[-1.5e309]", "number out of range at line 1 column 9"},
        TextCase{"1000000000000000000000000000000000000000000000000000000"
                 "0000000000000000000000000000000000000000000000000000000"
                 "0000000000000000000000000000000000000000000000000000000"
                 "0000000000000000000000000000000000000000000000000000000"
                 "0000000000000000000000000000000000000000000000000000000"
                 "00000000000000000000000000000000000000000000000000000000",
                 "number out of range at line 1 column 331"},
        TextCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        TextCase{"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        TextCase{"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
        TextCase{"\"\xed\xa0\x80\"",  // an encoded surrogate
                 "invalid unicode code point at line 1 column 5"},
        TextCase{"\"\xc0\xaf\"",  // an overlong slash
                 "invalid unicode code point at line 1 column 4"},
        TextCase{"\"a\x01\"",
                 "control character (\\u0000-\\u001F) found while parsing a "
                 "string at line 1 column 3"},
        TextCase{"\"a\nb\"",
                 "control character (\\u0000-\\u001F) found while parsing a "
                 "string at line 2 column 0"},
        TextCase{"\"\\udc00\"",
                 "lone leading surrogate in hex escape at line 1 column 7"},
        TextCase{"\"\\ud800\\u0041\"",
                 "lone leading surrogate in hex escape at line 1 column 13"},
        TextCase{"\"\\ud800x\"",
                 "unexpected end of hex escape at line 1 column 8"},
        TextCase{"\"\\ud800\\x\"",
                 "unexpected end of hex escape at line 1 column 9"}));

// Each open bracket of either kind takes one level. 128 brackets fail on the 128th, at column 128.
// In the second input the object takes the first level, so its 127th bracket exhausts the budget:
// five bytes of `{"a":` plus 127 brackets puts it at column 132.
TEST(JsonNestingTest, RefusesTheBracketThatExhaustsTheBudget) {
  EXPECT_EQ(parse_failure(std::string(128, '[')),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_failure("{\"a\":" + std::string(127, '[')),
            "recursion limit exceeded at line 1 column 132");
}

// Compact text of parsed values: members sorted, duplicates resolved, number
// kinds kept, float layouts at every boundary of the fixed notation.
class CompactTextTest : public testing::TestWithParam<TextCase> {};

// Comparing the full written text checks member order, number kind and escaping at once.
TEST_P(CompactTextTest, RewritesCanonically) {
  EXPECT_EQ(reformatted(GetParam().input), GetParam().expected)
      << "input: " << GetParam().input;
}

// Members come out sorted bytewise: "B" (0x42) sorts before "a", "ab" after "a", and the UTF-8 "é"
// (leading byte 0xC3) last. A repeated key keeps its last value, insignificant whitespace and
// "2.50"'s trailing zero are dropped, "\/" becomes "/", and escapes of non-control characters,
// surrogate pairs included, are written as raw UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Structure, CompactTextTest,
    testing::Values(TextCase{" { \"b\" : 1 , \"a\" : [ 1 , 2.50 , \"x\" ] } ",
                             "{\"a\":[1,2.5,\"x\"],\"b\":1}"},
                    TextCase{"{\"b\":1,\"a\":[true,null]}",
                             "{\"a\":[true,null],\"b\":1}"},
                    TextCase{"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
                    TextCase{"{\"ab\":1,\"a\":2,\"\xc3\xa9\":3,\"B\":4}",
                             "{\"B\":4,\"a\":2,\"ab\":1,\"\xc3\xa9\":3}"},
                    TextCase{"[]", "[]"}, TextCase{"{}", "{}"},
                    TextCase{"[[],{},[{}]]", "[[],{},[{}]]"},
                    TextCase{"null", "null"}, TextCase{"\"x\"", "\"x\""},
                    TextCase{"\"\\t\\u0001\\/\\u00e9\\ud83d\\ude00\"",
                             "\"\\t\\u0001/\xc3\xa9\xf0\x9f\x98\x80\""}));

// Any number with a fraction or exponent stays a float and keeps a ".0", so "1e2" writes "100.0".
// Fixed notation runs from 1e-5 up to 1e15; beyond that range the exponent form is used ("1E16"
// gives "1e+16", "0.000001" gives "1e-6"). Integers past the unsigned 64-bit maximum or below the
// signed 64-bit minimum turn into floats, and values that underflow become zero with their sign
// kept.
INSTANTIATE_TEST_SUITE_P(
    Numbers, CompactTextTest,
    testing::Values(
        TextCase{"1e2", "100.0"}, TextCase{"1.0", "1.0"},
        TextCase{"1E16", "1e+16"}, TextCase{"1e15", "1000000000000000.0"},
        TextCase{"1234567890123456.7", "1234567890123456.8"},
        TextCase{"0.000001", "1e-6"}, TextCase{"0.00001", "0.00001"},
        TextCase{"0.000012345", "0.000012345"},
        TextCase{"0.0000012345", "1.2345e-6"}, TextCase{"-0", "-0.0"},
        TextCase{"-0.0", "-0.0"}, TextCase{"0", "0"}, TextCase{"0.0", "0.0"},
        TextCase{"18446744073709551615", "18446744073709551615"},
        TextCase{"18446744073709551616", "1.8446744073709552e+19"},
        TextCase{"-9223372036854775808", "-9223372036854775808"},
        TextCase{"-9223372036854775809", "-9.223372036854776e+18"},
        TextCase{"5e-324", "5e-324"},
        TextCase{"1.7976931348623157e308", "1.7976931348623157e+308"},
        TextCase{"1e-400", "0.0"}, TextCase{"-1e-400", "-0.0"},
        TextCase{"0.1e-330", "0.0"},
        TextCase{"0.30000000000000004", "0.30000000000000004"},
        TextCase{"123456789012345678901234567890", "1.2345678901234568e+29"}));

// The escapes of the compact text, byte by byte.
struct EscapeCase {
  // The byte is written as a one-character JSON string.
  char byte;
  // This is the expected text between the quotes, without the quotes themselves.
  std::string_view written;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.byte);
}

class StringEscapeTest : public testing::TestWithParam<EscapeCase> {};

// The expected output is built by wrapping `written` in quotes, so each table entry lists only the
// escape itself.
TEST_P(StringEscapeTest, WritesByte) {
  std::string quoted = "\"";
  quoted += GetParam().written;
  quoted += '"';
  EXPECT_EQ(to_json_text(JsonValue::string(std::string(1, GetParam().byte))),
            quoted);
}

INSTANTIATE_TEST_SUITE_P(
    EscapesTable, StringEscapeTest,
    testing::Values(EscapeCase{'"', "\\\""}, EscapeCase{'\\', "\\\\"},
                    EscapeCase{'\b', "\\b"}, EscapeCase{'\t', "\\t"},
                    EscapeCase{'\n', "\\n"}, EscapeCase{'\f', "\\f"},
                    EscapeCase{'\r', "\\r"}, EscapeCase{'\0', "\\u0000"},
                    EscapeCase{'\x01', "\\u0001"},
                    EscapeCase{'\x0b', "\\u000b"},
                    EscapeCase{'\x1f', "\\u001f"}, EscapeCase{'/', "/"},
                    EscapeCase{'\x7f', "\x7f"}, EscapeCase{' ', " "}));

// Together with the 128-bracket refusal, this fixes the limit exactly: 127 nested lists parse and
// write back byte for byte.
TEST(JsonNestingTest, AcceptsOneLevelBelowTheBudget) {
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  auto parsed = parse_json(deepest);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(to_json_text(*parsed), deepest);
}

// Equality compares the kind first, so the unsigned 1 and the float 1.0 differ. Object equality
// ignores the order in which members were written, while array order matters.
TEST(JsonValueTest, EqualityComparesKindThenValue) {
  EXPECT_NE(JsonValue::unsigned_integer(1), JsonValue::floating(1.0));
  EXPECT_NE(JsonValue::negative_integer(-1), JsonValue::floating(-1.0));
  EXPECT_EQ(*parse_json("1"), JsonValue::unsigned_integer(1));
  EXPECT_EQ(*parse_json("-1"), JsonValue::negative_integer(-1));
  EXPECT_EQ(*parse_json("1.0"), JsonValue::floating(1.0));
  EXPECT_EQ(*parse_json("{\"b\":[1],\"a\":null}"),
            *parse_json("{\"a\":null,\"b\":[1]}"));
  EXPECT_NE(*parse_json("[1,2]"), *parse_json("[2,1]"));
}

// JsonValue::object takes the last of repeated keys, just as parsing does, and writes the members
// sorted.
TEST(JsonValueTest, ObjectKeepsLastValueOfRepeatedKey) {
  JsonValue value = JsonValue::object({{"k", JsonValue::unsigned_integer(1)},
                                       {"a", JsonValue()},
                                       {"k", JsonValue::unsigned_integer(2)}});
  EXPECT_EQ(to_json_text(value), "{\"a\":null,\"k\":2}");
}

// find returns a pointer to an object member or nullptr. On arrays and strings it is always
// nullptr, even when an element or the text equals the key.
TEST(JsonValueTest, FindsMembersOfObjectsOnly) {
  const JsonValue object = *parse_json("{\"b\":true,\"a\":1,\"ab\":\"x\"}");
  ASSERT_NE(object.find("ab"), nullptr);
  EXPECT_EQ(*object.find("ab"), JsonValue::string("x"));
  EXPECT_EQ(*object.find("a"), JsonValue::unsigned_integer(1));
  EXPECT_EQ(object.find("c"), nullptr);
  EXPECT_EQ(object.find(""), nullptr);
  EXPECT_EQ(parse_json("[\"a\"]")->find("a"), nullptr);
  EXPECT_EQ(parse_json("\"a\"")->find("a"), nullptr);
}

}  // namespace
}  // namespace tamsorn
