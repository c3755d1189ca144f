#include "sync/sync_preferences.h"

#include <fmt/format.h>

#include "sync/db/sync_db.h"
#include "utils/log.h"

namespace ruvela::sync {

async::Awaitable<void> SyncPreferences::_do() { co_await closed_.wait(); }

void SyncPreferences::close() { closed_.set(); }

SyncDB& SyncPreferences::db() { return *group().get_var(SYNC_DB); }

std::string SyncPreferences::get_ignore_rules() { return db().get_ignore_rules().value_or(""); }

void SyncPreferences::save_ignore_rules(const std::string& rules) {
  db().set_ignore_rules(rules);
  const auto& supervisor = group().get_var(SUPERVISOR);
  supervisor->update_ignore_rules();
  supervisor->post_to_roots(LocalRefresh{});
}

ExportOption SyncPreferences::get_export_option() { return db().get_export_option().value_or(ExportOption::LINK); }

void SyncPreferences::save_export_option(ExportOption option) {
  if (db().get_export_option() == option) return;
  db().set_export_option(option);
  group().get_var(SUPERVISOR)->post_to_roots(CloudRefresh{});
}

std::optional<MigrationSource> SyncPreferences::get_migration_source() { return db().get_migration_source(); }

void SyncPreferences::save_migration_source(MigrationSource source) { db().set_migration_source(source); }

ConflictResolutionMap SyncPreferences::get_conflict_resolution_option() {
  return db().get_conflict_resolution_option().value_or(ConflictResolutionMap{});
}

void SyncPreferences::save_conflict_resolution_option(const ConflictResolutionMap& options) {
  const auto previous = get_conflict_resolution_option();
  if (previous == options) return;
  db().set_conflict_resolution_option(options);
  const auto option_of = [](const ConflictResolutionMap& map, ConflictCase c) {
    auto it = map.find(c);
    return it == map.end() ? ConflictResolutionOption::ALWAYS_ASK : it->second;
  };
  for (const auto c : utils::all_values<ConflictCase>()) {
    if (option_of(previous, c) == ConflictResolutionOption::ALWAYS_ASK &&
        option_of(options, c) != ConflictResolutionOption::ALWAYS_ASK) {
      // Waiting conflicts of that case can now resolve by themselves.
      group().get_var(SUPERVISOR)->post_to_roots(LocalRefresh{});
      return;
    }
  }
}

ConflictResolutionOption SyncPreferences::get_conflict_resolution_option_for_case(ConflictCase conflict_case) {
  const auto options = get_conflict_resolution_option();
  auto it = options.find(conflict_case);
  return it == options.end() ? ConflictResolutionOption::ALWAYS_ASK : it->second;
}

std::set<std::string> SyncPreferences::get_paused_storages() { return db().get_paused_storages(); }

void SyncPreferences::set_paused_storages(const std::set<std::string>& cloud_ids) {
  db().set_paused_storages(cloud_ids);
}

ExportOption SyncPreferences::parse_export_option(const std::string& text) {
  if (auto option = utils::from_text<ExportOption>(text)) return *option;
  throw InvalidPreferenceError(
      fmt::format("'{}' is not an export option; allowed: {}.", text, utils::allowed_texts<ExportOption>()));
}

ConflictResolutionMap SyncPreferences::parse_conflict_resolution(const nlohmann::ordered_json& value) {
  if (!value.is_object()) {
    throw InvalidPreferenceError("The conflict resolution must be a map from conflict case to option.");
  }
  ConflictResolutionMap map;
  for (const auto& [key, option] : value.items()) {
    auto conflict_case = utils::from_text<ConflictCase>(key);
    if (!conflict_case) {
      throw InvalidPreferenceError(
          fmt::format("'{}' is not a conflict case; allowed: {}.", key, utils::allowed_texts<ConflictCase>()));
    }
    auto resolution =
        option.is_string() ? utils::from_text<ConflictResolutionOption>(option.get<std::string>()) : std::nullopt;
    if (!resolution) {
      throw InvalidPreferenceError(fmt::format("{} is not a conflict resolution option; allowed: {}.", option.dump(),
                                               utils::allowed_texts<ConflictResolutionOption>()));
    }
    map[*conflict_case] = *resolution;
  }
  return map;
}

}  // namespace ruvela::sync
