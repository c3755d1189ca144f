#include "db/value.h"

#include <fmt/format.h>

#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/repr_text.h"

namespace ruvela::db {

namespace {

const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Integer: return "INTEGER";
    case Value::Kind::Real: return "REAL";
    case Value::Kind::Text: return "TEXT";
    case Value::Kind::Blob: return "BLOB";
  }
  return "?";
}

[[noreturn]] void throw_kind(Value::Kind kind, std::string_view wanted) {
  throw DBError(fmt::format("a stored {} value cannot be read as {}", kind_name(kind), wanted));
}

}  // namespace

std::string to_json_text(const nlohmann::ordered_json& value) { return utils::to_reply_json(value); }

std::int64_t Value::as_int64() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  throw_kind(kind(), "an integer");
}

const std::string& Value::text_for(const char* wanted) const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  throw_kind(kind(), wanted);
}

void Value::throw_bad_enum_text(const std::type_info& type) const {
  // The text itself stays out of the message: the layer never echoes stored values.
  throw DBError(fmt::format("a stored text is not a valid {}", utils::short_type_name(type)));
}

void Value::throw_json_shape(const std::type_info& type) {
  throw DBError(fmt::format("a stored JSON value does not fit {}", utils::short_type_name(type)));
}

bool Value::read(bool*) const {
  const std::int64_t i = as_int64();
  if (i != 0 && i != 1) throw DBError("a stored integer is not a boolean (0 or 1)");
  return i == 1;
}

double Value::read(double*) const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  throw_kind(kind(), "a real number");
}

std::string Value::read(std::string*) const {
  if (secret_) throw DBError("a secret value can only be read as ConcealedStr");
  if (auto* b = std::get_if<Blob>(&v_)) return std::string(b->bytes.begin(), b->bytes.end());
  return text_for("a text");
}

std::filesystem::path Value::read(std::filesystem::path*) const { return std::filesystem::path(text_for("a path")); }

utils::ConcealedStr Value::read(utils::ConcealedStr*) const { return utils::ConcealedStr(text_for("a concealed text")); }

Clock::time_point Value::read(Clock::time_point*) const {
  const std::chrono::duration<double> seconds(read(static_cast<double*>(nullptr)));
  return Clock::time_point(std::chrono::round<Clock::duration>(seconds));
}

nlohmann::ordered_json Value::read(nlohmann::ordered_json*) const {
  std::string_view text;
  if (auto* s = std::get_if<std::string>(&v_)) {
    text = *s;
  } else if (auto* b = std::get_if<Blob>(&v_)) {
    text = std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
  } else if (is_null()) {
    return nullptr;
  } else if (auto* i = std::get_if<std::int64_t>(&v_)) {
    // A JSON column has numeric affinity: SQLite keeps a number's JSON text as a number.
    return *i;
  } else {
    return std::get<double>(v_);
  }
  // Stored texts may come from outside (a request's value, a planted file):
  // bounded like any outside JSON.
  auto parsed = utils::parse_ordered_json(text);
  if (!parsed) throw DBError("a stored JSON text is malformed");
  return std::move(*parsed);
}

Blob Value::read(Blob*) const {
  if (auto* b = std::get_if<Blob>(&v_)) return *b;
  if (auto* s = std::get_if<std::string>(&v_)) return Blob{{s->begin(), s->end()}};
  throw_kind(kind(), "a blob");
}

std::string Value::debug() const {
  if (secret_) return "'***'";
  switch (kind()) {
    case Kind::Null: return "None";
    case Kind::Integer: return std::to_string(std::get<std::int64_t>(v_));
    case Kind::Real: {
      std::string out;
      utils::append_float(out, std::get<double>(v_));
      return out;
    }
    case Kind::Text: {
      std::string out;
      utils::append_quoted(out, std::get<std::string>(v_));
      return out;
    }
    case Kind::Blob: return fmt::format("<blob of {} bytes>", std::get<Blob>(v_).bytes.size());
  }
  return "?";
}

const Value& Row::operator[](std::size_t i) const {
  if (i >= values_.size()) throw DBError(fmt::format("no column {} in a row of {} columns", i, values_.size()));
  return values_[i];
}

const Value& Row::operator[](std::string_view name) const {
  const auto& names = columns_->names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return values_[i];
  }
  throw DBError(fmt::format("no column '{}' in the row", name));
}

std::string Row::debug() const {
  std::string out = "Row(";
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (i) out += ", ";
    out += columns_->names[i];
    out += '=';
    out += values_[i].debug();
  }
  out += ')';
  return out;
}

}  // namespace ruvela::db
