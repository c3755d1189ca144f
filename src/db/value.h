#pragma once
// Values that cross the database boundary, and the rows that come back.
//
// Converters, when binding (a `Value` is built implicitly from each):
//   null (nullptr, std::nullopt, an absent optional)  → NULL
//   bool, integers                                   → INTEGER
//   floating point                                   → REAL
//   texts, std::filesystem::path                     → TEXT
//   text enumerations (string_enum.h)                → TEXT, the value's text
//   ConcealedStr                                     → TEXT, marked secret
//   time points of the system clock                  → REAL, seconds since the epoch
//   JSON values, maps and other ranges               → TEXT, the JSON text (", " and
//                                                      ": " separators, \uXXXX escapes,
//                                                      keys in insertion order)
//   Blob                                             → BLOB
// and when reading, through Value::as<T>() / Row::get<T>(), the same types back
// (JSON as nlohmann::ordered_json or as the map or list type it was written
// from). A column declared SECRET_TEXT reads only as ConcealedStr, never as a
// plain text. Every diagnostic rendering of a secret value (debug()) is '***'.
//
// Plain values; safe to use from any thread that owns them.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/errors.h"
#include "utils/concealed.h"
#include "utils/records.h"
#include "utils/string_enum.h"

namespace ruvela::db {

using Clock = std::chrono::system_clock;

struct Blob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// The JSON text the layer stores for a JSON value.
std::string to_json_text(const nlohmann::ordered_json& value);

class Value;

namespace detail {
template <class T>
concept JsonRange = std::ranges::input_range<const T> && !std::is_convertible_v<const T&, std::string_view> &&
                    !std::is_same_v<T, std::filesystem::path> && !std::is_same_v<T, Blob> &&
                    !std::is_same_v<T, nlohmann::json> && !std::is_same_v<T, nlohmann::ordered_json> &&
                    !std::is_same_v<T, Value>;
template <class T>
concept Integral = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <class T>
inline constexpr bool is_optional_v = utils::detail::is_specialization_v<T, std::optional>;
}  // namespace detail

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
  enum class Kind { Null, Integer, Real, Text, Blob };

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(std::nullopt_t) : v_(nullptr) {}
  Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  template <detail::Integral I>
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(s ? Storage(std::string(s)) : Storage(nullptr)) {}
  Value(const std::filesystem::path& p) : v_(p.native()) {}
  Value(const utils::ConcealedStr& s) : v_(s.reveal()), secret_(true) {}
  Value(Clock::time_point t) : v_(std::chrono::duration<double>(t.time_since_epoch()).count()) {}
  Value(const nlohmann::ordered_json& j) : v_(to_json_text(j)) {}
  Value(const nlohmann::json& j) : v_(to_json_text(nlohmann::ordered_json(j))) {}
  Value(Blob b) : v_(std::move(b)) {}
  template <utils::TextEnum E>
  Value(E e) : v_(std::string(utils::to_text(e))) {}
  template <class T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}
  template <detail::JsonRange R>
  Value(const R& range) : v_(to_json_text(utils::to_json_value(range))) {}

  // A value read from a column declared SECRET_TEXT (or bound from a ConcealedStr).
  static Value secret(Value v) {
    v.secret_ = true;
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_secret() const { return secret_; }
  const Storage& storage() const { return v_; }

  // Reads the value as T (see the top of this file). A null read as a
  // non-optional T, a value of another kind, a bad JSON text, an unknown
  // enumeration text or a secret read as plain text throws DBError; the
  // message never holds the value.
  template <class T>
  T as() const {
    if constexpr (detail::is_optional_v<T>) {
      if (is_null()) return std::nullopt;
      return as<typename T::value_type>();
    } else if constexpr (utils::TextEnum<T>) {
      const std::string& text = text_for(typeid(T).name());
      if (auto e = utils::from_text<T>(text)) return *e;
      throw_bad_enum_text(typeid(T));
    } else if constexpr (detail::Integral<T>) {
      return static_cast<T>(as_int64());
    } else if constexpr (detail::JsonRange<T>) {
      // A map or list stored as JSON text, read into a C++ container.
      const auto json = read(static_cast<nlohmann::ordered_json*>(nullptr));
      try {
        return json.template get<T>();
      } catch (const nlohmann::json::exception&) {
        throw_json_shape(typeid(T));
      }
    } else {
      return read(static_cast<T*>(nullptr));
    }
  }

  // '***' for a secret, else a short rendering for diagnostics.
  std::string debug() const;

  // Compares stored content (secrecy ignored).
  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  std::int64_t as_int64() const;
  const std::string& text_for(const char* wanted) const;
  [[noreturn]] void throw_bad_enum_text(const std::type_info& type) const;
  [[noreturn]] static void throw_json_shape(const std::type_info& type);
  bool read(bool*) const;
  double read(double*) const;
  std::string read(std::string*) const;
  std::filesystem::path read(std::filesystem::path*) const;
  utils::ConcealedStr read(utils::ConcealedStr*) const;
  Clock::time_point read(Clock::time_point*) const;
  nlohmann::ordered_json read(nlohmann::ordered_json*) const;
  Blob read(Blob*) const;
  Value read(Value*) const { return *this; }

  Storage v_;
  bool secret_ = false;
};

// Column names and declared types of one result, shared by its rows.
struct ResultColumns {
  std::vector<std::string> names;
  std::vector<std::string> decltypes;  // upper case; empty when not a table column
};

// One result row, addressable by position and by column name.
class Row {
 public:
  Row(std::shared_ptr<const ResultColumns> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& names() const { return columns_->names; }

  // Throw DBError for a position or name that is not in the row.
  const Value& operator[](std::size_t i) const;
  const Value& operator[](std::string_view name) const;

  template <class T>
  T get(std::size_t i) const {
    return (*this)[i].template as<T>();
  }
  template <class T>
  T get(std::string_view name) const {
    return (*this)[name].template as<T>();
  }

  // "Row(name=value, ...)" with secrets as '***'.
  std::string debug() const;

 private:
  std::shared_ptr<const ResultColumns> columns_;
  std::vector<Value> values_;
};

// Bound parameters of one statement, in placeholder order.
using Params = std::vector<Value>;

}  // namespace ruvela::db
