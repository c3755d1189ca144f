#pragma once
// Case folding of UTF-8 text. Pure functions, any thread.

#include <string>
#include <string_view>

namespace ruvela::utils {

// The text with every letter in lower case (Unicode rules, not only ASCII).
// Invalid UTF-8 is lower-cased in its ASCII bytes only and otherwise kept.
std::string utf8_lower(std::string_view text);

}  // namespace ruvela::utils
