#pragma once
// Records: one description of an aggregate yields its JSON form and its debug
// text form.
//
//   struct Base { int id; };
//   BOOST_DESCRIBE_STRUCT(Base, (), (id))
//   struct Item : Base { std::string name; std::optional<int> size; };
//   BOOST_DESCRIBE_STRUCT(Item, (Base), (name, size))
//
//   to_json_value(Item{{1}, "x", {}})  →  {"id": 1, "name": "x", "size": null}
//   repr(Item{{1}, "x", {}})           →  Item(id=1, name='x', size=None)
//
// Supported value types, for both forms:
//   bool; integers; floating point; std::string, std::string_view, const char*
//   (a null pointer: null / None);
//   std::filesystem::path (its text); text enumerations (their text, see
//   string_enum.h); ConcealedStr ("***" in JSON, '***' in repr);
//   std::optional<T> (absent: null / None); nlohmann::json and ordered_json (as
//   they are; their compact dump in repr); std::pair and std::tuple (JSON array,
//   repr "(a, b)"); maps with string or text-enumeration keys (JSON object, repr
//   "{k: v}"; an unordered map is written sorted by key text); std::set and other
//   sets (JSON array, repr "{a, b}", empty "set()"); other ranges such as
//   std::vector, std::list, std::array (JSON array, repr "[a, b]"); and described
//   structs (BOOST_DESCRIBE_STRUCT): one member per public field in declaration
//   order, the fields of the bases first in base order. A struct's name in repr
//   is its `static constexpr std::string_view kName` when it has one, else its
//   type name without namespaces. Any other type fails to compile with a
//   static_assert that names the problem (so does a lone char: use a string or
//   an integer type).
//
// Pure functions, callable from any thread.

#include <boost/describe/bases.hpp>
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "utils/concealed.h"
#include "utils/repr_text.h"
#include "utils/string_enum.h"

namespace ruvela::utils {

namespace detail {

template <class T, template <class...> class Template>
inline constexpr bool is_specialization_v = false;
template <template <class...> class Template, class... A>
inline constexpr bool is_specialization_v<Template<A...>, Template> = true;

template <class T>
inline constexpr bool dependent_false_v = false;

template <class T>
concept Json = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
concept CharType = std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
                   std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                   std::is_same_v<T, char32_t>;

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !CharType<T>;

template <class T>
concept Described = std::is_class_v<T> && boost::describe::has_describe_members<T>::value;

template <class T>
concept MapLike = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
concept SetLike = std::ranges::input_range<const T> && !MapLike<T> && requires {
  typename T::key_type;
  typename T::value_type;
} && std::is_same_v<typename T::key_type, typename T::value_type>;

template <class T>
concept Sequence = std::ranges::input_range<const T> && !MapLike<T> && !SetLike<T>;

template <class T>
concept TupleLike = is_specialization_v<T, std::pair> || is_specialization_v<T, std::tuple>;

template <class T>
concept HasKName = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
};

template <class K>
constexpr bool is_map_key_v = StringLike<K> || TextEnum<K>;

template <class K>
std::string_view key_text(const K& key) {
  if constexpr (TextEnum<K>) {
    return to_text(key);
  } else {
    return std::string_view(key);
  }
}

// The entries of a map in the order they are written: a std::map's own order,
// an unordered map's sorted by key text.
template <class M>
auto ordered_entries(const M& map) {
  std::vector<const typename M::value_type*> entries;
  entries.reserve(std::ranges::size(map));
  for (const auto& entry : map) entries.push_back(&entry);
  if constexpr (!requires { typename M::key_compare; }) {
    std::ranges::sort(entries, {}, [](const auto* e) { return key_text(e->first); });
  }
  return entries;
}

template <class T>
const std::string& record_name() {
  if constexpr (HasKName<T>) {
    static const std::string name(std::string_view(T::kName));
    return name;
  } else {
    static const std::string name = short_type_name(typeid(T));
    return name;
  }
}

// Calls f(descriptor) for every public field of T, the bases' fields first.
template <class T, class F>
void for_each_field(F&& f) {
  boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_public>>(
      [&](auto base) { for_each_field<typename decltype(base)::type>(f); });
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(f);
}

template <class T>
void append_repr(std::string& out, const T& v);

template <class R>
void append_items(std::string& out, const R& range) {
  bool first = true;
  for (const auto& item : range) {
    if (!first) out += ", ";
    first = false;
    append_repr(out, item);
  }
}

template <class T>
void append_repr(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "True" : "False";
  } else if constexpr (std::is_same_v<T, ConcealedStr>) {
    out += "'***'";
  } else if constexpr (Integer<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    append_float(out, static_cast<double>(v));
  } else if constexpr (TextEnum<T>) {
    append_quoted(out, to_text(v));
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(dependent_false_v<T>, "this enumeration has no text table: declare one with RUVELA_ENUM_TEXTS");
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    append_quoted(out, v.native());
  } else if constexpr (Json<T>) {
    out += v.dump();
  } else if constexpr (StringLike<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        out += "None";
        return;
      }
    }
    append_quoted(out, std::string_view(v));
  } else if constexpr (is_specialization_v<T, std::optional>) {
    if (v) {
      append_repr(out, *v);
    } else {
      out += "None";
    }
  } else if constexpr (TupleLike<T>) {
    out += '(';
    bool first = true;
    const auto item = [&](const auto& x) {
      if (!first) out += ", ";
      first = false;
      append_repr(out, x);
    };
    std::apply([&](const auto&... items) { (item(items), ...); }, v);
    if constexpr (std::tuple_size_v<T> == 1) out += ',';
    out += ')';
  } else if constexpr (Described<T>) {
    out += record_name<T>();
    out += '(';
    bool first = true;
    for_each_field<T>([&](auto d) {
      if (!first) out += ", ";
      first = false;
      out += d.name;
      out += '=';
      append_repr(out, v.*d.pointer);
    });
    out += ')';
  } else if constexpr (MapLike<T>) {
    static_assert(is_map_key_v<typename T::key_type>, "map keys must be strings or text enumerations");
    out += '{';
    bool first = true;
    for (const auto* entry : ordered_entries(v)) {
      if (!first) out += ", ";
      first = false;
      append_repr(out, entry->first);
      out += ": ";
      append_repr(out, entry->second);
    }
    out += '}';
  } else if constexpr (SetLike<T>) {
    if (std::ranges::empty(v)) {
      out += "set()";
    } else {
      out += '{';
      append_items(out, v);
      out += '}';
    }
  } else if constexpr (Sequence<T>) {
    out += '[';
    append_items(out, v);
    out += ']';
  } else {
    static_assert(dependent_false_v<T>,
                  "repr: unsupported type; supported are bool, numbers, strings, paths, text enumerations, "
                  "ConcealedStr, optional, pair/tuple, ranges, maps with string or enum keys, JSON values and "
                  "described structs (BOOST_DESCRIBE_STRUCT)");
  }
}

}  // namespace detail

// The JSON form of a value (see the top of this file).
template <class T>
nlohmann::ordered_json to_json_value(const T& v) {
  using nlohmann::ordered_json;
  using namespace detail;
  if constexpr (std::is_same_v<T, bool> || Integer<T> || std::is_floating_point_v<T>) {
    return v;
  } else if constexpr (std::is_same_v<T, ConcealedStr>) {
    return "***";
  } else if constexpr (TextEnum<T>) {
    return to_text(v);
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(dependent_false_v<T>, "this enumeration has no text table: declare one with RUVELA_ENUM_TEXTS");
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return v.native();
  } else if constexpr (Json<T>) {
    return ordered_json(v);
  } else if constexpr (StringLike<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return nullptr;
    }
    return std::string_view(v);
  } else if constexpr (is_specialization_v<T, std::optional>) {
    return v ? to_json_value(*v) : ordered_json(nullptr);
  } else if constexpr (TupleLike<T>) {
    ordered_json out = ordered_json::array();
    std::apply([&](const auto&... items) { (out.push_back(to_json_value(items)), ...); }, v);
    return out;
  } else if constexpr (Described<T>) {
    ordered_json out = ordered_json::object();
    for_each_field<T>([&](auto d) { out[d.name] = to_json_value(v.*d.pointer); });
    return out;
  } else if constexpr (MapLike<T>) {
    static_assert(is_map_key_v<typename T::key_type>, "map keys must be strings or text enumerations");
    ordered_json out = ordered_json::object();
    for (const auto* entry : ordered_entries(v)) out[std::string(key_text(entry->first))] = to_json_value(entry->second);
    return out;
  } else if constexpr (SetLike<T> || Sequence<T>) {
    ordered_json out = ordered_json::array();
    for (const auto& item : v) out.push_back(to_json_value(item));
    return out;
  } else {
    static_assert(dependent_false_v<T>,
                  "to_json_value: unsupported type; supported are bool, numbers, strings, paths, text "
                  "enumerations, ConcealedStr, optional, pair/tuple, ranges, maps with string or enum keys, JSON "
                  "values and described structs (BOOST_DESCRIBE_STRUCT)");
  }
}

// The debug text form of a value, as used in log lines (see the top of this file).
template <class T>
std::string repr(const T& v) {
  std::string out;
  detail::append_repr(out, v);
  return out;
}

// Removes every member whose value is null from the top level of an object;
// other values are left unchanged.
void remove_nulls(nlohmann::ordered_json& value);

}  // namespace ruvela::utils
