#pragma once
// The Drive kinds of the syncer's file works: Google-format documents have no
// content of their own, so they are exported (or written as link files)
// instead of downloaded, and a download Drive refuses for good (no right to
// it, a file flagged as abusive, an export over Drive's size limit) unsyncs
// the item with a notice instead of retrying. Loop thread only.

#include "sync/changers.h"
#include "sync/file_works.h"
#include "sync/progress.h"

namespace ruvela::gd {

// Exports a Google-format document into the temporary download file, in the
// format its expected local name asks for (".docx" → Word, a link extension
// → a link file).
class DownloadGDSpecial : public sync::DownloadSpecial, public sync::TransferringWork {
 public:
  explicit DownloadGDSpecial(sync::DownloadBlobParams p)
      : DownloadSpecial(std::move(p)), TransferringWork(static_cast<work::Work&>(*this)) {}

 protected:
  async::Awaitable<void> _do() override;
  void reset_transfer_progress() override { _reset_progress(); }
};

class AddLocalGDItem : public sync::AddLocalItem {
 public:
  using AddLocalItem::AddLocalItem;

 protected:
  async::Awaitable<void> _do() override;
};

// A new local item. A link file made on the disk (copied from elsewhere)
// names a document: a copy of that document is made in this folder and the
// link file is rewritten to name the copy. A link file that cannot be read
// as one drops the work ("GD-link file is invalid").
class AddCloudGDItem : public sync::AddCloudItem {
 public:
  using AddCloudItem::AddCloudItem;

 protected:
  async::Awaitable<void> _handle_excluded(sync::CloudNode parent, std::string path, std::string name,
                                          fs::FileInfo info) override;
};

// A folder's cloud refresh: besides the generic step, a synced Google-format
// document whose local extension is no longer the one its name should have
// (the export option changed) is downloaded again in the new form.
class ChangeSyncedGDDir : public sync::ChangeSyncedDir {
 public:
  using ChangeSyncedDir::ChangeSyncedDir;

 protected:
  void _refresh_cloud_item(const sync::SyncedItem& synced_item) override;
};

// A cloud change of a synced file. A link file is not downloaded again (it
// names the document, which is still the same): it takes the document's
// time. The revision marker follows every synced change of a document.
class ModifyLocalGDReg : public sync::ModifyLocalReg {
 public:
  using ModifyLocalReg::ModifyLocalReg;

 protected:
  async::Awaitable<void> _do() override;
};

// A local edit of a Google-format document. The document has no checksum:
// its times and its head revision decide. The local file is unchanged when
// its time is within a second of the document's or of the head revision's;
// a conflict is a head revision later than the revision marker (the head
// revision's time at the last sync) or than the local edit. A link file's
// content never goes up (it only names the document). Other files follow
// the generic rules.
class ModifyCloudGDReg : public sync::ModifyCloudReg {
 public:
  using ModifyCloudReg::ModifyCloudReg;

 protected:
  async::Awaitable<bool> _is_unchanged(sync::SyncedItem item, std::string path, fs::FileInfo info,
                                       sync::FullCloudResource fresh) override;
  async::Awaitable<bool> _conflict_resolution(sync::SyncedItem item, fs::FileInfo info,
                                              sync::FullCloudResource fresh) override;
  async::Awaitable<void> _after_upload(sync::SyncedItem item) override;
};

// A local deletion of a synced file. A Google-format document counts as
// edited in the cloud (the deletion is then a conflict) when its head
// revision is later than the revision marker, or without one than the
// synced local time; a change of its time or name alone is no edit. The
// head revision's time becomes the marker. Other files follow the generic
// rules.
class RemoveCloudGDItem : public sync::RemoveCloudItem {
 public:
  using RemoveCloudItem::RemoveCloudItem;

 protected:
  async::Awaitable<bool> _is_edited_in_cloud(sync::SyncedItem item, sync::FullCloudResource fresh) override;
};

// A base folder appeared or came back: before the generic mount, the change
// feed that carries it is followed (the main drive's, or for the node of
// shared drives and anything inside one, each synced drive's own).
class MountTopGDItem : public sync::MountTopItem {
 public:
  using MountTopItem::MountTopItem;

 protected:
  async::Awaitable<void> _do() override;
};

}  // namespace ruvela::gd
