#include "cloud/resource.h"

#include <stdexcept>

#include "cloud/cloud_time.h"
#include "utils/json_reader.h"

namespace ruvela::cloud {

using nlohmann::ordered_json;

namespace {

ordered_json read_value(const JsonType& type, const ordered_json& raw);
ordered_json write_value(const JsonType& type, const ordered_json& value);

ordered_json read_plain(JsonType::Kind kind, const ordered_json& raw) {
  switch (kind) {
    case JsonType::Kind::CLOUD_TIME:
      return raw.is_string() ? ordered_json(cl_to_unix_time(raw.get<std::string>())) : raw;
    case JsonType::Kind::LONG_INT:
      if (raw.is_string()) {
        try {
          std::size_t used = 0;
          const auto text = raw.get<std::string>();
          const long long v = std::stoll(text, &used);
          if (used == text.size()) return v;
        } catch (const std::exception&) {
        }
      }
      return raw;
    default:
      return raw;
  }
}

ordered_json write_plain(JsonType::Kind kind, const ordered_json& value) {
  switch (kind) {
    case JsonType::Kind::CLOUD_TIME:
      return value.is_number() ? ordered_json(unix_to_cl_time(value.get<double>())) : value;
    case JsonType::Kind::LONG_INT:
      return value.is_number_integer() ? ordered_json(std::to_string(value.get<long long>())) : value;
    default:
      return value;
  }
}

ordered_json read_object(const ResourceKind& kind, const ordered_json& raw) {
  if (!raw.is_object()) return raw;
  ordered_json out = ordered_json::object();
  for (const auto& [key, item] : raw.items()) {
    auto declared = kind.fields.find(key);
    out[key] = declared == kind.fields.end() ? item : read_value(declared->second, item);
  }
  return out;
}

ordered_json write_object(const ResourceKind& kind, const ordered_json& values) {
  if (!values.is_object()) return values;
  ordered_json out = ordered_json::object();
  for (const auto& [key, item] : values.items()) {
    auto declared = kind.fields.find(key);
    out[key] = declared == kind.fields.end() ? item : write_value(declared->second, item);
  }
  return out;
}

ordered_json read_value(const JsonType& type, const ordered_json& raw) {
  if (raw.is_null()) return raw;
  switch (type.kind) {
    case JsonType::Kind::RESOURCE:
      return read_object(*type.resource, raw);
    case JsonType::Kind::LIST: {
      if (!raw.is_array()) return raw;
      ordered_json out = ordered_json::array();
      for (const auto& e : raw) out.push_back(type.resource ? read_object(*type.resource, e) : read_plain(type.element, e));
      return out;
    }
    default:
      return read_plain(type.kind, raw);
  }
}

ordered_json write_value(const JsonType& type, const ordered_json& value) {
  if (value.is_null()) return value;
  switch (type.kind) {
    case JsonType::Kind::RESOURCE:
      return write_object(*type.resource, value);
    case JsonType::Kind::LIST: {
      if (!value.is_array()) return value;
      ordered_json out = ordered_json::array();
      for (const auto& e : value) {
        out.push_back(type.resource ? write_object(*type.resource, e) : write_plain(type.element, e));
      }
      return out;
    }
    default:
      return write_plain(type.kind, value);
  }
}

}  // namespace

std::optional<Resource> Resource::from_json(const ResourceKind& kind, std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Bounded nesting: the answer comes from outside.
  auto raw = utils::parse_ordered_json(text);
  if (!raw) throw std::invalid_argument(kind.name + ": the answer is not JSON, or nests too deeply");
  if (!raw->is_object()) throw std::invalid_argument(kind.name + ": the answer is not a JSON object");
  return from_raw(kind, *raw);
}

Resource Resource::from_raw(const ResourceKind& kind, const ordered_json& raw) {
  Resource r(kind);
  r.values_ = read_object(kind, raw);
  if (!r.values_.is_object()) r.values_ = ordered_json::object();
  return r;
}

ordered_json Resource::to_raw() const { return write_object(*kind_, values_); }

std::string Resource::to_json() const { return to_raw().dump(); }

bool Resource::has(std::string_view name) const { return !value(name).is_null(); }

ordered_json Resource::value(std::string_view name) const {
  const std::string key(name);
  if (auto alias = kind_->aliases.find(key); alias != kind_->aliases.end()) {
    const ordered_json* at = &values_;
    for (const auto& step : alias->second) {
      if (!at->is_object() || !at->contains(step)) return nullptr;
      at = &(*at)[step];
    }
    return *at;
  }
  auto it = values_.find(key);
  return it == values_.end() ? ordered_json() : *it;
}

void Resource::set(std::string_view name, ordered_json value) {
  const std::string key(name);
  if (auto alias = kind_->aliases.find(key); alias != kind_->aliases.end()) {
    ordered_json* at = &values_;
    const auto& path = alias->second;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      if (!at->is_object() || !at->contains(path[i])) return;  // the path's object is absent
      at = &(*at)[path[i]];
    }
    if (at->is_object()) (*at)[path.back()] = std::move(value);
    return;
  }
  values_[key] = std::move(value);
}

std::optional<Resource> Resource::nested(std::string_view name) const {
  auto declared = kind_->fields.find(std::string(name));
  if (declared == kind_->fields.end() || declared->second.kind != JsonType::Kind::RESOURCE) return std::nullopt;
  auto v = value(name);
  if (!v.is_object()) return std::nullopt;
  Resource r(*declared->second.resource);
  r.values_ = std::move(v);
  return r;
}

std::string Resource::repr() const { return kind_->name + "(" + values_.dump() + ")"; }

}  // namespace ruvela::cloud
