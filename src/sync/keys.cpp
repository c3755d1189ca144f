/*
 * Defines the single instance of each group variable; including the header matters, since its
 * extern declarations give these const objects external linkage.
 */
#include "sync/keys.h"

namespace ruvela::sync {

const work::GroupVar<SyncerSystem*> SYSTEM{"SYSTEM"};
const work::GroupVar<Account> ACCOUNT{"ACCOUNT"};
const work::GroupVar<std::shared_ptr<SyncDB>> SYNC_DB{"SYNC_DB"};
const work::GroupVar<std::shared_ptr<SyncDB>> SYNC_RDB{"SYNC_RDB"};
const work::GroupVar<std::shared_ptr<LiveDB>> LIVE_DB{"LIVE_DB"};
const work::GroupVar<std::shared_ptr<Supervisor>> SUPERVISOR{"SUPERVISOR"};
const work::GroupVar<std::shared_ptr<SyncPreferences>> SYNC_PREFS{"SYNC_PREFS"};
const work::GroupVar<std::shared_ptr<FileSystem>> FS{"FS"};
// Load sets this only when the group provides a CloudService, so check has_var before get_var.
const work::GroupVar<std::shared_ptr<CloudHooks>> CLOUD{"CLOUD"};

}  // namespace ruvela::sync
