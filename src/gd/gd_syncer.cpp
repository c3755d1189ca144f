#include "gd/gd_syncer.h"

#include "gd/gd_cloud_service.h"
#include "gd/gd_oauth.h"
#include "gd/gd_tree.h"
#include "gd/gd_works.h"
#include "sync/syncer_system.h"

namespace ruvela::gd {

GDSyncer::GDSyncer(sync::SyncerSystem& system, sync::Account account)
    : Syncer(system, std::move(account), &templates()) {}

const work::TemplateMap& GDSyncer::templates() {
  static const work::TemplateMap map = [] {
    work::TemplateMap m;
    m.concrete_class<sync::CloudService, GDCloudService>();
    m.concrete_class<sync::DownloadSpecial, DownloadGDSpecial>();
    m.concrete_class<sync::AddLocalItem, AddLocalGDItem>();
    m.concrete_class<sync::AddCloudItem, AddCloudGDItem>();
    m.concrete_class<sync::ChangeSyncedDir, ChangeSyncedGDDir>();
    m.concrete_class<sync::ModifyLocalReg, ModifyLocalGDReg>();
    m.concrete_class<sync::ModifyCloudReg, ModifyCloudGDReg>();
    m.concrete_class<sync::RemoveCloudItem, RemoveCloudGDItem>();
    m.concrete_class<sync::MountTopItem, MountTopGDItem>();
    m.concrete_class<sync::Tree, GDTree>();
    return m;
  }();
  return map;
}

void register_gd(sync::SyncerSystem& system) {
  register_gd_oauth();
  register_gd_media_types();
  system.register_provider("gd", [](sync::SyncerSystem& s, const sync::Account& a) -> std::shared_ptr<sync::Syncer> {
    return std::make_shared<GDSyncer>(s, a);
  });
}

}  // namespace ruvela::gd
