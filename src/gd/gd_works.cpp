#include "gd/gd_works.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "async/bridge.h"
#include "async/task.h"
#include "fs/async_fs.h"
#include "fs/file_ops.h"
#include "fs/naming.h"
#include "gd/gd_cloud_service.h"
#include "gd/gd_errors.h"
#include "gd/gd_links.h"
#include "sync/keys.h"
#include "sync/prompts.h"
#include "sync/reconcile.h"
#include "sync/supervisor.h"
#include "sync/transfers.h"
#include "sync/work_access.h"
#include "utils/log.h"
#include "utils/media_types.h"

namespace ruvela::gd {

namespace {

// The time of a document's head revision; absent when Drive has none to
// give (a kind without revisions, no right to read them, an error: logged).
async::Awaitable<std::optional<double>> head_revision_time(work::Work& w, std::string cl_id) {
  auto* cloud = dynamic_cast<GDCloudService*>(&sync::cloud_service_of(w));
  if (!cloud || !cloud->client()) co_return std::nullopt;
  std::optional<cloud::Resource> revision;
  std::exception_ptr error;
  try {
    auto getting = cloud->client()->get_revision(cl_id, "head");
    revision = co_await std::move(getting);
  } catch (const GDRevisionsNotSupported&) {
  } catch (const cloud::InsufficientPermissions&) {
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) WLOG_WARNING(w, "While retrieving cloud head revision: {}", sync::describe_error(error));
  if (!revision) co_return std::nullopt;
  const auto time = revision->value("modifiedTime");
  if (!time.is_number()) co_return std::nullopt;
  co_return time.get<double>();
}

std::string_view marker_key() { return utils::to_text(sync::CloudExtra::LAST_SYNCED_REV_MTIME); }

// The revision marker: the head revision's time at the last sync of a
// Google-format document. Unchanged when Drive gives no head revision.
async::Awaitable<void> refresh_revision_marker(work::Work& w, std::string cl_id) {
  auto getting = head_revision_time(w, cl_id);
  const auto time = co_await std::move(getting);
  if (time) sync::live_db_of(w).set_cl_extras(cl_id, marker_key(), *time);
}

std::optional<double> revision_marker(work::Work& w, const std::string& cl_id) {
  const auto stored = sync::live_db_of(w).get_cl_extras(cl_id, marker_key());
  if (!stored || !stored->is_number()) return std::nullopt;
  return stored->get<double>();
}

}  // namespace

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
    if (node && node->cl_type == sync::CloudType::GOOGLE) {
      auto marking = refresh_revision_marker(*this, node->cl_id);
      co_await std::move(marking);
    }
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

// ---- ModifyLocalGDReg ----

async::Awaitable<void> ModifyLocalGDReg::_do() {
  auto& db = sync::sync_db_of(*this);
  auto& cloud = sync::cloud_service_of(*this);
  const sync::NodeID id = synced_id();
  const auto item = db.get_synced_item(id);
  if (item && cloud.is_excluded(item->fs_name)) {
    if (!is_link_name(item->fs_name)) throw work::Drop("File is not a Google-format file");
    const auto path = sync::supervisor_of_work(*this).get_live_path(id);
    if (!path) throw work::Drop("Path is gone");
    const auto res = sync::live_db_of(*this).get_resource(item->cl_id);
    if (!res) throw work::Drop("No cloud resource in live DB");
    auto aligning = sync::align_mtime(*this, *path, res->cl_mtime);
    co_await std::move(aligning);
    auto reading = fs::async_get_file_info(*path);
    const auto now = co_await std::move(reading);
    if (!now) throw work::Drop("File is gone");
    db.update_synced_item(id, {}, {{"fs_mtime", now->mtime}, {"fs_size", now->size}, {"fs_ino", now->node_id}},
                          {{"cl_mtime", res->cl_mtime}, {"cl_size", res->cl_size}, {"cl_checksum", res->cl_checksum}});
    // The link file stands for the document as it is now: a later local
    // deletion or edit is judged against this revision, not an older one.
    if (item->cl_type == sync::CloudType::GOOGLE) {
      auto marking = refresh_revision_marker(*this, item->cl_id);
      co_await std::move(marking);
    }
    throw work::Complete("Google File metadata updated");
  }
  std::exception_ptr refused;
  try {
    auto modifying = ModifyLocalReg::_do();
    co_await std::move(modifying);
  } catch (const cloud::InsufficientPermissions&) {
    refused = std::current_exception();
  }
  if (refused) {
    WLOG_INFO(*this, "Drive refused the content of {:?}: {}", item ? item->cl_name : "", sync::describe_error(refused));
    if (!item || !item->parent_id) std::rethrow_exception(refused);
    handle_cannot_download(*item->parent_id, item->fs_name);
  }
  if (item && item->cl_type == sync::CloudType::GOOGLE) {
    auto marking = refresh_revision_marker(*this, item->cl_id);
    co_await std::move(marking);
  }
}

// ---- ModifyCloudGDReg ----

async::Awaitable<bool> ModifyCloudGDReg::_is_unchanged(sync::SyncedItem item, std::string path, fs::FileInfo info,
                                                       sync::FullCloudResource fresh) {
  if (item.cl_type != sync::CloudType::GOOGLE) {
    auto generic = ModifyCloudReg::_is_unchanged(std::move(item), std::move(path), info, std::move(fresh));
    co_return co_await std::move(generic);
  }
  // A link file only names its document: whatever happened to it on the
  // disk, nothing of it is uploaded over the document.
  if (is_link_name(item.fs_name)) co_return true;
  // Times within a second of the document's say "the same version" only
  // for a file of the size recorded at the last sync: content of another
  // size is an edit however close its time (an edit made within a second
  // of a cloud change would otherwise never go up).
  if (info.size != item.fs_size) co_return false;
  if (!sync::are_mtimes_different(fresh.cl_mtime, info.mtime)) co_return true;
  auto getting = head_revision_time(*this, item.cl_id);
  const auto head = co_await std::move(getting);
  co_return head && !sync::are_mtimes_different(*head, info.mtime);
}

async::Awaitable<bool> ModifyCloudGDReg::_conflict_resolution(sync::SyncedItem item, fs::FileInfo info,
                                                              sync::FullCloudResource fresh) {
  if (item.cl_type != sync::CloudType::GOOGLE) {
    auto generic = ModifyCloudReg::_conflict_resolution(std::move(item), info, std::move(fresh));
    co_return co_await std::move(generic);
  }
  auto getting = head_revision_time(*this, item.cl_id);
  const auto head = co_await std::move(getting);
  if (!head) co_return true;
  const auto marker = revision_marker(*this, item.cl_id);
  const double local = info.mtime;
  std::optional<std::string> cause;
  if (marker && *marker < *head) {
    cause = *head > local ? "cloud" : "local";
  } else if (local < *head) {
    cause = "cloud";
  }
  if (!cause) co_return true;
  WLOG_INFO(*this, "There is a later {} edit of {} that is causing a conflict. {:?}", *cause, item.cl_name,
            item.fs_name);
  auto resolving = resolve_conflict(sync::ConflictCase::LOCAL_EDIT_CLOUD_EDIT, item, cause);
  const auto outcome = co_await std::move(resolving);
  if (outcome.keep_local) co_return true;
  sync::post_op(*this, item.node_id, sync::CloudModify{true});
  auto yielding = sync::yield_once();
  co_await std::move(yielding);
  co_return false;
}

async::Awaitable<void> ModifyCloudGDReg::_after_upload(sync::SyncedItem item) {
  if (item.cl_type != sync::CloudType::GOOGLE) co_return;
  auto marking = refresh_revision_marker(*this, item.cl_id);
  co_await std::move(marking);
}

// ---- RemoveCloudGDItem ----

async::Awaitable<bool> RemoveCloudGDItem::_is_edited_in_cloud(sync::SyncedItem item, sync::FullCloudResource fresh) {
  if (item.cl_type != sync::CloudType::GOOGLE) {
    auto generic = RemoveCloudItem::_is_edited_in_cloud(std::move(item), std::move(fresh));
    co_return co_await std::move(generic);
  }
  auto getting = head_revision_time(*this, item.cl_id);
  const auto head = co_await std::move(getting);
  if (!head) co_return false;
  const auto marker = revision_marker(*this, item.cl_id);
  sync::live_db_of(*this).set_cl_extras(item.cl_id, marker_key(), *head);
  // Drive gives times to the millisecond; a file's time may carry less.
  const double synced = marker.value_or(item.fs_mtime);
  if (*head - synced < 0.001) co_return false;
  WLOG_INFO(*this,
            "There is a file conflict for {} in which a local deletion happened at the same time as a cloud edit. {:?}",
            item.cl_name, item.fs_name);
  co_return true;
}

// ---- MountTopGDItem ----

async::Awaitable<void> MountTopGDItem::_do() {
  auto& cloud = sync::cloud_service_of(*this);
  const sync::NodeID id = synced_id();
  if (id == sync::SpecialNodeID::TEAM) {
    for (const sync::NodeID drive : sync::sync_db_of(*this).get_synced_child_node_ids(id)) {
      cloud.polling_add_for_root(drive);
    }
  } else {
    cloud.polling_add_for_root(id);
  }
  auto mounting = MountTopItem::_do();
  co_await std::move(mounting);
}

// ---- ChangeSyncedGDDir ----

void ChangeSyncedGDDir::_refresh_cloud_item(const sync::SyncedItem& synced_item) {
  ChangeSyncedDir::_refresh_cloud_item(synced_item);
  if (synced_item.cl_type != sync::CloudType::GOOGLE || synced_item.is_top()) return;
  const auto lower_extension = [](const std::string& name) {
    std::string ext = std::filesystem::path(name).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
  };
  const std::string expected = sync::cloud_service_of(*this).get_local_name(synced_item._asCloudItem());
  if (lower_extension(expected) == lower_extension(synced_item.fs_name)) return;
  if (auto* changer = supervisor().get_changer_work(synced_item.node_id)) changer->new_op(sync::ChoiceResync{});
}

// ---- AddCloudGDItem ----

async::Awaitable<void> AddCloudGDItem::_handle_excluded(sync::CloudNode parent, std::string path, std::string name,
                                                        fs::FileInfo info) {
  if (!is_link_name(name)) throw work::Drop("Excluded file is not a Google-format file");
  auto& db = sync::sync_db_of(*this);
  auto& cloud = sync::cloud_service_of(*this);
  // A link file is a few hundred bytes; anything much larger is not one.
  auto reading = async::exec([path]() -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content(64 * 1024 + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
    if (content.size() > 64 * 1024) return std::nullopt;
    return content;
  });
  const auto content = co_await reading.wait();
  const auto link = content ? read_link(*content) : std::nullopt;
  if (!link) throw work::Drop("GD-link file is invalid");
  if (db.get_fs_node_child_id(parent.node_id, name)) throw work::Drop("File is already synced");

  const std::string title = std::filesystem::path(name).stem().string();
  std::optional<sync::FullCloudResource> copy;
  std::optional<std::string> refusal;
  try {
    auto copying = cloud.copy_file(link->file_id, info.mtime, parent.cl_id, title);
    copy = co_await std::move(copying);
  } catch (const cloud::NotFound&) {
    refusal = "The original file has been permanently deleted or unshared from you.";
  } catch (const cloud::InsufficientPermissions&) {
    refusal = "You have insufficient permissions to copy the file. You may ask the owner for permissions, then retry.";
  } catch (const cloud::InternalServerError&) {
    refusal = "A server-side error has been encountered. You may either retry the operation or delete the local file.";
  }
  if (refusal) {
    WLOG_WARNING(*this, "Failed adding Google File {:?}: {}", name, *refusal);
    auto& node = sync::prompt_node(*this, parent.node_id, node_work());
    auto prompt = node.add_prompt(
        sync::Prompt::create(sync::FailedAddingGoogleFilePrompt, {{"name", name}, {"reason", *refusal}}, parent.node_id));
    const auto chosen = co_await prompt->wait();
    if (chosen.id == "CANCEL") {
      // The user gives the link file up: it goes to the desktop trash (it
      // is deleted only where there is no trash to take it).
      bool trashed = false;
      try {
        auto trashing = fs::async_move_to_trash(path);
        co_await std::move(trashing);
        trashed = true;
      } catch (const async::Cancelled&) {
        throw;
      } catch (...) {
      }
      if (!trashed) {
        auto removing = async::exec([path] {
          std::error_code ignored;
          std::filesystem::remove(path, ignored);
        });
        co_await removing.wait();
      }
      throw work::Drop("Failed adding Google File: operation has been cancelled by user.");
    }
    if (chosen.id == "RETRY") throw work::Retry("Failed adding Google File: syncing has been retried by user.");
    throw work::Drop("Unhandled option");
  }
  const int flags = (parent.sync_flags & sync::SyncFlag::PEG) ? sync::SyncFlag::SYNCED
                                                               : (parent.sync_flags & ~sync::SyncFlag::EXT);
  // Recorded before the copy is applied, so that applying it finds a synced
  // item, not a new document to download.
  const sync::NodeID node_id =
      db.add_synced_item(parent.node_id, sync::FSItem::build(name, info), copy->_asCloudItem(), std::nullopt,
                         {.sync_flags = flags})
          .node_id;
  cloud.process_resource(*copy);

  // The link file now names the copy, with the copy's time.
  std::string url;
  if (auto it = copy->props.find("webViewLink"); it != copy->props.end() && it->is_string()) url = it->get<std::string>();
  if (url.empty()) url = "https://drive.google.com/open?id=" + copy->cl_id;
  const std::string rewritten = link_content({copy->cl_id, url, group().get_var(sync::ACCOUNT).email});
  auto writing = async::exec([path, rewritten, mtime = copy->cl_mtime] {
    sync::write_sub_file(path, rewritten);
    fs::set_mtime(path, mtime);
    return fs::get_file_info(path);
  });
  const auto now = co_await writing.wait();
  if (now) {
    db.update_synced_item(node_id, {}, {{"fs_mtime", now->mtime}, {"fs_size", now->size}, {"fs_ino", now->node_id}});
  }
  auto marking = refresh_revision_marker(*this, copy->cl_id);
  co_await std::move(marking);
}

}  // namespace ruvela::gd
