#pragma once
// GDCloudService: the Drive account's cloud service. Drive items may have
// several parents; "Shared with me" and "Shared drives" are pseudo-folders;
// every shared drive has its own change feed besides the main one;
// Google-format documents have no content of their own and are exported or
// stood for by link files; items the user may not trash are only unlinked
// from the folder they leave. Loop thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gd/gd_client.h"
#include "sync/cloud_service.h"
#include "sync/db/sync_prefs.h"

namespace ruvela::gd {

using sync::ChangeSet;
using sync::CloudItem;
using sync::CloudType;
using sync::FullCloudResource;
using sync::UploadSession;

// A Drive file as the engine's cloud resource (the whole JSON map as props).
FullCloudResource to_cl_file(const Resource& file);
// The media type a Google-format document is exported as under `option`
// (the link type where no office format applies).
std::string export_mime_type(const std::string& google_mime_type, sync::ExportOption option);
// Registers the link types and the OpenDocument spreadsheet type Drive
// exports ("application/x-vnd.oasis.opendocument.spreadsheet" as ".ods").
void register_gd_media_types();

// What happened to the account's starred items, published on the service's
// starred hub for the Starred view: a starred node seen again (with its
// resource), newly starred, no longer starred (with the cause), or a starred
// listing finished.
enum class StarredUpdateKind { StarredNodeUpdate, StarredNodeAdd, StarredNodeRemove, StarredItemsRefresh };
struct StarredUpdate {
  StarredUpdateKind kind = StarredUpdateKind::StarredNodeUpdate;
  std::optional<sync::CloudNodeChoice> cl_node_choice;
  std::optional<sync::CloudResource> cl_res;  // StarredNodeUpdate, StarredNodeAdd
  std::optional<std::string> cause;           // StarredNodeRemove
};
using StarredUpdates = std::vector<StarredUpdate>;
inline constexpr const char* kCauseUnstarred = "Item is removed from Starred";
inline constexpr const char* kCauseStarredRemoved = "Item is removed";

class GDCloudService : public sync::CloudService {
 public:
  static constexpr double kUploadSessionLifetime = 86400;
  static constexpr std::size_t kChunkSize = 524288;

  explicit GDCloudService(sync::NoParams p = {});
  ~GDCloudService() override;
  std::string_view kind_name() const override { return "GDCloudService"; }

  // The Drive client; absent until the service ran. Tests may give one.
  GDClient* client() const { return client_.get(); }
  void set_client(std::unique_ptr<GDClient> client) { client_ = std::move(client); }

  async::Awaitable<FullCloudResource> get_main_folder() override;
  async::Awaitable<std::optional<FullCloudResource>> get_file(std::string cl_id) override;
  async::Awaitable<FullCloudResource> add_dir(std::string parent_id, std::string name, fs::FileInfo info,
                                              nlohmann::ordered_json properties) override;
  async::Awaitable<UploadSession> create_add_upload_session(std::string parent_id, std::string name,
                                                            fs::FileInfo info) override;
  async::Awaitable<std::optional<UploadSession>> create_modify_upload_session(
      std::string cl_id, fs::FileInfo info, std::optional<std::string> mime_type) override;
  async::Awaitable<FullCloudResource> upload_reg(UploadSession session, std::shared_ptr<cloud::ChunkedReader> reader,
                                                 bool is_new = true) override;
  async::Awaitable<FullCloudResource> move_file(std::string cl_id, std::optional<cloud::ParentMove> move,
                                                std::optional<std::string> name) override;
  std::optional<cloud::ParentMove> parent_move(const std::optional<std::string>& old_parent_id,
                                               const std::string& new_parent_id) override;
  async::Awaitable<FullCloudResource> copy_file(std::string cl_id, double mtime, std::optional<std::string> parent_id,
                                                std::optional<std::string> name) override;
  async::Awaitable<void> remove_test_file(std::string cl_id) override;
  async::Awaitable<void> trash_file(std::string cl_id, std::optional<std::string> parent_id) override;
  async::Awaitable<Download> download(std::string cl_id, std::int64_t start_byte = 0) override;
  async::Awaitable<std::vector<FullCloudResource>> list_actual_children(std::string parent_id) override;
  async::Awaitable<std::vector<FullCloudResource>> list_shared_with_me_items() override;
  async::Awaitable<std::vector<FullCloudResource>> list_team_roots() override;
  async::Awaitable<std::vector<FullCloudResource>> list_actual_matching_children(std::string parent_id,
                                                                                 std::string name,
                                                                                 CloudType cl_type) override;
  async::Awaitable<std::vector<FullCloudResource>> list_matching_shared_with_me_items(std::string name,
                                                                                      CloudType cl_type) override;
  async::Awaitable<std::vector<FullCloudResource>> list_matching_team_roots(std::string name) override;
  async::Awaitable<std::string> get_latest_change_token(std::string top_id) override;
  async::Awaitable<ChangeSet> get_changes(std::string top_id, std::string token) override;
  async::Awaitable<sync::StorageInfo> get_backup_storage_info() override;
  async::Awaitable<void> delete_upload_session(std::string upload_uri) override;
  std::string get_local_name(const CloudItem& item) const override;
  std::string get_cloud_name(const std::string& local_name, const std::optional<CloudItem>& item) const override;
  bool is_excluded(const std::string& local_name) const override;
  // Drive's checksums are md5.
  const sync::HashAlgos& hash_algos() const override;
  bool has_backup_app_scope() const override { return appdata_accessible_; }
  // The backup root lives in the application-data space.
  bool backup_root_in_main_drive() const override { return false; }
  async::Awaitable<void> find_backup_root() override;

  // Drive-only operations.
  // Lists the starred items (one listing at a time; a second call while one
  // runs does nothing), makes sure each has its cloud node and publishes
  // what changed in the starred set, then StarredItemsRefresh.
  void refresh_starred_items();
  work::Hub::Subscription subscribe_to_starred_items_updates() { return starred_.subscribe<StarredUpdates>(); }
  // Processes the folders above `res` that have no cloud node yet, outermost
  // first, so that `res` itself gets one when processed.
  async::Awaitable<void> retrieve_ancestor_folders(FullCloudResource res);
  // A Google-format document's content in `export_type` (a link file for a
  // link type): its length when known, and the pieces.
  async::Awaitable<Download> export_file(std::string cl_id, std::string export_type);
  Download export_gd_link(const FullCloudResource& res);

 protected:
  async::Awaitable<void> _do() override;
  std::function<void()> _before_processing(const std::vector<sync::Change>& changes) override;
  // Drops a file's state from the change log that is older than the one
  // stored (Drive numbers each change of a file: `version`).
  void _preprocess_changes(std::vector<sync::Change>& changes) override;

 private:
  bool is_main(const std::string& top_id);
  sync::ExportOption export_option() const;
  async::Awaitable<std::optional<FullCloudResource>> drive_root(std::string drive_id, std::optional<std::string> name);
  static Download stream_of(gd::Download d, std::int64_t start_byte = 0);
  // The root folders of shared drives, each named after its drive.
  async::Awaitable<std::vector<FullCloudResource>> roots_of(std::vector<Resource> drives);

  async::Awaitable<void> do_refresh_starred_items();
  // Makes the application-data folder `res` the backup root.
  void adopt_backup_root(FullCloudResource res);
  // Step of the main feed while no backup root is known: true when `res`
  // was the backup root or the space's root, and is not to be reported.
  bool found_backup_root_in_feed(const FullCloudResource& res);

  std::unique_ptr<GDClient> client_;
  work::Hub starred_;
  std::optional<async::Task<void>> starred_refresh_;
  bool skip_starred_hook_ = false;
  bool appdata_accessible_ = false;
  // Id of the application-data space's root folder ("appDataFolder"), once read.
  std::string appdata_root_id_;
};

}  // namespace ruvela::gd
