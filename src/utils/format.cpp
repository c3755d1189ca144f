/*
 * Builds display texts from the arguments alone. Sizes are cut with integer division, percentages
 * are rounded by fmt, and error texts are scanned quote by quote, with everything that is not a
 * path copied through.
 */
#include "utils/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace ruvela::utils {

std::string file_size(std::uint64_t size) {
  if (size == 1) return "1 byte";
  if (size < 1024) return fmt::format("{} bytes", size);
  static constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  std::uint64_t divisor = 1024;
  // 1572864 / 1024 is 1536, so the divisor grows to 1048576 and the unit to MB; the remainder
  // 524288 then gives tenth 5, hence "1.5 MB". The bound on unit keeps the index inside kUnits.
  while (size / divisor >= 1024 && unit + 1 < kUnits.size()) {
    divisor *= 1024;
    ++unit;
  }
  // Integer arithmetic, so that the cut is exact: (size % divisor) * 10 fits,
  // divisor being at most 2^40.
  const std::uint64_t whole = size / divisor;
  const std::uint64_t tenth = size % divisor * 10 / divisor;
  return fmt::format("{}.{} {}", whole, tenth, kUnits[unit]);
}

std::string percent(double num, double den, int places) {
  if (den == 0) throw std::invalid_argument("percent: the denominator is 0");
  if (places < 0) throw std::invalid_argument("percent: negative number of decimal places");
  // Rounds, unlike file_size: percent(2, 3) gives "66.67%".
  return fmt::format("{:.{}f}%", num / den * 100, places);
}

namespace {

bool is_path(std::string_view quoted_text) {
  return !quoted_text.empty() && (quoted_text.front() == '/' || quoted_text.front() == '.') &&
         quoted_text.find('\0') == std::string_view::npos;
}

}  // namespace

std::string conceal_paths_in_exc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('\'', i);
    if (open == std::string_view::npos) break;
    out.append(text, i, open - i);
    const std::size_t close = text.find('\'', open + 1);
    // In "can't open '/a'" the first pair encloses "t open ", which is no path, so only the
    // apostrophe is copied and the scan finds '/a' next.
    if (close != std::string_view::npos && is_path(text.substr(open + 1, close - open - 1))) {
      out += "<path>";
      i = close + 1;
    } else {
      // Not a path: this quote may be an apostrophe, so the next quote may
      // still open a path.
      out += '\'';
      i = open + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace ruvela::utils
