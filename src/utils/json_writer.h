#pragma once
// The one JSON writer of the control socket's replies: ", " between members and
// items, ": " after keys, every non-ASCII character as a \uXXXX escape (surrogate
// pairs beyond the Basic Multilingual Plane), members in their stored order.

#include <nlohmann/json.hpp>
#include <string>

namespace ruvela::utils {

std::string to_reply_json(const nlohmann::ordered_json& value);
std::string to_reply_json(const nlohmann::json& value);

}  // namespace ruvela::utils
