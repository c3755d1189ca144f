#pragma once
// ConcealedStr: a secret text (token, code, password, client secret, relay key).
// Every rendering of it (fmt, spdlog, streams, debug(), repr(), JSON through
// records.h) gives '***'; only reveal() gives the text itself.

#include <fmt/format.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace ruvela::utils {

class ConcealedStr {
 public:
  ConcealedStr() = default;
  explicit ConcealedStr(std::string text) : text_(std::move(text)) {}

  // The secret itself; the one way out.
  const std::string& reveal() const { return text_; }

  // "'***'", with the single quotes.
  std::string debug() const { return "'***'"; }

  // Compare the real texts.
  bool operator==(const ConcealedStr&) const = default;
  friend bool operator==(const ConcealedStr& a, std::string_view b) { return a.text_ == b; }

 private:
  std::string text_;
};

// Writes '***' (also what GoogleTest prints for a failing comparison).
std::ostream& operator<<(std::ostream& out, const ConcealedStr& value);

// Wraps a present text; absent stays absent.
inline std::optional<ConcealedStr> conceal(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return ConcealedStr(std::move(*text));
}

}  // namespace ruvela::utils

// fmt::format("{}", secret) and log lines give '***'.
template <>
struct fmt::formatter<ruvela::utils::ConcealedStr> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const ruvela::utils::ConcealedStr&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view("'***'"), ctx);
  }
};
