#pragma once
// Text enumerations: an `enum class` with an explicit table of its texts.
//
// Declare the table once, at namespace scope in the namespace that declares the
// enumeration (a class's nested enumeration: in the class's namespace):
//
//   namespace ruvela::cloud {
//   enum class CloudKind { GD, OD };
//   RUVELA_ENUM_TEXTS(CloudKind, {CloudKind::GD, "gd"}, {CloudKind::OD, "od"})
//   }
//
// The macro defines a constexpr hook `ruvela_enum_texts(EnumTag<E>)` in that
// namespace, which argument-dependent lookup finds from anywhere, and
// `EnumTexts<E>` in ruvela::utils picks it up; so the macro works in any
// namespace without closing or reopening one. An enumeration may instead get a
// direct specialisation of `ruvela::utils::EnumTexts<E>` with a constexpr
// `values` array of EnumText<E>. Values and texts must each be unique, which
// is checked at compile time.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace ruvela::utils {

template <class E>
struct EnumText {
  E value;
  std::string_view text;
};

// The argument type of the hook that RUVELA_ENUM_TEXTS defines.
template <class E>
struct EnumTag {};

// `static constexpr std::array<EnumText<E>, N> values`: the enumeration's table,
// in its declaration order. Undefined for enumerations without a table.
template <class E>
struct EnumTexts;

namespace detail {

template <class E, std::size_t N>
constexpr bool enum_table_is_unique(const std::array<EnumText<E>, N>& values) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (values[i].value == values[j].value || values[i].text == values[j].text) return false;
    }
  }
  return true;
}

template <class E>
concept HasEnumTextsHook = std::is_enum_v<E> && requires { ruvela_enum_texts(EnumTag<E>{}); };

// Throws std::invalid_argument: "'<text>' is not a valid <Enum>; allowed: 'a', 'b'".
[[noreturn]] void throw_unknown_enum_text(const std::type_info& type, std::string_view text,
                                          std::span<const std::string_view> allowed);
// Aborts: a value outside its enumeration's table is a broken invariant.
[[noreturn]] void abort_enum_value_without_text(const std::type_info& type, long long value);

}  // namespace detail

template <detail::HasEnumTextsHook E>
struct EnumTexts<E> {
  static constexpr auto values = ruvela_enum_texts(EnumTag<E>{});
  static_assert(detail::enum_table_is_unique(values), "a text enumeration repeats a value or a text");
};

// True for enumerations that have a table of texts.
template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
  { EnumTexts<E>::values.size() } -> std::convertible_to<std::size_t>;
};

// The text of a value. A value missing from the table (a cast from a bad
// integer) is a broken invariant and aborts.
template <TextEnum E>
constexpr std::string_view to_text(E value) {
  for (const auto& entry : EnumTexts<E>::values) {
    if (entry.value == value) return entry.text;
  }
  detail::abort_enum_value_without_text(typeid(E), static_cast<long long>(value));
}

// The value whose text is exactly `text` (case-sensitive), or absent.
template <TextEnum E>
constexpr std::optional<E> from_text(std::string_view text) {
  for (const auto& entry : EnumTexts<E>::values) {
    if (entry.text == text) return entry.value;
  }
  return std::nullopt;
}

// Like from_text, but an unknown text throws std::invalid_argument whose
// message names the text and the allowed texts.
template <TextEnum E>
E parse_enum(std::string_view text) {
  if (auto value = from_text<E>(text)) return *value;
  static constexpr auto allowed = [] {
    std::array<std::string_view, EnumTexts<E>::values.size()> texts{};
    std::ranges::transform(EnumTexts<E>::values, texts.begin(), &EnumText<E>::text);
    return texts;
  }();
  detail::throw_unknown_enum_text(typeid(E), text, allowed);
}

// The texts of every value in table order, joined by ", " ("LINK, MS_OFFICE"):
// for messages that name what is allowed.
template <TextEnum E>
std::string allowed_texts() {
  std::string out;
  for (const auto& entry : EnumTexts<E>::values) {
    if (!out.empty()) out += ", ";
    out += entry.text;
  }
  return out;
}

// Every value, in table order.
template <TextEnum E>
constexpr auto all_values() {
  std::array<E, EnumTexts<E>::values.size()> values{};
  std::ranges::transform(EnumTexts<E>::values, values.begin(), &EnumText<E>::value);
  return values;
}

}  // namespace ruvela::utils

// Declares the text table of `Enum`; see the top of this file. Use at namespace
// scope in the enumeration's namespace, followed by no semicolon.
#define RUVELA_ENUM_TEXTS(Enum, ...)                                               \
  [[maybe_unused]] constexpr auto ruvela_enum_texts(::ruvela::utils::EnumTag<Enum>) { \
    return ::std::to_array<::ruvela::utils::EnumText<Enum>>({__VA_ARGS__});          \
  }
