#pragma once
// An account's sync preferences as stored in its sync database: the keys of
// the `sync_prefs` table and the enumerations of their values. The value of
// each enumeration member is what is stored and what crosses the control
// socket.

#include <map>

#include "utils/string_enum.h"

namespace ruvela::sync {

// Keys of the preferences table; each key's text is the member's name.
enum class SyncPref {
  IGNORE_RULES,
  EXPORT_OPTION,
  MIGRATION_SOURCE,
  AUTO_SYNC_PARTIAL,
  CONFLICT_RESOLUTION_OPTION,
  BACKUP_ROOT,
  PAUSED_STORAGES,
};
RUVELA_ENUM_TEXTS(SyncPref, {SyncPref::IGNORE_RULES, "IGNORE_RULES"}, {SyncPref::EXPORT_OPTION, "EXPORT_OPTION"},
                  {SyncPref::MIGRATION_SOURCE, "MIGRATION_SOURCE"},
                  {SyncPref::AUTO_SYNC_PARTIAL, "AUTO_SYNC_PARTIAL"},
                  {SyncPref::CONFLICT_RESOLUTION_OPTION, "CONFLICT_RESOLUTION_OPTION"},
                  {SyncPref::BACKUP_ROOT, "BACKUP_ROOT"}, {SyncPref::PAUSED_STORAGES, "PAUSED_STORAGES"})

// How a Google-format document is represented on disk.
enum class ExportOption { LINK, MS_OFFICE, OPEN_DOCUMENT };
RUVELA_ENUM_TEXTS(ExportOption, {ExportOption::LINK, "LINK"}, {ExportOption::MS_OFFICE, "MS_OFFICE"},
                  {ExportOption::OPEN_DOCUMENT, "OPEN_DOCUMENT"})

enum class ConflictCase { LOCAL_EDIT_CLOUD_EDIT, LOCAL_EDIT_CLOUD_DELETE, LOCAL_DELETE_CLOUD_EDIT, LOCAL_EDIT_UNSYNC };
RUVELA_ENUM_TEXTS(ConflictCase, {ConflictCase::LOCAL_EDIT_CLOUD_EDIT, "LOCAL_EDIT_CLOUD_EDIT"},
                  {ConflictCase::LOCAL_EDIT_CLOUD_DELETE, "LOCAL_EDIT_CLOUD_DELETE"},
                  {ConflictCase::LOCAL_DELETE_CLOUD_EDIT, "LOCAL_DELETE_CLOUD_EDIT"},
                  {ConflictCase::LOCAL_EDIT_UNSYNC, "LOCAL_EDIT_UNSYNC"})

enum class ConflictResolutionOption { ALWAYS_ASK, KEEP_LOCAL, KEEP_CLOUD, KEEP_UNSYNC };
RUVELA_ENUM_TEXTS(ConflictResolutionOption, {ConflictResolutionOption::ALWAYS_ASK, "ALWAYS_ASK"},
                  {ConflictResolutionOption::KEEP_LOCAL, "KEEP_LOCAL"},
                  {ConflictResolutionOption::KEEP_CLOUD, "KEEP_CLOUD"},
                  {ConflictResolutionOption::KEEP_UNSYNC, "KEEP_UNSYNC"})

enum class ConflictResolutionMode { MANUAL, AUTOMATIC };
RUVELA_ENUM_TEXTS(ConflictResolutionMode, {ConflictResolutionMode::MANUAL, "MANUAL"},
                  {ConflictResolutionMode::AUTOMATIC, "AUTOMATIC"})

// Where the account's local data came from.
enum class MigrationSource { RUVELA_1_5, DRIVE, NONE };
RUVELA_ENUM_TEXTS(MigrationSource, {MigrationSource::RUVELA_1_5, "RUVELA_1.5"}, {MigrationSource::DRIVE, "DRIVE"},
                  {MigrationSource::NONE, "NONE"})

// Conflict case → resolution option; a missing case means ALWAYS_ASK.
using ConflictResolutionMap = std::map<ConflictCase, ConflictResolutionOption>;

}  // namespace ruvela::sync
