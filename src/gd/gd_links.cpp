#include "gd/gd_links.h"

#include <map>
#include <mutex>
#include <vector>

#include "gd/gd_query.h"
#include "utils/json_reader.h"
#include "utils/media_types.h"

namespace ruvela::gd {

namespace {

const std::map<std::string, std::string, std::less<>>& subtypes() {
  static const std::map<std::string, std::string, std::less<>> map{
      {"application/vnd.google-apps.document", "doc"},     {"application/vnd.google-apps.drawing", "draw"},
      {"application/vnd.google-apps.form", "form"},        {"application/vnd.google-apps.fusiontable", "table"},
      {"application/vnd.google-apps.presentation", "slides"}, {"application/vnd.google-apps.script", "script"},
      {"application/vnd.google-apps.spreadsheet", "sheet"}, {"application/vnd.google-apps.shortcut", "link"},
      {"application/vnd.google-apps.note", "note"},        {"application/vnd.google-apps.map", "map"},
  };
  return map;
}

}  // namespace

std::string link_subtype(std::string_view google_mime_type) {
  auto it = subtypes().find(google_mime_type);
  return it == subtypes().end() ? "link" : it->second;
}

std::string link_mime_type(std::string_view google_mime_type) { return LINK_PREFIX + link_subtype(google_mime_type); }

bool is_link_mime_type(std::string_view mime_type) { return mime_type.starts_with(LINK_PREFIX); }

void register_link_types() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::map<std::string, std::vector<std::string>> types;
    for (const auto& [google, subtype] : subtypes()) types[LINK_PREFIX + subtype] = {"gd" + subtype};
    utils::add_media_types(types);
  });
}

bool is_link_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto ext = name.substr(dot + 1);
  if (!ext.starts_with("gd")) return false;
  for (const auto& [google, subtype] : subtypes()) {
    if (ext.substr(2) == subtype) return true;
  }
  return false;
}

std::string link_content(const LinkFile& link) {
  nlohmann::json j{{"url", link.url}, {"file_id", link.file_id}, {"account_email", link.account_email}};
  return j.dump();
}

std::optional<LinkFile> read_link(std::string_view content) {
  auto doc = utils::parse_json(content);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("file_id");
  if (!id) return std::nullopt;
  try {
    checked_id(*id);
  } catch (const InvalidDriveId&) {
    return std::nullopt;
  }
  return LinkFile{*id, text("url").value_or(""), text("account_email").value_or("")};
}

}  // namespace ruvela::gd
