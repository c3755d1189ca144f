#include "gd/gd_works.h"

#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "async/bridge.h"
#include "async/task.h"
#include "fs/async_fs.h"
#include "fs/naming.h"
#include "gd/gd_cloud_service.h"
#include "gd/gd_errors.h"
#include "sync/supervisor.h"
#include "sync/transfers.h"
#include "sync/work_access.h"
#include "utils/log.h"
#include "utils/media_types.h"

namespace ruvela::gd {

async::Awaitable<void> DownloadGDSpecial::_do() {
  _reset_progress();
  const sync::NodeID parent_id = *params_.parent_id;
  auto& sup = sync::supervisor_of_work(*this);
  const auto parent_path = sup.get_live_path(parent_id);
  if (!parent_path) throw work::Drop("Parent is missing");
  auto* cloud = dynamic_cast<GDCloudService*>(&sync::cloud_service_of(*this));
  if (!cloud) throw work::Drop("Not a Drive account");
  const sync::CloudItem item = *params_.cl_item;

  // The format follows the name the document is to have on the disk.
  auto sanitizing = fs::async_sanitize_name(cloud->get_local_name(item), *parent_path);
  const std::string local_name = co_await std::move(sanitizing);
  const auto export_type = utils::get_mime_type(local_name);
  if (!export_type) throw work::Drop(fmt::format("No format to export {:?} as", local_name));

  _begin_download(local_name, std::nullopt);
  auto exporting = cloud->export_file(item.cl_id, *export_type);
  auto stream = co_await std::move(exporting);
  _begin_download(local_name, stream.length);
  auto data = std::make_shared<std::string>();
  for (;;) {
    if (is_interrupted()) {
      stream.close();
      throw work::Drop("Interrupted");
    }
    auto reading = stream.read();
    const std::string chunk = co_await std::move(reading);
    if (chunk.empty()) break;
    data->append(chunk);
    _download_bytes(static_cast<std::int64_t>(chunk.size()));
  }
  stream.close();

  const std::string sub_path = *params_.sub_fs_path;
  try {
    auto writing = async::exec([sub_path, data] { sync::write_sub_file(sub_path, *data); });
    co_await writing.wait();
  } catch (const std::system_error&) {
    // The download routine answers a refused write (the permission notice).
    _reset_progress();
    throw;
  }
}

async::Awaitable<void> AddLocalGDItem::_do() {
  std::exception_ptr refused;
  try {
    auto adding = AddLocalItem::_do();
    co_await std::move(adding);
  } catch (const cloud::InsufficientPermissions&) {
    refused = std::current_exception();
  }
  if (!refused) {
    // A shared drive synced just now: its files change in its own change
    // log, which is followed from now on (the main drive's log does not
    // carry them).
    const auto node = sync::sync_db_of(*this).get_cl_node(*params_.cl_node_id);
    if (node && node->parent_id == sync::SpecialNodeID::TEAM) sync::cloud_service_of(*this).polling_add(node->cl_id);
    co_return;
  }
  // Drive refuses this content for good (no right to it, a flagged file, an
  // export over its size limit): the item stays in the cloud only, and the
  // user is told why.
  auto& db = sync::sync_db_of(*this);
  const sync::NodeID node_id = *params_.cl_node_id;
  const auto choice = db.get_new_cl_node_choice(node_id);
  if (!choice || !choice->parent_id) std::rethrow_exception(refused);
  db.commit_choice(node_id, sync::SyncFlag::UNSYNCED);
  std::optional<std::string> reason;
  try {
    std::rethrow_exception(refused);
  } catch (const GDDownloadAbusiveFile&) {
    reason = "File is marked as malware or spam and can only be downloaded by the owner";
  } catch (const GDExportSizeLimitExceeded&) {
    reason = "The document is too large to be exported";
  } catch (...) {
  }
  WLOG_INFO(*this, "Drive refused the content of {:?}: {}", choice->cl_name, sync::describe_error(refused));
  handle_cannot_download(*choice->parent_id, sync::cloud_service_of(*this).get_local_name(choice->_asCloudItem()), reason);
}

}  // namespace ruvela::gd
