#pragma once
// The one JSON writer of the control socket's replies: ", " between members and
// items, ": " after keys, every non-ASCII character as a \uXXXX escape (surrogate
// pairs beyond the Basic Multilingual Plane), members in their stored order.

#include <nlohmann/json.hpp>
#include <string>

#include "utils/records.h"

namespace ruvela::utils {

std::string to_reply_json(const nlohmann::ordered_json& value);
std::string to_reply_json(const nlohmann::json& value);

// The reply text of any value that has a JSON form (records.h): a described
// record's fields in declaration order, enumerations as their texts, concealed
// texts as "***".
template <class T>
std::string to_reply_text(const T& value) {
  return to_reply_json(to_json_value(value));
}

}  // namespace ruvela::utils
