/*
 * Scans JSON text for strings and nesting, and uses that scan to refuse deep text before the
 * library builds a value. The framer's state lasts between calls, so a piece may end anywhere,
 * even between a backslash and the character it escapes.
 */
#include "utils/json_reader.h"

namespace ruvela::utils {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool within_depth(std::string_view text, int max_depth) {
  JsonFramer framer(/*object_only=*/false, max_depth);
  // Only excess depth counts here. A bare 42 stays Incomplete for the framer, yet it is valid JSON
  // and must reach the parser.
  return framer.feed(text) != JsonFramer::State::TooDeep;
}

}  // namespace

JsonFramer::State JsonFramer::feed(std::string_view text) {
  for (const char c : text) {
    if (state_ != State::Incomplete && state_ != State::Complete) return state_;
    // Brackets and commas inside a string are text and must not be counted.
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (state_ == State::Complete) {
      if (!is_space(c)) state_ = State::Invalid;
      continue;
    }
    if (!started_) {
      if (is_space(c)) continue;
      if (object_only_ && c != '{') {
        state_ = State::Invalid;
        continue;
      }
      started_ = true;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        break;
      case '{':
      case '[':
        // The limit itself is allowed: with max_depth 2, "[[" passes and "[[[" is TooDeep.
        if (++depth_ > max_depth_) state_ = State::TooDeep;
        else if (++values_ > max_values_) state_ = State::TooManyValues;
        break;
      case '}':
      case ']':
        // Bracket kinds are not matched, so "[}" counts as Complete; the parser rejects it.
        if (--depth_ < 0) state_ = State::Invalid;
        else if (depth_ == 0) state_ = State::Complete;
        break;
      case ',':
        // Openings and commas are counted, so [1,2,3] counts as 3.
        if (++values_ > max_values_) state_ = State::TooManyValues;
        break;
      default:
        break;
    }
  }
  return state_;
}

std::optional<nlohmann::json> parse_json(std::string_view text, int max_depth) {
  if (!within_depth(text, max_depth)) return std::nullopt;
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<nlohmann::ordered_json> parse_ordered_json(std::string_view text, int max_depth) {
  if (!within_depth(text, max_depth)) return std::nullopt;
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace ruvela::utils
