#pragma once
// Syncer: the per-account engine, a work group whose state machine (set up,
// boot, pause, resume, halt) runs the lifecycle works of lifecycle.h in its
// own context. SyncerSystem (syncer_system.h) owns the syncers.
//
// Every state operation checks the state first and fails with
// SyncerStateError ("Invalid syncer state: SyncerState.<STATE>") in a state
// that does not allow it. Loop thread only.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sync/db/nodes.h"
#include "sync/errors.h"
#include "sync/keys.h"
#include "utils/string_enum.h"
#include "work/work.h"

namespace ruvela::sync {

class SyncerSystem;
class Setup;

enum class SyncerState {
  INIT,
  SETUP_STARTED,
  SETUP_ABORTED,
  SETUP_COMPLETING,
  LOAD_FAILED,
  BOOTING,
  SYNCING,
  PAUSED,
  RESUMING,
  HALTING,
  HALTED,
};
RUVELA_ENUM_TEXTS(SyncerState, {SyncerState::INIT, "INIT"}, {SyncerState::SETUP_STARTED, "SETUP_STARTED"},
                  {SyncerState::SETUP_ABORTED, "SETUP_ABORTED"}, {SyncerState::SETUP_COMPLETING, "SETUP_COMPLETING"},
                  {SyncerState::LOAD_FAILED, "LOAD_FAILED"}, {SyncerState::BOOTING, "BOOTING"},
                  {SyncerState::SYNCING, "SYNCING"}, {SyncerState::PAUSED, "PAUSED"},
                  {SyncerState::RESUMING, "RESUMING"}, {SyncerState::HALTING, "HALTING"},
                  {SyncerState::HALTED, "HALTED"})

// Published on the syncer's hub on every state change.
struct SyncerStateChanged {
  SyncerState old_state;
  SyncerState new_state;
};

// What a temporary download name tells: the cloud id and the end of the
// checksum (or of the modification time's text) it was made from.
struct DLSubInfo {
  std::string cl_id;
  std::string part_checksum_or_mtime;
  // False when the item's checksum, or its modification time's text, still ends with the part.
  bool is_stale(const std::optional<std::string>& cl_checksum, double cl_mtime) const;
};

// The shortest decimal text that reads back as the same double, always with
// a decimal point: 1600000000.0 → "1600000000.0", 0.1 → "0.1".
std::string float_text(double value);

class Syncer : public work::WorkGroup, public std::enable_shared_from_this<Syncer> {
 public:
  static constexpr std::string_view SUB_DL_PREFIX = ".~";
  static constexpr std::string_view SUB_DL_EXT = ".ruveladl";

  // `templates`: the provider's concrete work kinds (null: the generic ones).
  Syncer(SyncerSystem& system, Account account, const work::TemplateMap* templates = nullptr);
  ~Syncer() override;

  // The kind's name, e.g. "GDSyncer".
  virtual std::string_view kind_name() const { return "Syncer"; }
  // "<kind>(email=<email>)"
  std::string repr() const;

  SyncerSystem& system() const { return *system_; }
  const Account& account() const { return get_var(ACCOUNT); }
  SyncerState state() const { return state_; }
  // Paused, or pausing: from the first step of a pause, events and
  // operations start nothing.
  bool is_paused() const { return state_ == SyncerState::PAUSED || pausing_; }
  void update_account(Account account);

  async::Awaitable<void> setup();
  async::Awaitable<void> abort_setup();
  async::Awaitable<void> complete_setup();
  async::Awaitable<void> boot();
  async::Awaitable<void> pause();
  async::Awaitable<void> resume();
  async::Awaitable<void> halt();
  async::Awaitable<void> set_paused(bool paused);
  // Applies the paused flag where it is stored: the settings store.
  async::Awaitable<void> check_paused();

  // The sync-preferences service while set up, syncing, paused or resuming;
  // otherwise logs "Sync Preferences is not yet loaded" and gives null.
  std::shared_ptr<SyncPreferences> get_sync_preferences() const;

  static bool is_dl_sub(std::string_view name);
  // ".~<cl_id>-<last 6 of checksum or mtime text>.ruveladl", made safe for `path`.
  // The name is made safe for the file system of `path`, which is looked up
  // in the mount table on the worker pool.
  static async::Awaitable<std::string> get_dl_sub_name(CloudItem cl_item, std::string path);
  static std::optional<DLSubInfo> get_dl_sub_info(std::string_view name);

 protected:
  void _set_state(SyncerState state);

 private:
  // Runs a lifecycle work in this syncer's context and waits: true when it
  // completed, false when it was dropped; its error propagates.
  template <class W>
  async::Awaitable<bool> run();
  // BOOTING → SYNCING with SyncerBooted, unless a pause or halt came meanwhile.
  bool finish_booting();

  SyncerSystem* system_;
  SyncerState state_ = SyncerState::INIT;
  bool pausing_ = false;
  std::shared_ptr<Setup> setup_work_;
};

}  // namespace ruvela::sync
