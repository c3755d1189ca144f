#pragma once
// LiveDB: one account's mirror of its cloud as last seen,
// "live/live-<provider code>-<account id>.db" under the app data folder.
// Every resource listed or received from the change feed, with the
// provider's raw properties and its parent links; when each folder's children
// were last listed; the change-feed cursor of each top folder; small extras
// per resource (upload sessions, revision times, provider paths); and the
// account's activity entries ("acts").
//
// Life: the syncer's load step runs LiveDBInstaller on the file, closes it and
// opens it writable; it is used only on the core loop's thread. Halting closes
// it; purging the account deletes the file. Multi-statement writes run in one
// Savepoint scope. Extras and parent links belong to an existing resource row:
// storing one for an unknown resource fails with the database's constraint
// error (db::DBError).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <nlohmann/json.hpp>

#include "db/sqlite_db.h"
#include "db/table.h"
#include "sync/db/nodes.h"
#include "utils/string_enum.h"

namespace ruvela::sync {

// ---- cloud resources ----

// The provider's properties of a resource, as it sent them.
struct ResourceProps {
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  bool operator==(const ResourceProps&) const = default;
};
BOOST_DESCRIBE_STRUCT(ResourceProps, (), (props))

struct CloudResource : ResourceProps, CloudItem {
  const CloudResource& _asCloudResource() const { return *this; }
  bool operator==(const CloudResource&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloudResource, (ResourceProps, CloudItem), ())

struct FullCloudResource : ResourceProps, FullCloudItem {
  CloudResource _asCloudResource() const { return {static_cast<const ResourceProps&>(*this), _asCloudItem()}; }
  bool operator==(const FullCloudResource&) const = default;
};
BOOST_DESCRIBE_STRUCT(FullCloudResource, (ResourceProps, FullCloudItem), ())

// Keys of per-resource extras. Other keys are made by their users: upload
// sessions, and "resync-<top folder id>" for a re-sync's start time.
enum class CloudExtra { ACT_LAST_REV_MTIME, LAST_SYNCED_REV_MTIME, DX_CL_PATH_KEY, DX_SHARING_LINK_KEY, DX_SHARE_STATE_KEY };
RUVELA_ENUM_TEXTS(CloudExtra, {CloudExtra::ACT_LAST_REV_MTIME, "act-last-rev-mtime"},
                  {CloudExtra::LAST_SYNCED_REV_MTIME, "last-synced-rev-mtime"}, {CloudExtra::DX_CL_PATH_KEY, "path"},
                  {CloudExtra::DX_SHARING_LINK_KEY, "sharing_link"},
                  {CloudExtra::DX_SHARE_STATE_KEY, "share_state"})

// ---- activity entries ----

enum class ActType : int {
  DOWNLOAD = 1,
  UPLOAD = 2,
  ADD = 3,
  RENAME = 4,
  MOVE = 5,
  EDIT = 6,
  DELETE = 7,
  INCOMING_SHARE = 8,
  OUTGOING_SHARE = 9,
  INCOMING_CHANGE_PERMISSION = 10,
  OUTGOING_CHANGE_PERMISSION = 11,
  INCOMING_UNSHARE = 12,
  OUTGOING_UNSHARE = 13,
  IGNORE = 14,
  UNSYNC = 15,
  INCOMING_SHARED_DRIVE = 16,
  INCOMING_SHARED_DRIVE_CHANGE_PERMISSION = 17,
  INCOMING_SHARED_DRIVE_UNSHARE = 18,
  CHANGE_LINK_SHARING_SETTINGS = 19,
  REMOVE_LINK_SHARING_SETTINGS = 20,
  LOCAL_EDIT_CLOUD_EDIT_CONFLICT = 21,
  LOCAL_EDIT_CLOUD_DELETE_CONFLICT = 22,
  LOCAL_DELETE_CLOUD_EDIT_CONFLICT = 23,
};

enum class PartKey : int {
  CLOUD_ID = 1,
  MIME_TYPE = 2,
  FILENAME = 3,
  OLD_FILENAME = 4,
  LOCAL_PATH = 5,
  OLD_LOCAL_PATH = 6,
  CLOUD_PATH = 7,
  OLD_CLOUD_PATH = 8,
  ROLE = 9,
  USER_NAME = 10,
  USER_EMAIL = 11,
  USER_ID = 12,
  LINK_SHARING_TYPE = 13,
  LINK_SHARING_DOMAIN = 14,
  LINK_SHARING_DOMAIN_NAME = 15,
  CONFLICT_CAUSE = 16,
  CONFLICT_RESOLUTION_MODE = 17,
  CONFLICT_RESOLUTION_OPTION = 18,
  EXPORT_OPTION = 19,
};

// One stored part of an act: maps and lists are stored as their JSON text.
struct ActPart {
  PartKey part_key = PartKey::CLOUD_ID;
  std::optional<std::string> part_content;
  bool operator==(const ActPart&) const = default;
};

// An activity entry. Each act type has its own kind (a subclass) whose fields
// map one to one onto part keys; a kind registers a builder for its type so
// that stored acts come back as that kind. Acts are immutable once built and
// shared as std::shared_ptr<const Act>.
class Act {
 public:
  Act(ActType act_type, std::optional<double> did_at, double generated_at)
      : act_type(act_type), did_at(did_at), generated_at(generated_at) {}
  virtual ~Act() = default;

  std::optional<std::int64_t> id;  // absent until stored
  ActType act_type;
  std::optional<double> did_at;  // when the action happened, seconds since the epoch
  double generated_at;           // when the entry was made

  virtual std::vector<ActPart> get_parts() const = 0;
  // The content of one part, absent when the act has no such part.
  std::optional<std::string> get_part(PartKey key) const;
};

// The act of a type no kind is registered for: its parts as stored.
class RawAct final : public Act {
 public:
  RawAct(ActType act_type, std::optional<double> did_at, double generated_at, std::vector<ActPart> parts)
      : Act(act_type, did_at, generated_at), parts_(std::move(parts)) {}
  std::vector<ActPart> get_parts() const override { return parts_; }

 private:
  std::vector<ActPart> parts_;
};

using ActBuilder = std::function<std::shared_ptr<Act>(ActType act_type, std::optional<double> did_at,
                                                      double generated_at, const std::vector<ActPart>& parts)>;
// Registers the kind of one act type (a later registration replaces an
// earlier one). Any thread.
void register_act_kind(ActType act_type, ActBuilder builder);
// Rebuilds a stored act: the registered kind of its type, else a RawAct.
std::shared_ptr<const Act> build_from_parts(std::optional<std::int64_t> id, ActType act_type,
                                            std::optional<double> did_at, double generated_at,
                                            std::vector<ActPart> parts);

// ---- the database ----

class LiveDB : public db::SqliteDB {
 public:
  static constexpr int kVersion = 4;

  // "<app data folder>/live/live-<cloud>-<account id>.db" (see account_db_file_name).
  static std::filesystem::path file_path(const std::filesystem::path& app_data_folder, std::string_view cloud,
                                         std::string_view account_id);

  explicit LiveDB(std::filesystem::path path, db::OpenOptions options = {});

  db::Table cl_resources{*this,
                         "cl_resources",
                         {"props JSON NOT NULL", "cl_id TEXT NOT NULL PRIMARY KEY", "cl_name TEXT NOT NULL",
                          "cl_type TEXT NOT NULL", "cl_mtime REAL NOT NULL", "cl_size INTEGER", "cl_mime_type TEXT",
                          "cl_checksum TEXT"}};
  db::Table cl_parents{*this,
                       "cl_parents",
                       {"cl_id TEXT NOT NULL REFERENCES cl_resources(cl_id) ON DELETE CASCADE",
                        "parent_id TEXT NOT NULL"},
                       {"PRIMARY KEY(cl_id, parent_id)"},
                       {"parent_id"}};
  db::Table cl_refreshes{*this, "cl_refreshes", {"parent_id TEXT NOT NULL PRIMARY KEY", "refresh_time REAL NOT NULL"}};
  db::Table cl_change_tokens{*this,
                             "cl_change_tokens",
                             {"top_id TEXT NOT NULL PRIMARY KEY", "change_token TEXT NOT NULL"}};
  db::Table cl_extras{*this,
                      "cl_extras",
                      {"cl_id TEXT NOT NULL REFERENCES cl_resources(cl_id) ON DELETE CASCADE", "key TEXT NOT NULL",
                       "value JSON NOT NULL"},
                      {"PRIMARY KEY(cl_id, key)"}};
  db::Table acts{*this,
                 "acts",
                 {"id INTEGER PRIMARY KEY AUTOINCREMENT", "act_type INTEGER NOT NULL", "generated_at REAL NOT NULL",
                  "did_at REAL"}};
  db::Table act_parts{*this,
                      "act_parts",
                      {"id INTEGER NOT NULL", "part_key INTEGER NOT NULL", "part_content TEXT"},
                      {"PRIMARY KEY(id, part_key)"},
                      {"part_content"}};

  // One row per (resource, parent) link.
  db::Join parented_cl_resources{*this, {&cl_parents, &cl_resources}};

  // Updates or inserts the resource row and replaces its parent links.
  void save_resource(const FullCloudResource& full_cl_res);
  // The highest link row id to that parent: the watermark of a children refresh.
  std::optional<std::int64_t> get_max_children_rowid(std::string_view parent_id);
  // Stores a fresh listing of a folder's children without losing links the
  // change feed made meanwhile. `last_rowid` is the watermark read before the
  // listing: links at or below it are replaced by the listing; links above it
  // stay, and those whose resources are not in the listing are given back (the
  // caller treats them as children too).
  std::vector<CloudResource> save_children(std::string_view parent_id, const std::vector<CloudResource>& cl_res_list,
                                           double refresh_time, std::int64_t last_rowid);
  // Removes the resource with its links and extras, and its refresh row as a parent.
  void delete_resource(std::string_view cl_id);
  std::optional<double> get_refresh_time(std::string_view parent_id);
  void delete_cl_refreshes_entry(std::string_view cl_id);
  // A parent id starting with `prefix` (ASCII letters in any case) refreshed
  // before `refresh_time`.
  std::optional<std::string> get_stale_refreshed_id(double refresh_time, std::string_view prefix);
  std::optional<double> get_resync_time(std::string_view top_id);
  void set_resync_time(double refresh_time, std::string_view top_id);
  void clear_resync_time(std::string_view top_id);
  // With a parent: only when linked to it.
  std::optional<CloudResource> get_resource(std::string_view cl_id);
  std::optional<CloudResource> get_resource(std::string_view cl_id, std::string_view parent_id);
  // Parent ids in link order.
  std::optional<FullCloudResource> get_full_resource(std::string_view cl_id);
  bool has_resource(std::string_view cl_id);
  // Absent when the folder was never listed; else its children (maybe none).
  std::optional<std::vector<CloudResource>> get_children(std::string_view parent_id);
  std::optional<CloudResource> get_child_with_name(std::string_view parent_id, std::string_view cl_name);
  std::optional<std::string> get_change_token(std::string_view top_id);
  void set_change_token(std::string_view top_id, std::string_view change_token);
  // Extras are JSON values (a text is stored as its JSON text).
  std::optional<nlohmann::ordered_json> get_cl_extras(std::string_view cl_id, std::string_view key);
  void set_cl_extras(std::string_view cl_id, std::string_view key, const nlohmann::ordered_json& value);
  void delete_cl_extras(std::string_view cl_id, std::string_view key);

  // Stores the act and its parts; gives the new id.
  std::int64_t add_act(const Act& act);
  // Acts of the given types (none for an empty list), ids below `last_id`
  // when given, newest first, at most `limit`.
  std::vector<std::shared_ptr<const Act>> get_acts(int limit, std::optional<std::int64_t> last_id = std::nullopt,
                                                   const std::vector<ActType>& filter_types = {});
  // Absent for an unknown id.
  std::shared_ptr<const Act> get_act(std::int64_t act_id);
  bool has_act(std::string_view cl_id);

 protected:
  LiveDB(std::filesystem::path path, db::OpenOptions options, std::string class_name);

 private:
  void upsert_resource_row(const CloudResource& res);
  std::shared_ptr<const Act> load_act(const db::Row& act_row);
};

// Creates the live database or upgrades it from any version since 1.
class LiveDBInstaller : public LiveDB {
 public:
  explicit LiveDBInstaller(std::filesystem::path path, db::OpenOptions options = {});
  db::Schema get_schema(int version) const override;

 protected:
  UpgradeSteps upgrade_steps() override;
  int min_schema_version() const override { return 1; }
};

}  // namespace ruvela::sync
