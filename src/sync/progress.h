#pragma once
// Progress of what the engine is doing right now: transfers, folder scans and
// removals, as `Progress` records that works keep and announce on their
// syncer's hub (`ProgressUpdate`); the progress feed (progress_feed.h)
// collects them for the control socket.
//
// Three mix-ins of works:
//   TransferringWork  one record per work ("p<number>"), held by the work;
//                     its announcements are batched (one per chunk).
//   ScanningWork      one record "p1" for the whole process, shared by every
//                     scan of every syncer: it shows the most recent scan
//                     still running.
//   RemovingWork      the same for removals and unsyncs ("p2").
// A mix-in is bound to its work at construction:
//   class DownloadBlob : public FileWorkOf<DownloadBlob, P>, public TransferringWork {
//     DownloadBlob(P p) : FileWorkOf(p), TransferringWork(static_cast<work::Work&>(*this)) {}
//   };
// and its operations are called from the work's body, on the loop thread.
// Whatever the work registered is withdrawn (and announced) when the work
// ends, however it ends, so no record outlives its work.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "utils/string_enum.h"
#include "work/work.h"

namespace ruvela::sync {

enum class ProgressType { UPLOAD, DOWNLOAD, SCAN, REMOVE, UNSYNC };
RUVELA_ENUM_TEXTS(ProgressType, {ProgressType::UPLOAD, "UPLOAD"}, {ProgressType::DOWNLOAD, "DOWNLOAD"},
                  {ProgressType::SCAN, "SCAN"}, {ProgressType::REMOVE, "REMOVE"}, {ProgressType::UNSYNC, "UNSYNC"})

enum class ProgressNodeType { REGULAR, FOLDER, ROOT };
RUVELA_ENUM_TEXTS(ProgressNodeType, {ProgressNodeType::REGULAR, "REGULAR"}, {ProgressNodeType::FOLDER, "FOLDER"},
                  {ProgressNodeType::ROOT, "ROOT"})

struct Progress {
  std::string id;
  ProgressType type = ProgressType::UPLOAD;
  std::string account_id;
  ProgressNodeType node_type = ProgressNodeType::REGULAR;
  // A name for transfers, a path for scans and removals.
  std::string filename;
  // Absent while unknown.
  std::optional<std::int64_t> size = 0;
  std::int64_t transferred_bytes = 0;
  std::optional<std::string> icon_url;
  bool operator==(const Progress&) const = default;
};
BOOST_DESCRIBE_STRUCT(Progress, (), (id, type, account_id, node_type, filename, size, transferred_bytes, icon_url))

struct ProgressFeedUpdate {
  std::vector<Progress> add;
  std::vector<Progress> update;
  std::vector<std::string> remove;
};
BOOST_DESCRIBE_STRUCT(ProgressFeedUpdate, (), (add, update, remove))

// Published on the work's syncer hub on every change of a record. The
// record itself is read from the work when the update is handled
// (progress_of): absent means it is gone.
struct ProgressUpdate {
  std::string progress_id;
  std::shared_ptr<work::Work> work;
  bool batch = false;
};

inline constexpr const char* kScanProgressId = "p1";
inline constexpr const char* kRemovalProgressId = "p2";

// The current record of `progress_id` as announced by `work`: the shared
// scan or removal record, or the transfer record the work holds. Absent
// when there is none.
std::optional<Progress> progress_of(const std::string& progress_id, const work::Work& work);

// The shared records (absent while no scan, or no removal, runs).
std::optional<Progress> scan_progress();
std::optional<Progress> removal_progress();

class TransferringWork {
 public:
  explicit TransferringWork(work::Work& self);
  virtual ~TransferringWork();
  TransferringWork(const TransferringWork&) = delete;
  TransferringWork& operator=(const TransferringWork&) = delete;

  // "p<number>": one number per work, kept across resets.
  const std::string& progress_id() const { return progress_id_; }
  const std::optional<Progress>& get_progress() const { return progress_; }
  // Reveals the item on the desktop; a daemon without one only logs it.
  virtual void select_item();

 protected:
  // Creates the record (0 bytes transferred; `size` absent while unknown)
  // and announces it.
  void _begin_download(std::string filename, std::optional<std::int64_t> size);
  void _begin_upload(std::string filename, std::optional<std::int64_t> size);
  // Adds `n` transferred bytes and announces (ignored without a record).
  void _download_bytes(std::int64_t n) { add_bytes(n); }
  void _upload_bytes(std::int64_t n) { add_bytes(n); }
  // Drops the record and announces it (the feed removes it); a later
  // _begin_* brings it back under the same id.
  void _reset_progress();

 private:
  void begin(ProgressType type, std::string filename, std::optional<std::int64_t> size);
  void add_bytes(std::int64_t n);
  void announce() const;

  work::Work& self_;
  std::string progress_id_;
  std::optional<Progress> progress_;
  bool end_hooked_ = false;
};

namespace detail {
class SharedProgress;

// One work's registrations in a shared record, withdrawn when the work ends.
class SharedProgressUser {
 public:
  SharedProgressUser(work::Work& self, SharedProgress& shared) : self_(self), shared_(shared) {}
  void begin(const std::string& path, ProgressType type, ProgressNodeType node_type);
  // Only paths this work registered; others are left alone.
  void end(const std::string& path);
  void end_all();

 private:
  work::Work& self_;
  SharedProgress& shared_;
  std::set<std::string> paths_;
  bool end_hooked_ = false;
};
}  // namespace detail

class ScanningWork {
 public:
  explicit ScanningWork(work::Work& self);
  virtual ~ScanningWork() = default;

 protected:
  // The shared "SCAN" record shows `path` (a folder) of this work's account.
  void _begin_scan(const std::string& path);
  // Withdraws `path`; the record falls back to the most recent scan still
  // running, or goes when none is left.
  void _end_scan(const std::string& path);
  // Withdraws every scan of this work (also done when the work ends).
  void _end_all_scans();

 private:
  detail::SharedProgressUser user_;
};

class RemovingWork {
 public:
  explicit RemovingWork(work::Work& self);
  virtual ~RemovingWork() = default;

 protected:
  // The shared record shows the removal ("REMOVE"), or the unsync
  // ("UNSYNC"), of `path`.
  void _begin_remove(const std::string& path, bool is_dir, bool unsync = false);
  void _end_remove(const std::string& path);
  void _end_all_removes();

 private:
  detail::SharedProgressUser user_;
};

}  // namespace ruvela::sync
