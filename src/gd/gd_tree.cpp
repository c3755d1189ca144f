#include "gd/gd_tree.h"

#include <string>

#include "net/uri.h"

namespace ruvela::gd {

namespace {

bool prop_flag(const nlohmann::ordered_json& props, const char* key, bool fallback) {
  auto it = props.find(key);
  return it != props.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

std::string drive_type_icon_url(std::string_view mime_type) {
  std::string encoded = net::percent_encode(mime_type);
  // The media type's own "/" stays a path separator.
  for (auto at = encoded.find("%2F"); at != std::string::npos; at = encoded.find("%2F", at + 1)) {
    encoded.replace(at, 3, "/");
  }
  return "https://drive-thirdparty.googleusercontent.com/32/type/" + encoded;
}

sync::TreeItemAttributes GDTree::item_attributes(const sync::CloudNodeChoice& choice,
                                                 const sync::CloudResource& res) const {
  auto a = Tree::item_attributes(choice, res);
  if (res.cl_mime_type) a.icon_url = drive_type_icon_url(*res.cl_mime_type);
  a.starred = prop_flag(res.props, "starred", false);
  auto caps = res.props.find("capabilities");
  if (caps != res.props.end() && caps->is_object()) a.can_add_children = prop_flag(*caps, "canAddChildren", true);
  return a;
}

std::string GDTree::default_base_folder_name() const {
  switch (base_id()) {
    case sync::SpecialNodeID::SHARED:
      return "Google Drive - Shared with me";
    case sync::SpecialNodeID::TEAM:
      return "Google Drive - Shared drives";
    default:
      return "Google Drive";
  }
}

void GDTree::add_provider_actions(const sync::CloudResource& res, std::vector<sync::NodeAction>& actions) const {
  actions.push_back(prop_flag(res.props, "starred", false) ? sync::NodeAction::REMOVE_FROM_STARRED
                                                           : sync::NodeAction::ADD_TO_STARRED);
}

}  // namespace ruvela::gd
