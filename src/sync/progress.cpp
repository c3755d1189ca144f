/*
 * Keeps the progress records of running works and publishes a ProgressUpdate on the hub of the
 * work's group when one changes. The update carries an id and the work, not the values; whoever
 * handles it calls progress_of() to read the record as it is by then. A transfer keeps its record
 * in the work, while scans and removals pass through a SharedProgressUser into one of two
 * process-wide SharedProgress objects. Starting a record also hooks the end of the work's task
 * once, so that what is left at that point is withdrawn or announced.
 */
#include "sync/progress.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "async/loop.h"
#include "sync/syncer.h"
#include "utils/log.h"

namespace ruvela::sync {

namespace {

std::string account_of(const work::Work& w) {
  const auto* syncer = dynamic_cast<const Syncer*>(&w.group());
  return syncer ? syncer->account().id : std::string();
}

// A work without a valid task counts as ended, so SharedProgress::end() drops its entries instead
// of showing them.
bool has_ended(const work::Work& w) { return !w.task().valid() || w.task().done(); }

void announce(work::Work& w, const std::string& id, bool batch) {
  // The update owns a share of the work, so progress_of() can still read it when the update is
  // handled.
  w.group().hub().publish(ProgressUpdate{id, w.shared_from_this(), batch});
}

// Runs `on_end` once when the work's task ends (the work is still alive then).
template <class F>
void when_work_ends(work::Work& w, bool& hooked, F on_end) {
  // `hooked` lives in the caller, so a work that begins five paths still gets one callback.
  if (hooked) return;
  hooked = true;
  // Weak, so that the callback stored with the task does not keep the work alive; `on_end`
  // captures a raw `this`, so it is called only if the work can be locked.
  std::weak_ptr<work::Work> weak = w.weak_from_this();
  auto hook = [weak, on_end] {
    auto alive = weak.lock();
    if (!alive) return;
    alive->task().add_done_callback([weak, on_end] {
      if (weak.lock()) on_end();
    });
  };
  // A work's body runs up to its first wait before its task is known: the
  // hook then goes on right after.
  if (w.task().valid()) {
    hook();
  } else {
    boost::asio::post(async::executor(), hook);
  }
}

}  // namespace

namespace detail {

// A record shared by every work of the process that registers a path in it;
// it shows the most recently registered path whose work still runs.
// Loop thread only, like the works.
class SharedProgress {
 public:
  explicit SharedProgress(const char* id) : id_(id) {}

  const std::optional<Progress>& record() const { return record_; }

  void begin(work::Work& w, const std::string& path, ProgressType type, ProgressNodeType node_type) {
    // A path has one entry at most: registering it again moves it to the back, and takes it over
    // if another work had it.
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
    entries_.push_back({path, w.weak_from_this(), type, node_type});
    show(entries_.back(), w);
  }

  void end(work::Work& w, const std::string& path) {
    // If another work has taken the path over, its entry stays.
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path && e.work.lock().get() == &w; });
    // Walks back to the latest live entry: with a, b and c registered, ending c while b's work is
    // over drops b and shows a. Entries further down are not checked until they come to the back.
    while (!entries_.empty()) {
      auto live = entries_.back().work.lock();
      if (live && !has_ended(*live)) {
        show(entries_.back(), *live);
        return;
      }
      entries_.pop_back();
    }
    // Cleared before the announcement, whose handler must find no record.
    record_.reset();
    announce(w, id_, false);
  }

 private:
  struct Entry {
    std::string path;
    std::weak_ptr<work::Work> work;
    ProgressType type;
    ProgressNodeType node_type;
  };

  void show(const Entry& e, work::Work& w) {
    record_ = Progress{.id = id_, .type = e.type, .account_id = account_of(w), .node_type = e.node_type,
                       .filename = e.path, .size = 0, .transferred_bytes = 0, .icon_url = std::nullopt};
    announce(w, id_, false);
  }

  std::string id_;
  std::vector<Entry> entries_;  // in registration order
  std::optional<Progress> record_;
};

namespace {
SharedProgress& scans() {
  static SharedProgress shared{kScanProgressId};
  return shared;
}
SharedProgress& removals() {
  static SharedProgress shared{kRemovalProgressId};
  return shared;
}
}  // namespace

void SharedProgressUser::begin(const std::string& path, ProgressType type, ProgressNodeType node_type) {
  when_work_ends(self_, end_hooked_, [this] { end_all(); });
  paths_.insert(path);
  shared_.begin(self_, path, type, node_type);
}

void SharedProgressUser::end(const std::string& path) {
  // Zero for a path never registered here or already ended, so a repeated end announces nothing.
  if (!paths_.erase(path)) return;
  shared_.end(self_, path);
}

void SharedProgressUser::end_all() {
  // A copy, because end() erases from paths_ during the loop.
  const auto paths = paths_;
  for (const auto& path : paths) end(path);
}

}  // namespace detail

std::optional<Progress> scan_progress() { return detail::scans().record(); }
std::optional<Progress> removal_progress() { return detail::removals().record(); }

std::optional<Progress> progress_of(const std::string& progress_id, const work::Work& work) {
  // The shared records are the same whichever work announced them; `work` matters for transfer ids
  // alone.
  if (progress_id == kScanProgressId) return scan_progress();
  if (progress_id == kRemovalProgressId) return removal_progress();
  const auto* transfer = dynamic_cast<const TransferringWork*>(&work);
  if (!transfer || transfer->progress_id() != progress_id) return std::nullopt;
  return transfer->get_progress();
}

// ---- TransferringWork ----

namespace {
// Transfer ids start above the shared ids "p1" and "p2".
std::uint64_t next_transfer_number = 3;
}  // namespace

TransferringWork::TransferringWork(work::Work& self)
    : self_(self), progress_id_(fmt::format("p{}", next_transfer_number++)) {}

TransferringWork::~TransferringWork() = default;

void TransferringWork::select_item() {
  if (progress_) SPDLOG_LOGGER_INFO(&self_.logger(), "No desktop to show the item in: {}", progress_->filename);
}

void TransferringWork::_begin_download(std::string filename, std::optional<std::int64_t> size) {
  begin(ProgressType::DOWNLOAD, std::move(filename), size);
}

void TransferringWork::_begin_upload(std::string filename, std::optional<std::int64_t> size) {
  begin(ProgressType::UPLOAD, std::move(filename), size);
}

void TransferringWork::begin(ProgressType type, std::string filename, std::optional<std::int64_t> size) {
  // The record stays in place at the end: the feed takes a done task as meaning it is gone.
  when_work_ends(self_, end_hooked_, [this] { announce(); });
  progress_ = Progress{.id = progress_id_, .type = type, .account_id = account_of(self_),
                       .node_type = ProgressNodeType::REGULAR, .filename = std::move(filename), .size = size, .transferred_bytes = 0,
                       .icon_url = std::nullopt};
  announce();
}

void TransferringWork::add_bytes(std::int64_t n) {
  if (!progress_) return;
  progress_->transferred_bytes += n;
  announce();
}

void TransferringWork::_reset_progress() {
  if (!progress_) return;
  progress_.reset();
  announce();
}

void TransferringWork::announce() const { sync::announce(self_, progress_id_, true); }

// ---- ScanningWork, RemovingWork ----

ScanningWork::ScanningWork(work::Work& self) : user_(self, detail::scans()) {}

void ScanningWork::_begin_scan(const std::string& path) {
  user_.begin(path, ProgressType::SCAN, ProgressNodeType::FOLDER);
}
void ScanningWork::_end_scan(const std::string& path) { user_.end(path); }
void ScanningWork::_end_all_scans() { user_.end_all(); }

RemovingWork::RemovingWork(work::Work& self) : user_(self, detail::removals()) {}

void RemovingWork::_begin_remove(const std::string& path, bool is_dir, bool unsync) {
  user_.begin(path, unsync ? ProgressType::UNSYNC : ProgressType::REMOVE,
              is_dir ? ProgressNodeType::FOLDER : ProgressNodeType::REGULAR);
}
void RemovingWork::_end_remove(const std::string& path) { user_.end(path); }
void RemovingWork::_end_all_removes() { user_.end_all(); }

}  // namespace ruvela::sync
