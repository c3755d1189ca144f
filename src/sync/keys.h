#pragma once
// The group variables through which every task of a syncer reaches the
// syncer's databases and services. Works read them from their own group.

#include <memory>

#include "core/settings.h"
#include "work/work.h"

namespace ruvela::sync {

class SyncerSystem;
class SyncDB;
class LiveDB;
class Supervisor;
class SyncPreferences;
class FileSystem;
class CloudHooks;

// An account as the engine knows it: its stored record.
using Account = core::StoredAccount;

extern const work::GroupVar<SyncerSystem*> SYSTEM;
extern const work::GroupVar<Account> ACCOUNT;
// The read-write sync database (core loop only) and the read-only second
// handle on the same file (any thread).
extern const work::GroupVar<std::shared_ptr<SyncDB>> SYNC_DB;
extern const work::GroupVar<std::shared_ptr<SyncDB>> SYNC_RDB;
extern const work::GroupVar<std::shared_ptr<LiveDB>> LIVE_DB;
extern const work::GroupVar<std::shared_ptr<Supervisor>> SUPERVISOR;
extern const work::GroupVar<std::shared_ptr<SyncPreferences>> SYNC_PREFS;
// The local watch service (replaced on every resume).
extern const work::GroupVar<std::shared_ptr<FileSystem>> FS;
// What file works ask of the account's cloud service (cloud_hooks.h).
extern const work::GroupVar<std::shared_ptr<CloudHooks>> CLOUD;

}  // namespace ruvela::sync
