#pragma once
// SyncPreferences: one syncer's preferences service (ignore rules, export
// option, conflict resolution, migration source, paused backup storages),
// stored in the account's sync database and taking effect at once. A
// long-running work of the syncer that waits in its task; every operation is
// synchronous, on the core loop, and stays usable after close().

#include <functional>
#include <set>
#include <string>

#include "sync/db/sync_prefs.h"
#include "sync/errors.h"
#include "sync/lifecycle.h"

namespace ruvela::sync {

class SyncPreferences : public work::WorkOf<SyncPreferences, NoParams> {
 public:
  static constexpr std::string_view kName = "SyncPreferences";
  explicit SyncPreferences(NoParams p) : WorkOf(p) {}

  // The stored text, or "".
  std::string get_ignore_rules();
  // Stores the text, reloads the supervisor's matcher and queues a local
  // refresh on every synced root.
  void save_ignore_rules(const std::string& rules);
  ExportOption get_export_option();
  // When it differs from the stored one (absent counts as different): stores
  // it and queues a cloud refresh on every synced root.
  void save_export_option(ExportOption option);
  std::optional<MigrationSource> get_migration_source();
  void save_migration_source(MigrationSource source);
  ConflictResolutionMap get_conflict_resolution_option();
  // Stores the map; when a case goes from ALWAYS_ASK to an automatic option,
  // queues one local refresh on every synced root, so waiting conflicts resolve.
  void save_conflict_resolution_option(const ConflictResolutionMap& options);
  ConflictResolutionOption get_conflict_resolution_option_for_case(ConflictCase conflict_case);
  std::set<std::string> get_paused_storages();
  void set_paused_storages(const std::set<std::string>& cloud_ids);
  // Ends the service's task.
  void close();

  // The control socket's forms: values as their texts, checked. Throws
  // InvalidPreferenceError for a value outside the allowed ones.
  static ExportOption parse_export_option(const std::string& text);
  static ConflictResolutionMap parse_conflict_resolution(const nlohmann::ordered_json& value);

 protected:
  async::Awaitable<void> _do() override;

 private:
  SyncDB& db();
  async::Event closed_;
};

}  // namespace ruvela::sync
