#pragma once
// API errors: an error value and a record at once. `type` is the name of the
// error's kind (set by the kind, never by the creator), `message` its text;
// kinds add fields to their JSON form. They travel to callers unchanged and
// can be sent over the control socket.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace ruvela::api {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string message) : std::runtime_error(std::move(message)) {}

  virtual std::string_view type() const { return "Error"; }
  std::string message() const { return what(); }

  // {"type": …, "message": …} followed by the kind's own fields.
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j;
    j["type"] = std::string(type());
    j["message"] = message();
    add_fields(j);
    return j;
  }

 protected:
  virtual void add_fields(nlohmann::ordered_json&) const {}
};

}  // namespace ruvela::api
