/*
 * Writes a JSON value by recursing through objects and arrays into one shared output string,
 * leaving keys and scalars to the library. {"a":[1,2]} comes out as {"a": [1, 2]}.
 */
#include "utils/json_writer.h"

namespace ruvela::utils {
namespace {

template <class Json>
void write(const Json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // Wrapping the key as a JSON string gives it the same quoting and escaping as values, and
        // invalid UTF-8 is replaced instead of throwing.
        out += Json(it.key()).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        out += ": ";
        write(it.value(), out);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write(item, out);
      }
      out += ']';
      break;
    }
    default:
      // Scalars: the library's own form, ASCII-only, invalid UTF-8 replaced.
      out += v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

std::string to_reply_json(const nlohmann::ordered_json& value) {
  std::string out;
  write(value, out);
  return out;
}

// Plain json keeps its keys sorted, so members come out in that order rather than as inserted.
std::string to_reply_json(const nlohmann::json& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace ruvela::utils
