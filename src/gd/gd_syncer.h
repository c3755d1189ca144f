#pragma once
// GDSyncer: the syncer of a Google Drive account. It has no behaviour of its
// own; it gives the syncer's template works their Drive kinds (the cloud
// service so far). register_gd() makes "gd" accounts loadable and registers
// Drive's OAuth2 client kind with this run's endpoints. Loop thread only.

#include "sync/syncer.h"

namespace ruvela::sync {
class SyncerSystem;
}

namespace ruvela::gd {

class GDSyncer : public sync::Syncer {
 public:
  GDSyncer(sync::SyncerSystem& system, sync::Account account);
  std::string_view kind_name() const override { return "GDSyncer"; }

  // The Drive kinds of the template works.
  static const work::TemplateMap& templates();
};

void register_gd(sync::SyncerSystem& system);

}  // namespace ruvela::gd
