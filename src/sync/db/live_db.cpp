#include "sync/db/live_db.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "db/record_row.h"
#include "sync/db/sync_db.h"
#include "utils/log.h"
#include "utils/text_case.h"

namespace ruvela::sync {

using db::Row;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kResyncPrefix = "resync-";

// Every column of cl_resources but the key, for the update half of an upsert.
constexpr std::string_view kUpsertResource =
    "INSERT INTO cl_resources (props, cl_id, cl_name, cl_type, cl_mtime, cl_size, cl_mime_type, cl_checksum) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (cl_id) DO UPDATE SET props = excluded.props, "
    "cl_name = excluded.cl_name, cl_type = excluded.cl_type, cl_mtime = excluded.cl_mtime, "
    "cl_size = excluded.cl_size, cl_mime_type = excluded.cl_mime_type, cl_checksum = excluded.cl_checksum";

// The resources linked to a parent, in link order.
constexpr std::string_view kLinkedResources =
    "SELECT cl_resources.* FROM cl_parents JOIN cl_resources USING (cl_id) WHERE cl_parents.parent_id = ?";

std::vector<CloudResource> resources_of(const std::vector<Row>& rows) {
  std::vector<CloudResource> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(db::read_record<CloudResource>(row));
  return out;
}

// A LIKE pattern matching texts that begin with `prefix` taken literally.
std::string like_prefix(std::string_view prefix) {
  std::string pattern;
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

struct ActRegistry {
  std::mutex mutex;
  std::map<ActType, ActBuilder> builders;
};

ActRegistry& act_registry() {
  static ActRegistry registry;
  return registry;
}

}  // namespace

// ---- acts ----

std::optional<std::string> Act::get_part(PartKey key) const {
  for (const auto& part : get_parts()) {
    if (part.part_key == key) return part.part_content;
  }
  return std::nullopt;
}

void register_act_kind(ActType act_type, ActBuilder builder) {
  auto& registry = act_registry();
  std::lock_guard lock(registry.mutex);
  registry.builders[act_type] = std::move(builder);
}

std::shared_ptr<const Act> build_from_parts(std::optional<std::int64_t> id, ActType act_type,
                                            std::optional<double> did_at, double generated_at,
                                            std::vector<ActPart> parts) {
  ActBuilder builder;
  {
    auto& registry = act_registry();
    std::lock_guard lock(registry.mutex);
    if (auto it = registry.builders.find(act_type); it != registry.builders.end()) builder = it->second;
  }
  std::shared_ptr<Act> act = builder ? builder(act_type, did_at, generated_at, parts)
                                     : std::make_shared<RawAct>(act_type, did_at, generated_at, std::move(parts));
  act->id = id;
  return act;
}

// ---- opening ----

std::filesystem::path LiveDB::file_path(const std::filesystem::path& app_data_folder, std::string_view cloud,
                                        std::string_view account_id) {
  return app_data_folder / "live" / ("live-" + account_db_file_name(cloud, account_id));
}

LiveDB::LiveDB(std::filesystem::path path, db::OpenOptions options) : LiveDB(std::move(path), options, "LiveDB") {}

LiveDB::LiveDB(std::filesystem::path path, db::OpenOptions options, std::string class_name)
    : SqliteDB(std::move(class_name), kVersion, std::move(path), options) {}

// ---- resources ----

void LiveDB::upsert_resource_row(const CloudResource& res) {
  // An upsert, never a replace: replacing would delete the row and with it
  // (cascade) the resource's links and extras.
  execute(kUpsertResource, {res.props, res.cl_id, res.cl_name, res.cl_type, res.cl_mtime, res.cl_size,
                            res.cl_mime_type, res.cl_checksum});
}

void LiveDB::save_resource(const FullCloudResource& full_cl_res) {
  exec_transaction([&] {
    upsert_resource_row(full_cl_res._asCloudResource());
    execute("DELETE FROM cl_parents WHERE cl_id = ?", {full_cl_res.cl_id});
    for (const auto& parent_id : full_cl_res.cl_parent_ids) {
      execute("INSERT OR IGNORE INTO cl_parents (cl_id, parent_id) VALUES (?, ?)", {full_cl_res.cl_id, parent_id});
    }
  });
}

std::optional<std::int64_t> LiveDB::get_max_children_rowid(std::string_view parent_id) {
  return get_first("SELECT max(rowid) FROM cl_parents WHERE parent_id = ?", {parent_id})
      ->get<std::optional<std::int64_t>>(0);
}

std::vector<CloudResource> LiveDB::save_children(std::string_view parent_id,
                                                 const std::vector<CloudResource>& cl_res_list, double refresh_time,
                                                 std::int64_t last_rowid) {
  return exec_transaction([&] {
    // Linked by the change feed while the caller listed the folder.
    std::vector<CloudResource> others = resources_of(get_all(
        std::string(kLinkedResources) + " AND cl_parents.rowid > ? ORDER BY cl_parents.rowid", {parent_id, last_rowid}));
    execute("DELETE FROM cl_parents WHERE parent_id = ? AND rowid <= ?", {parent_id, last_rowid});
    for (const auto& res : cl_res_list) {
      upsert_resource_row(res);
      execute("INSERT OR IGNORE INTO cl_parents (cl_id, parent_id) VALUES (?, ?)", {res.cl_id, parent_id});
      std::erase_if(others, [&](const CloudResource& other) { return other.cl_id == res.cl_id; });
    }
    cl_refreshes.update_or_insert({{"refresh_time", refresh_time}}, {{"parent_id", parent_id}});
    return others;
  });
}

void LiveDB::delete_resource(std::string_view cl_id) {
  exec_transaction([&] {
    cl_resources.remove({{"cl_id", cl_id}});
    cl_refreshes.remove({{"parent_id", cl_id}});
  });
}

std::optional<double> LiveDB::get_refresh_time(std::string_view parent_id) {
  auto value = cl_refreshes.select_one("refresh_time", {{"parent_id", parent_id}});
  if (!value) return std::nullopt;
  return value->as<double>();
}

void LiveDB::delete_cl_refreshes_entry(std::string_view cl_id) { cl_refreshes.remove({{"parent_id", cl_id}}); }

std::optional<std::string> LiveDB::get_stale_refreshed_id(double refresh_time, std::string_view prefix) {
  auto row = get_first(
      "SELECT parent_id FROM cl_refreshes WHERE parent_id LIKE ? ESCAPE '\\' AND refresh_time < ? LIMIT 1",
      {like_prefix(prefix), refresh_time});
  if (!row) return std::nullopt;
  return row->get<std::string>(0);
}

std::optional<double> LiveDB::get_resync_time(std::string_view top_id) {
  auto value = get_cl_extras(top_id, std::string(kResyncPrefix) + std::string(top_id));
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

void LiveDB::set_resync_time(double refresh_time, std::string_view top_id) {
  set_cl_extras(top_id, std::string(kResyncPrefix) + std::string(top_id), refresh_time);
}

void LiveDB::clear_resync_time(std::string_view top_id) {
  delete_cl_extras(top_id, std::string(kResyncPrefix) + std::string(top_id));
}

std::optional<CloudResource> LiveDB::get_resource(std::string_view cl_id) {
  auto row = cl_resources.select_first({}, {{"cl_id", cl_id}});
  if (!row) return std::nullopt;
  return db::read_record<CloudResource>(*row);
}

std::optional<CloudResource> LiveDB::get_resource(std::string_view cl_id, std::string_view parent_id) {
  auto row = get_first(std::string(kLinkedResources) + " AND cl_parents.cl_id = ?", {parent_id, cl_id});
  if (!row) return std::nullopt;
  return db::read_record<CloudResource>(*row);
}

std::optional<FullCloudResource> LiveDB::get_full_resource(std::string_view cl_id) {
  auto res = get_resource(cl_id);
  if (!res) return std::nullopt;
  FullCloudResource full;
  static_cast<ResourceProps&>(full) = *res;
  static_cast<CloudItem&>(full) = *res;
  for (const Row& row : get_all("SELECT parent_id FROM cl_parents WHERE cl_id = ? ORDER BY rowid", {cl_id})) {
    full.cl_parent_ids.push_back(row.get<std::string>(0));
  }
  return full;
}

bool LiveDB::has_resource(std::string_view cl_id) { return cl_resources.has_one({{"cl_id", cl_id}}); }

std::optional<std::vector<CloudResource>> LiveDB::get_children(std::string_view parent_id) {
  if (!cl_refreshes.has_one({{"parent_id", parent_id}})) return std::nullopt;
  return resources_of(get_all(std::string(kLinkedResources) + " ORDER BY cl_parents.rowid", {parent_id}));
}

std::optional<CloudResource> LiveDB::get_child_with_name(std::string_view parent_id, std::string_view cl_name) {
  auto row = get_first(std::string(kLinkedResources) + " AND cl_name = ? ORDER BY cl_parents.rowid LIMIT 1",
                       {parent_id, cl_name});
  if (!row) return std::nullopt;
  return db::read_record<CloudResource>(*row);
}

std::optional<std::string> LiveDB::get_change_token(std::string_view top_id) {
  auto value = cl_change_tokens.select_one("change_token", {{"top_id", top_id}});
  if (!value) return std::nullopt;
  return value->as<std::string>();
}

void LiveDB::set_change_token(std::string_view top_id, std::string_view change_token) {
  cl_change_tokens.update_or_insert({{"change_token", change_token}}, {{"top_id", top_id}});
}

std::optional<ordered_json> LiveDB::get_cl_extras(std::string_view cl_id, std::string_view key) {
  auto value = cl_extras.select_one("value", {{"cl_id", cl_id}, {"key", key}});
  if (!value) return std::nullopt;
  return value->as<ordered_json>();
}

void LiveDB::set_cl_extras(std::string_view cl_id, std::string_view key, const ordered_json& value) {
  cl_extras.update_or_insert({{"value", value}}, {{"cl_id", cl_id}, {"key", key}});
}

void LiveDB::delete_cl_extras(std::string_view cl_id, std::string_view key) {
  cl_extras.remove({{"cl_id", cl_id}, {"key", key}});
}

// ---- acts ----

std::int64_t LiveDB::add_act(const Act& act) {
  return exec_transaction([&] {
    const std::int64_t id = execute("INSERT INTO acts (act_type, generated_at, did_at) VALUES (?, ?, ?)",
                                    {static_cast<int>(act.act_type), act.generated_at, act.did_at})
                                .last_row_id;
    for (const auto& part : act.get_parts()) {
      execute("INSERT INTO act_parts (id, part_key, part_content) VALUES (?, ?, ?)",
              {id, static_cast<int>(part.part_key), part.part_content});
    }
    return id;
  });
}

std::shared_ptr<const Act> LiveDB::load_act(const Row& act_row) {
  const auto id = act_row.get<std::int64_t>("id");
  std::vector<ActPart> parts;
  for (const Row& row : get_all("SELECT part_key, part_content FROM act_parts WHERE id = ? ORDER BY part_key", {id})) {
    parts.push_back({static_cast<PartKey>(row.get<int>(0)), row.get<std::optional<std::string>>(1)});
  }
  return build_from_parts(id, static_cast<ActType>(act_row.get<int>("act_type")),
                          act_row.get<std::optional<double>>("did_at"), act_row.get<double>("generated_at"),
                          std::move(parts));
}

std::vector<std::shared_ptr<const Act>> LiveDB::get_acts(int limit, std::optional<std::int64_t> last_id,
                                                         const std::vector<ActType>& filter_types) {
  std::vector<std::shared_ptr<const Act>> out;
  if (filter_types.empty() || limit <= 0) return out;
  std::string sql = "SELECT * FROM acts WHERE act_type IN (";
  db::Params params;
  for (std::size_t i = 0; i < filter_types.size(); ++i) {
    sql += i ? ", ?" : "?";
    params.push_back(static_cast<int>(filter_types[i]));
  }
  sql += ")";
  if (last_id) {
    sql += " AND id < ?";
    params.push_back(*last_id);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  params.push_back(limit);
  for (const Row& row : get_all(sql, params)) out.push_back(load_act(row));
  return out;
}

std::shared_ptr<const Act> LiveDB::get_act(std::int64_t act_id) {
  auto row = acts.select_first({}, {{"id", act_id}});
  if (!row) return nullptr;
  return load_act(*row);
}

bool LiveDB::has_act(std::string_view cl_id) {
  return act_parts.has_one({{"part_key", static_cast<int>(PartKey::CLOUD_ID)}, {"part_content", cl_id}});
}

// ---- installer ----

LiveDBInstaller::LiveDBInstaller(std::filesystem::path path, db::OpenOptions options)
    : LiveDB(std::move(path), options, "LiveDBInstaller") {}

db::Schema LiveDBInstaller::get_schema(int version) const {
  if (version < 1 || version > kVersion) {
    throw db::DBError(fmt::format("{}: no schema of version {} is declared", class_name(), version));
  }
  std::vector<db::TableDecl> decls{cl_resources.decl(), cl_parents.decl(), cl_refreshes.decl(),
                                   cl_change_tokens.decl()};
  if (version >= 2) decls.push_back(cl_extras.decl());
  if (version >= 3) {
    decls.push_back(acts.decl());
    decls.push_back(act_parts.decl());
  }
  return db::Schema(std::move(decls));
}

LiveDBInstaller::UpgradeSteps LiveDBInstaller::upgrade_steps() {
  return {
      {1,
       [this] {
         cl_extras.create();
         return 2;
       }},
      {2,
       [this] {
         acts.create();
         act_parts.create();
         return 3;
       }},
      {3,
       [this] {
         // Dropbox paths are compared in lower case from now on.
         const std::string key(utils::to_text(CloudExtra::DX_CL_PATH_KEY));
         for (const Row& row : cl_extras.select_all({"cl_id", "value"}, {{"key", key}})) {
           const auto value = row.get<ordered_json>(1);
           if (!value.is_string()) continue;
           cl_extras.update({{"value", ordered_json(utils::utf8_lower(value.get<std::string>()))}},
                            {{"cl_id", row.get<std::string>(0)}, {"key", key}});
         }
         return 4;
       }},
  };
}

}  // namespace ruvela::sync
