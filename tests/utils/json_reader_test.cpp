/*
 * Checks the limits put on JSON input. Two parsers must agree on which texts they accept,
 * including the nesting bound, and a framer that receives text in pieces must tell whether one
 * object is complete, still open or breaks a rule.
 */
#include "utils/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruvela::utils {
namespace {

// nested(2, "1") gives [[1]].
std::string nested(int levels, const std::string& inner = "") {
  return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
}

TEST(ParseJson, NestingIsBoundedBeforeAnythingIsBuilt) {
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
  };
  // The rows at kMaxJsonDepth and one past it fix the bound as inclusive. The row with brackets
  // inside a text also holds an escaped quote, so a depth count has to follow strings and escapes.
  const std::vector<Case> cases = {
      {"hundred thousand levels", nested(100000), false},
      {"as an argument", R"({"command": "echo", "x": )" + nested(100000) + "}", false},
      {"objects", std::string(100000, '{'), false},
      {"at the bound", nested(kMaxJsonDepth), true},
      {"one past it", nested(kMaxJsonDepth + 1), false},
      {"brackets inside texts do not count", R"({"a": ")" + std::string(1000, '[') + R"(\"["})", true},
      {"scalar", "42", true},
      {"invalid", "{\"a\": }", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.parsed) << c.name;
    EXPECT_EQ(parse_ordered_json(c.text).has_value(), c.parsed) << c.name;
  }
}

TEST(JsonFramer, FindsTheEndOfOneObjectWhateverThePieces) {
  using State = JsonFramer::State;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    State state;
    std::size_t max_values = 10;
  };
  // String and escape state must survive from one piece to the next: when a backslash ends a
  // piece, the quote that opens the following one is still escaped. Blanks after the closing brace
  // leave the object Complete, but other text makes it Invalid. The too-deep row opens one object
  // plus kMaxJsonDepth arrays, one level over the bound, and lifts the value limit so that depth
  // alone decides.
  const std::vector<Case> cases = {
      {"whole", {R"({"command": "is_alive"})"}, State::Complete},
      {"split inside a text", {R"({"c)", R"(ommand": "a}b)", R"("}  )"}, State::Complete},
      {"a brace ends a piece inside a text", {R"({"x": "}")", R"(, "y": {"z": 1}})"}, State::Complete},
      {"escaped quote", {R"({"x": "\"}")", "}"}, State::Complete},
      {"escape split from its quote", {R"({"x": "\)", R"("}")", "}"}, State::Complete},
      {"not yet closed", {R"({"x": {"y": 1})"}, State::Incomplete},
      {"an array", {"[1, 2]"}, State::Invalid},
      {"text first", {"hello}"}, State::Invalid},
      {"text after the object", {R"({"x": 1} {)"}, State::Invalid},
      {"too deep", {"{\"x\": " + std::string(kMaxJsonDepth, '[')}, State::TooDeep, SIZE_MAX},
      {"too many values", {"{\"x\": [" + std::string(20, ',')}, State::TooManyValues},
  };
  for (const auto& c : cases) {
    JsonFramer framer(/*object_only=*/true, kMaxJsonDepth, c.max_values);
    for (const auto& p : c.pieces) framer.feed(p);
    EXPECT_EQ(framer.state(), c.state) << c.name;
  }
}

}  // namespace
}  // namespace ruvela::utils
