#pragma once
// Reading JSON that comes from outside the process: control-socket requests
// and replies, replies of other programs, texts stored by earlier runs. The
// nesting depth is bounded before a value is built, so that nothing that walks
// the value later (copies, dumps, the log line) can run out of stack.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ruvela::utils {

// Deeper than any value this system reads or writes (a few levels), far below
// what a recursive walk of the value can afford on a thread's stack.
inline constexpr int kMaxJsonDepth = 200;

// Follows the strings and the nesting of JSON text arriving in pieces, each
// byte once, so that finding the end of a request costs linear time however it
// is split. It checks only what framing needs; the parser checks the rest.
class JsonFramer {
 public:
  enum class State {
    Incomplete,     // more text is needed
    Complete,       // the top-level object or array has closed (trailing white space allowed)
    Invalid,        // not one JSON object: another first character, or text after the end
    TooDeep,        // nested deeper than max_depth
    TooManyValues,  // more than max_values values
  };

  // `object_only`: the text must be one object (a control request).
  // `max_values` bounds the number of values (containers, members and items),
  // which bounds the memory of the parsed value whatever the text's length.
  explicit JsonFramer(bool object_only, int max_depth = kMaxJsonDepth, std::size_t max_values = SIZE_MAX)
      : object_only_(object_only), max_depth_(max_depth), max_values_(max_values) {}

  // Takes the next piece; once the state is no longer Incomplete only
  // Complete can still change (to Invalid, when more than white space follows).
  State feed(std::string_view text);
  State state() const { return state_; }
  int depth() const { return depth_; }

 private:
  bool object_only_;
  int max_depth_;
  std::size_t max_values_;
  State state_ = State::Incomplete;
  bool started_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  int depth_ = 0;
  std::size_t values_ = 0;
};

// Parses outside text; absent when it is not valid JSON or nests deeper than
// `max_depth`. Linear in the text's length.
std::optional<nlohmann::json> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);
std::optional<nlohmann::ordered_json> parse_ordered_json(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace ruvela::utils
