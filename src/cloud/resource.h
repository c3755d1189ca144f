#pragma once
// The declarative mapping between the providers' JSON objects and resources.
// A resource kind names the fields that need a reading of their own (cloud
// times, whole numbers sent as text, nested resources, lists of them); every
// other key is kept as it came, so a resource carries and writes back every
// field the API returned, declared or not. Plain values; any thread.
//
//   static const ResourceKind kFile{"File", {{"modifiedTime", JsonType::cloud_time()},
//                                             {"size", JsonType::long_int()}}};
//   auto file = Resource::from_json(kFile, body);       // absent for empty text
//   double mtime = file->value("modifiedTime").get<double>();

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ruvela::cloud {

struct ResourceKind;

// The reading and writing of one declared field.
struct JsonType {
  enum class Kind { PLAIN, CLOUD_TIME, LONG_INT, RESOURCE, LIST };
  Kind kind = Kind::PLAIN;
  const ResourceKind* resource = nullptr;  // RESOURCE, or the elements of a LIST
  // A LIST of plain values, times or whole numbers (when `resource` is null).
  Kind element = Kind::PLAIN;

  static JsonType cloud_time() { return {Kind::CLOUD_TIME}; }
  static JsonType long_int() { return {Kind::LONG_INT}; }
  static JsonType of(const ResourceKind& kind) { return {Kind::RESOURCE, &kind}; }
  static JsonType list_of(const ResourceKind& kind) { return {Kind::LIST, &kind}; }
  static JsonType list_of(Kind element) { return {Kind::LIST, nullptr, element}; }
};

struct ResourceKind {
  std::string name;
  std::map<std::string, JsonType> fields;
  // Second names of fields reached through nested resources: {"owner_email", {"owner", "emailAddress"}}.
  std::map<std::string, std::vector<std::string>> aliases = {};
};

class Resource {
 public:
  explicit Resource(const ResourceKind& kind) : kind_(&kind) {}

  // Absent for empty text; std::invalid_argument for text that is not a
  // JSON object or nests deeper than the outside-input bound.
  static std::optional<Resource> from_json(const ResourceKind& kind, std::string_view text);
  static Resource from_raw(const ResourceKind& kind, const nlohmann::ordered_json& raw);
  nlohmann::ordered_json to_raw() const;
  std::string to_json() const;

  const ResourceKind& kind() const { return *kind_; }
  bool has(std::string_view name) const;
  // The value as read (a cloud time in seconds, a whole number, a nested
  // resource as its read object); null when absent. Aliases are followed.
  nlohmann::ordered_json value(std::string_view name) const;
  // Sets a field to a value in its read form (seconds for a cloud time).
  // Setting an alias sets the last field of its path.
  void set(std::string_view name, nlohmann::ordered_json value);
  // The nested resource under a declared resource field, when present.
  std::optional<Resource> nested(std::string_view name) const;
  // "<Kind>(<fields>)" for logs.
  std::string repr() const;

 private:
  const ResourceKind* kind_;
  nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
};

}  // namespace ruvela::cloud
