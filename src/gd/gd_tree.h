#pragma once
// GDTree: the Drive view of the selective-sync tree (sync/tree.h). It names
// the default base folders ("Google Drive", " - Shared with me",
// " - Shared drives"), shows Drive's attributes of an item (the file-type
// icon, starred, whether children can be added) and offers starring among
// an item's actions. Loop thread only.

#include "sync/tree.h"

namespace ruvela::gd {

// The 32-pixel icon address of Drive's file-type icon service for a media type.
std::string drive_type_icon_url(std::string_view mime_type);

class GDTree : public sync::Tree {
 public:
  explicit GDTree(sync::TreeParams p) : Tree(std::move(p)) {}

 protected:
  sync::TreeItemAttributes item_attributes(const sync::CloudNodeChoice& choice,
                                           const sync::CloudResource& res) const override;
  std::string default_base_folder_name() const override;
  void add_provider_actions(const sync::CloudResource& res, std::vector<sync::NodeAction>& actions) const override;
};

}  // namespace ruvela::gd
