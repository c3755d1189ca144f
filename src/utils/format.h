#pragma once
// Small text helpers for messages and displays. Pure functions, callable from
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace ruvela::utils {

// A size for people: "0 bytes", "1 byte", "1023 bytes", then KB, MB, GB, TB with
// one decimal, cut rather than rounded ("1.5 KB", 1048575 → "1023.9 KB",
// 1048576 → "1.0 MB"); sizes beyond the TB range stay in TB ("1024.0 TB").
std::string file_size(std::uint64_t size);

// num / den as a percentage with `places` decimals: percent(1, 3) → "33.33%".
// Throws std::invalid_argument when den is 0 or places is negative.
std::string percent(double num, double den = 1, int places = 2);

// The first present value, or absent: coalesce(a, b, c) with all optionals.
template <class T, class... Rest>
  requires(std::is_convertible_v<const Rest&, std::optional<T>> && ...)
std::optional<T> coalesce(const std::optional<T>& first, const Rest&... rest) {
  if (first) return first;
  if constexpr (sizeof...(rest) > 0) {
    return coalesce<T>(std::optional<T>(rest)...);
  } else {
    return std::nullopt;
  }
}

// Replaces every single-quoted path in an error text, quotes included, by
// "<path>", so that error messages can be shown or logged without the user's
// file names: "No such file: '/home/u/a b'" → "No such file: <path>". A quoted
// text is a path when it starts with "/" or "." (so '/', '.', '..', './a',
// '../a/', '/home/u/f.txt', '.hidden') and holds no NUL character; 'abc' is
// kept. A quoted text runs from a single quote to the next one. Linear time.
std::string conceal_paths_in_exc(std::string_view text);

}  // namespace ruvela::utils
