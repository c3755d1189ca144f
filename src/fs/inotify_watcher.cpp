#include "fs/inotify_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "fs/errors.h"
#include "fs/file_info.h"
#include "utils/log.h"
#include "utils/repr_text.h"

namespace ruvela::fs {
namespace {

// event_type returns the first of these found in a mask. IN_IGNORED is not among them, so
// handle_locked must test for it before asking for the type.
constexpr std::uint32_t kEventOrder[] = {IN_CLOSE_WRITE, IN_CREATE,    IN_DELETE,   IN_DELETE_SELF,
                                         IN_MOVE_SELF,   IN_MOVED_FROM, IN_MOVED_TO, IN_UNMOUNT};
// These flags make the kernel refuse a path that became a file or a link after it was examined, so
// a swap in between cannot lead the watch elsewhere.
constexpr std::uint32_t kWatchFlags = IN_ONLYDIR | IN_DONT_FOLLOW;

static_assert(InotifyWatcher::kFolderMask ==
              (IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_UNMOUNT));
// A base folder also needs the two self events, because no watched parent reports its own deletion
// or move.
static_assert(InotifyWatcher::kBaseMask == (InotifyWatcher::kFolderMask | IN_DELETE_SELF | IN_MOVE_SELF));

std::string_view event_type_name(std::uint32_t type) {
  switch (type) {
    case IN_CLOSE_WRITE: return "CLOSE_WRITE";
    case IN_CREATE: return "CREATE";
    case IN_DELETE: return "DELETE";
    case IN_DELETE_SELF: return "DELETE_SELF";
    case IN_MOVE_SELF: return "MOVE_SELF";
    case IN_MOVED_FROM: return "MOVED_FROM";
    case IN_MOVED_TO: return "MOVED_TO";
    case IN_UNMOUNT: return "UNMOUNT";
    default: return "UNKNOWN";
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // The lead byte gives the length and the top bits of the code point. For C3 A9 the length is 2
    // and cp starts at 3; the second byte makes it (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each length must be the shortest that fits. C0 AF decodes to 0x2F, which fits in one byte,
    // so it is rejected as overlong.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

long read_max_user_watches() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  long value = -1;
  if (!(in >> value)) return -1;
  return value;
}

// Wall-clock time for the changestamps of events; the age of unpaired moves uses the monotonic
// clock, which a change of the system time cannot disturb.
double real_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  // The root already ends in a slash, and "//name" would not match the keys in the tables.
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_same_or_under(const std::string& path, const std::string& base) {
  // The character after the prefix must be a slash: with base "/a/b", "/a/b/c" matches but "/a/bc"
  // does not.
  return path.size() >= base.size() && path.compare(0, base.size(), base) == 0 &&
         (path.size() == base.size() || path[base.size()] == '/');
}

// The tables compare paths as text, so "/a/b/" and "/a/b" must become one key. The root keeps its
// slash.
std::string normalized(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool is_folder(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder here, unlike in get_file_info.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets the access time to now and leaves the modification time alone.
void touch_access_time(const std::string& path) {
  // The watch masks hold no access or attribute events, so this does not come back as a
  // notification.
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Linux allows 15 characters plus the ending null, and pthread_setname_np fails for longer names;
// "Poll base paths" uses all 15.
void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace

// ---------------------------------------------------------------------------
// Raw notifications

bool InotifyNotification::is_ignored() const { return (mask & IN_IGNORED) != 0; }
bool InotifyNotification::is_dir() const { return (mask & IN_ISDIR) != 0; }

std::uint32_t InotifyNotification::event_type() const {
  for (std::uint32_t type : kEventOrder) {
    if (mask & type) return type;
  }
  return 0;
}

std::string InotifyNotification::to_string() const {
  std::string out = "Event(wd=" + std::to_string(wd) + ", mask=" + std::to_string(mask) +
                    ", cookie=" + std::to_string(cookie) + ", name=";
  if (name) utils::append_quoted(out, *name);
  else out += "None";
  out += ", path=";
  utils::append_quoted(out, path);
  out += ")";
  return out;
}

// Appends to out without clearing it, so the caller empties it between reads. Each record is a
// 16-byte header followed by header.len bytes of name: a header with len 16 takes 32 bytes, and
// the next record starts there.
void parse_inotify_records(const char* data, std::size_t size, std::vector<InotifyNotification>& out) {
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= size) {
    inotify_event header;
    // The buffer is plain bytes, so the header is copied out and not read in place, which could
    // break alignment rules.
    std::memcpy(&header, data + offset, sizeof header);
    const std::size_t record = sizeof(inotify_event) + header.len;
    if (offset + record > size) {
      RLOG_ERROR("truncated inotify record ({} bytes left, {} needed)", size - offset, record);
      return;
    }
    const char* name_data = data + offset + sizeof(inotify_event);
    offset += record;
    // Tested before the watch ID, because an overflow record belongs to no watch and carries the
    // ID -1.
    if (header.mask & IN_Q_OVERFLOW) {
      out.emplace_back().kind = InotifyNotification::Kind::OVERFLOW;
      continue;
    }
    if (header.wd == 0) {
      RLOG_WARNING("inotify reports an invalid ID");
      continue;
    }
    // The kernel pads the name with null bytes up to header.len, so the text ends at the first
    // null.
    std::string_view name(name_data, ::strnlen(name_data, header.len));
    if (!name.empty() && !is_valid_utf8(name)) {
      RLOG_WARNING("skipping an inotify record whose name is not valid UTF-8: {}", utils::quoted(name));
      continue;
    }
    auto& n = out.emplace_back();
    n.wd = header.wd;
    n.mask = header.mask;
    n.cookie = header.cookie;
    if (!name.empty()) n.name.emplace(name);
  }
}

// ---------------------------------------------------------------------------
// Life cycle

InotifyWatcher::InotifyWatcher(FSWatcherListener& listener, InotifyWatcherOptions options)
    : FSWatcher(listener), options_(std::move(options)) {
  // Non-blocking so that a read can never hold the reader once stop() wakes it.
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) {
    int err = errno;
    RLOG_CRITICAL("unable to initialize inotify!");
    throw Error("unable to initialize inotify", err);
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    // The destructor does not run when a constructor throws, so fd_ has to be closed here.
    int err = errno;
    ::close(fd_);
    throw Error("unable to initialize inotify", err);
  }
  // Kept as the fall-back for deliver, which reads the setting afresh when it reports a limit.
  max_user_watches_ = read_max_user_watches();
  if (max_user_watches_ < 0) RLOG_ERROR("inotify/max_user_watches is missing!");
  else RLOG_DEBUG("MAX USER WATCHES: {}", max_user_watches_);
}

InotifyWatcher::~InotifyWatcher() {
  if (is_running()) stop();
  // A start that failed half-way may have left threads behind.
  else if (reader_.joinable() || translator_.joinable() || poller_.joinable()) end_threads();
  ::close(wake_fd_);
  ::close(fd_);
}

double InotifyWatcher::clock_now() const { return options_.now ? options_.now() : monotonic_now(); }

void InotifyWatcher::_start() {
  // A wake-up left over from an earlier stop would make the new reader return at once, so the
  // counter is emptied before the threads start.
  std::uint64_t drained;
  while (::read(wake_fd_, &drained, sizeof drained) > 0) {
  }
  {
    std::lock_guard lock(queue_mu_);
    // A STOP left in the queue would likewise end the new translator on its first round.
    queue_.clear();
  }
  {
    std::lock_guard lock(poll_mu_);
    poll_stop_ = false;
  }
  {
    std::lock_guard lock(mu_);
    stopped_ = false;
  }
  reader_ = std::thread([this] { reader_loop(); });
  translator_ = std::thread([this] { translator_loop(); });
  poller_ = std::thread([this] { poller_loop(); });
}

void InotifyWatcher::_stop() {
  std::vector<std::string> touched;
  {
    std::lock_guard lock(mu_);
    // From here on the translator drops what it takes from the queue, so no further notification
    // is translated while the threads are being ended.
    stopped_ = true;
    for (const auto& base : base_folders_) {
      auto tree = tree_paths_locked(base);
      touched.insert(touched.end(), std::make_move_iterator(tree.begin()), std::make_move_iterator(tree.end()));
    }
  }
  for (const auto& path : touched) touch_access_time(path);

  end_threads();
}

void InotifyWatcher::end_threads() {
  auto join = [](std::thread& t) {
    if (!t.joinable()) return;
    // stop() called by the listener on the translator's own thread.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  };
  // Raising the counter makes wake_fd_ readable, which ends the reader's poll even though that has
  // no timeout.
  std::uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) RLOG_ERROR("cannot wake the inotify reader: {}", std::strerror(errno));
  join(reader_);
  {
    std::lock_guard lock(queue_mu_);
    // Queued after the reader has ended, so nothing can follow it. It is added directly and not
    // counted against the queue limit, which would otherwise be able to drop it.
    queue_.emplace_back().kind = InotifyNotification::Kind::STOP;
  }
  queue_cv_.notify_one();
  join(translator_);
  {
    std::lock_guard lock(poll_mu_);
    poll_stop_ = true;
  }
  poll_cv_.notify_one();
  join(poller_);
}

// ---------------------------------------------------------------------------
// Public operations

void InotifyWatcher::watch(const std::string& origin_text) {
  const std::string origin = normalized(origin_text);
  RLOG_INFO("watch origin: {}", origin);
  FSEvent relocate;
  relocate.type = FSEventType::RELOCATE;
  relocate.origin = origin;
  // A RELOCATE sent from here carries -1 where the one for a lost base folder carries the current
  // time. The path and file info are filled in only when the folder is there.
  relocate.changestamp = -1.0;
  Outbox out;
  if (is_folder(origin)) {
    {
      std::lock_guard lock(mu_);
      // Entered before the walk, since add_watch_locked looks the folder up in base_folders_ when
      // it is already watched inside another one, and the limit report looks for its base folder
      // there.
      base_folders_.insert(origin);
      disconnected_.erase(origin);
      watch_tree_locked(origin, true, out);
    }
    touch_access_time(origin);
    relocate.path = origin;
    relocate.file_info = get_file_info(origin);
  } else {
    std::lock_guard lock(mu_);
    // Nothing is watched yet and base_folders_ is left alone. When the folder appears,
    // poll_base_paths takes it off this list and calls check_base_paths.
    disconnected_.insert(origin);
  }
  out.events.insert(out.events.begin(), std::move(relocate));
  deliver(out);
}

void InotifyWatcher::unwatch(const std::string& origin_text) {
  const std::string origin = normalized(origin_text);
  RLOG_INFO("unwatching {}", origin);
  std::vector<std::string> touched;
  Outbox out;
  {
    std::lock_guard lock(mu_);
    if (auto link = target_to_link_.find(origin); link != target_to_link_.end()) {
      std::string link_path = link->second;
      drop_link_locked(link_path);
    }
    // A base folder that is a link is watched at its target.
    std::string watched = origin;
    if (auto link = link_to_target_.find(origin); link != link_to_target_.end()) {
      // The link is dropped only after its target is copied, because the watches to remove are
      // filed under the target's path.
      watched = link->second;
      drop_link_locked(origin);
    }
    // Collected before the removal, which erases these paths from the table; the folders are
    // touched later without holding the lock.
    touched = tree_paths_locked(watched);
    rm_watch_locked(watched, true, true);
    base_folders_.erase(origin);
    disconnected_.erase(origin);
    // Base folders nested inside this one lost their watches with it.
    std::vector<std::string> nested;
    // With base folders "/d" and "/d/e", unwatching "/d" also removes the watches under "/d/e", so
    // that tree is walked again.
    for (const auto& base : base_folders_) {
      if (is_same_or_under(base, origin)) nested.push_back(base);
    }
    for (const auto& base : nested) {
      if (is_folder(base)) watch_tree_locked(base, true, out);
    }
    // A nested base folder unwatched: the base folder around it still needs it.
    if (base_of_locked(origin) && is_folder(origin)) watch_tree_locked(origin, false, out);
  }
  for (const auto& path : touched) touch_access_time(path);
  deliver(out);
}

bool InotifyWatcher::exists(const std::string& path) const {
  const std::string p = normalized(path);
  std::lock_guard lock(mu_);
  if (paths_.count(p)) return true;
  // Events for a linked folder are tracked at its target, so the link counts as watched when its
  // target is.
  auto link = link_to_target_.find(p);
  return link != link_to_target_.end() && paths_.count(link->second);
}

std::size_t InotifyWatcher::pending_move_count() const {
  std::lock_guard lock(mu_);
  return pending_moves_.size();
}

std::size_t InotifyWatcher::watch_count() const {
  std::lock_guard lock(mu_);
  return paths_.size();
}

std::size_t InotifyWatcher::queued_notification_count() const {
  std::lock_guard lock(queue_mu_);
  return queue_.size();
}

bool InotifyWatcher::is_disconnected(const std::string& origin) const {
  std::lock_guard lock(mu_);
  return disconnected_.count(normalized(origin)) != 0;
}

// Compares the base folders with what is on disk, to catch changes that inotify did not tell. The
// tables are checked under mu_ first; unwatching, reporting limits and calling the listener follow
// once it is released.
void InotifyWatcher::poll_base_paths() {
  bool changed = false;
  std::vector<std::string> vanished;
  std::vector<std::pair<std::string, std::vector<std::string>>> limits;
  {
    std::lock_guard lock(mu_);
    for (auto it = disconnected_.begin(); it != disconnected_.end();) {
      // A returned folder that is still in base_folders_ has no watch, so the loop below sees it
      // as replaced and watches it again in the same round.
      if (is_folder(*it)) {
        RLOG_INFO("base folder is back: {}", *it);
        it = disconnected_.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    Outbox out;
    for (const auto& base : base_folders_) {
      if (disconnected_.count(base)) continue;
      if (!is_folder(base)) {
        // Only collected here, because unwatch takes mu_ itself and also erases from
        // base_folders_, which this loop is walking.
        vanished.push_back(base);
      } else if (!paths_.count(base) && !link_to_target_.count(base)) {
        // Deleted (its watch ended) and made again in between two rounds.
        RLOG_WARNING("base folder was replaced, watching it again: {}", base);
        watch_tree_locked(base, true, out);
        changed = true;
      }
    }
    for (auto& [origin, unwatched] : out.watch_limits) limits.emplace_back(std::move(origin), std::move(unwatched));
  }
  for (const auto& base : vanished) {
    RLOG_WARNING("base folder vanished without notice: {}", base);
    unwatch(base);
    std::lock_guard lock(mu_);
    // This must come after unwatch, which erases the path from disconnected_.
    disconnected_.insert(base);
    changed = true;
  }
  if (!limits.empty()) {
    Outbox out;
    out.watch_limits = std::move(limits);
    deliver(out);
  }
  // Called once per round, however many folders changed.
  if (changed) {
    try {
      listener().check_base_paths();
    } catch (const std::exception& e) {
      RLOG_ERROR("check_base_paths failed: {}", e.what());
    }
  }
}

// ---------------------------------------------------------------------------
// Tables (mu_ held)

void InotifyWatcher::watch_tree_locked(const std::string& path, bool is_base, Outbox& out) {
  std::error_code ec;
  // canonical follows every link in the path, so a link that leads to the root is caught below
  // just like the root itself.
  const std::string real = std::filesystem::canonical(path, ec).string();
  if (ec) {
    RLOG_WARNING("cannot resolve {}: {}", utils::quoted(path), ec.message());
    return;
  }
  if (real == "/") {
    RLOG_WARNING("Root partition detected, skipping: {}", utils::quoted(path));
    return;
  }
  WalkResult walk;
  auto info = get_file_info(path);
  if (info && info->type == FileType::LINK) {
    // target_to_link_ holds one link per target, so a second link to the same folder could not be
    // told apart when events are mapped back.
    if (link_targets_.count(real)) {
      RLOG_WARNING("Symlink target already watched, skipping: {}", utils::quoted(path));
      return;
    }
    record_link_locked(path);
    // The target gets the base mask because its parent need not be watched, so only its self
    // events can report its deletion or move.
    add_watch_locked(real, true, walk);
  } else {
    add_watch_locked(path, is_base, walk);
  }
  if (!walk.unwatched.empty()) {
    RLOG_ERROR("inotify watch limit reached under {}: {} folder tree(s) left unwatched, the first {}", path,
               walk.unwatched.size(), walk.unwatched.front());
    // Filed under the base folder around the path, or under the path itself when there is none.
    out.watch_limits.emplace_back(base_of_locked(path).value_or(path), std::move(walk.unwatched));
  }
}

void InotifyWatcher::add_watch_locked(const std::string& top, bool is_base, WalkResult& walk) {
  auto info = get_file_info(top);
  if (info && info->type == FileType::LINK) {
    RLOG_WARNING("adding a watch for symlink, skipping: {}", top);
    return;
  }
  if (!info || !info->is_dir()) {
    RLOG_WARNING("adding a watch for non-dir, skipping: {}", top);
    return;
  }
  std::vector<std::string> stack{top};
  bool first = true;
  while (!stack.empty()) {
    std::string path = std::move(stack.back());
    stack.pop_back();
    const bool base_here = first && is_base;
    first = false;
    if (paths_.count(path)) {
      if (base_here && base_folders_.count(path)) {
        // Already watched inside another base folder: give it the base mask.
        if (::inotify_add_watch(fd_, path.c_str(), kBaseMask | kWatchFlags) < 0)
          RLOG_WARNING("Inotify failed to watch: {} ({})", path, std::strerror(errno));
      }
      // Watched already (a folder moved with its watches): a folder made in
      // it just before the move was read may not be, its path gone when its
      // creation was read; it is looked for below.
    } else if (!walk.unwatched.empty()) {
      // Every further call would fail the same way: the folder and its
      // subtree stay unwatched, and only the folder itself is reported.
      walk.unwatched.push_back(path);
      continue;
    } else {
      int wd = ::inotify_add_watch(fd_, path.c_str(), (base_here ? kBaseMask : kFolderMask) | kWatchFlags);
      if (wd < 0) {
        int err = errno;
        if (err == ENOSPC) {
          walk.unwatched.push_back(path);
          continue;
        } else {
          RLOG_WARNING("Inotify failed to watch: {} ({})", path, std::strerror(err));
          // Replaced by a file or a link since it was listed: nothing below to follow.
          if (err == ENOTDIR || err == ELOOP || err == ENOENT) continue;
        }
      } else {
        if (auto old = watches_.find(wd); old != watches_.end() && old->second != path) {
          RLOG_WARNING("watch ID {} of {} is now {}; dropping the older path", wd, old->second, path);
          paths_.erase(old->second);
        }
        watches_[wd] = path;
        paths_[path] = wd;
        RLOG_DEBUG("[inotify] Adding watch: {}", path);
        RLOG_DEBUG("[inotify] Current watches: {}", paths_.size());
      }
    }
    std::vector<std::pair<std::string, std::optional<FileInfo>>> entries;
    try {
      entries = list_dir(path);
    } catch (const Error&) {
      continue;
    }
    for (auto& [name, entry] : entries) {
      if (entry && entry->is_dir()) stack.push_back(join(path, name));
    }
  }
}

// Removes the path from both tables, and everything below it when recursive. With call_inotify
// false only the tables change, which suits watches that the kernel ends by itself.
void InotifyWatcher::rm_watch_locked(const std::string& path, bool call_inotify, bool recursive) {
  auto remove = [&](std::map<std::string, int>::iterator it) {
    const int wd = it->second;
    // The ID may belong to another path by now, and that entry must stay.
    if (auto w = watches_.find(wd); w != watches_.end() && w->second == it->first) watches_.erase(w);
    if (call_inotify && ::inotify_rm_watch(fd_, wd) != 0)
      RLOG_WARNING("INOTIFY ERROR - invalid watch descriptor: {}, {}", wd, std::strerror(errno));
    return paths_.erase(it);
  };
  if (auto it = paths_.find(path); it != paths_.end()) remove(it);
  else RLOG_WARNING("no watch to remove for {}", path);
  if (!recursive) return;
  // In sorted order "/a/b-c" lies between "/a/b" and "/a/b/c". Starting at "/a/b/" skips such
  // neighbours, and the loop ends at the first key without the prefix.
  const std::string prefix = path == "/" ? path : path + "/";
  for (auto it = paths_.lower_bound(prefix); it != paths_.end() && it->first.starts_with(prefix);) it = remove(it);
}

// The path itself comes first if it is watched, then all watched folders below it, as copies that
// stay valid when the caller erases table entries.
std::vector<std::string> InotifyWatcher::tree_paths_locked(const std::string& path) const {
  std::vector<std::string> out;
  if (paths_.count(path)) out.push_back(path);
  const std::string prefix = path + "/";
  for (auto it = paths_.lower_bound(prefix); it != paths_.end() && it->first.starts_with(prefix); ++it)
    out.push_back(it->first);
  return out;
}

std::optional<std::string> InotifyWatcher::base_of_locked(const std::string& path) const {
  for (const auto& base : base_folders_) {
    if (is_same_or_under(path, base)) return base;
  }
  return std::nullopt;
}

std::string InotifyWatcher::through_link_locked(const std::string& path) const {
  if (target_to_link_.empty()) return {};
  // Tries the path and then each parent, so the innermost linked target wins. With "/m/t" linked
  // from "/b/l", "/m/t/x" fails first, then "/m/t" matches and the result is "/b/l" + "/x".
  for (std::size_t end = path.size(); end != std::string::npos && end > 0; end = path.rfind('/', end - 1)) {
    if (auto link = target_to_link_.find(path.substr(0, end)); link != target_to_link_.end())
      return link->second + path.substr(end);
  }
  return {};
}

std::optional<FSEvent> InotifyWatcher::make_event_locked(FSEventType type, const std::string& path,
                                                         std::optional<FileInfo> info) const {
  auto base = base_of_locked(path);
  std::string linked;
  if (!base) {
    // Inside a watched link target outside every base folder (a base folder
    // that is itself a link, or a folder link paired by a move): report it
    // where the link is.
    linked = through_link_locked(path);
    // The link must itself lie in a base folder; otherwise no event is made and the change goes
    // unreported.
    if (!linked.empty()) base = base_of_locked(linked);
  }
  if (!base) return std::nullopt;
  const std::string& where = linked.empty() ? path : linked;
  FSEvent event;
  event.type = type;
  event.origin = *base;
  // Paths in events are relative to the origin: for base "/b", "/b/x/y" becomes "x/y" and "/b"
  // itself becomes ".".
  event.path = where.size() == base->size() ? std::string(".") : where.substr(base->size() + 1);
  event.changestamp = real_now();
  event.file_info = std::move(info);
  return event;
}

void InotifyWatcher::record_link_locked(const std::string& link) {
  std::error_code ec;
  std::string target = std::filesystem::canonical(link, ec).string();
  if (ec) {
    RLOG_DEBUG("symlink without a reachable target, not recorded: {}", link);
    return;
  }
  // A link that now leads elsewhere must lose its old records first, or its former target would
  // still map back to it.
  drop_link_locked(link);
  link_to_target_[link] = target;
  target_to_link_[target] = link;
  link_targets_.insert(target);
}

void InotifyWatcher::drop_link_locked(const std::string& link) {
  auto it = link_to_target_.find(link);
  if (it == link_to_target_.end()) return;
  // Another link to the same target may have taken over this entry since; then it stays, and only
  // the forward record is removed.
  if (auto t = target_to_link_.find(it->second); t != target_to_link_.end() && t->second == link) {
    target_to_link_.erase(t);
    link_targets_.erase(it->second);
  }
  link_to_target_.erase(it);
}

// Drops moves out of the watched trees, whose second half never comes. Moves are appended at the
// back, so the front is the oldest and the loop can stop at the first one that is recent enough,
// provided the count is within its limit too.
void InotifyWatcher::expire_moves_locked() {
  if (pending_moves_.empty()) return;
  const double now = clock_now();
  while (!pending_moves_.empty() && (pending_moves_.size() > options_.max_pending_moves ||
                                     now - pending_moves_.front().time > options_.move_expiry)) {
    const PendingMove& move = pending_moves_.front();
    RLOG_DEBUG("move source never paired, dropped: {}", move.path);
    // A link moved out of reach: its records would otherwise stay forever.
    if (move.from_link) drop_link_locked(move.path);
    // A folder moved out of reach: its watches end.
    for (const auto& [wd, p] : move.watches) {
      // If the ID has been given a new path in the meantime, the folder was found again and its
      // watch must survive.
      if (auto w = watches_.find(wd); w != watches_.end() && w->second == p) {
        watches_.erase(w);
        ::inotify_rm_watch(fd_, wd);
      }
    }
    pending_moves_.pop_front();
  }
}

void InotifyWatcher::resync_locked(Outbox& out) {
  std::unordered_map<int, std::string> old_watches;
  // The old IDs are kept aside so that, after the new walk, those not found again can be ended.
  old_watches.swap(watches_);
  std::set<std::string> old_paths;
  for (auto& entry : paths_) old_paths.insert(entry.first);
  paths_.clear();
  // The other half of these moves may be among the lost records. Their watches are still in
  // old_watches and end below unless the walk meets the folders again.
  pending_moves_.clear();
  moved_watches_.clear();
  // watch_tree_locked skips a link whose target is already recorded, so these records must go
  // before it runs.
  for (const auto& base : base_folders_) drop_link_locked(base);  // a base folder that is a link
  // A watch on an inode already watched keeps its ID, so a folder renamed
  // unseen gets its new path here.
  for (const auto& base : base_folders_) {
    if (!disconnected_.count(base) && is_folder(base)) watch_tree_locked(base, true, out);
  }
  std::vector<std::string> targets;
  for (const auto& target : link_targets_) {
    // Link targets outside the base folders are not reached by the walks above, so those that were
    // watched before are walked separately.
    if (old_paths.count(target) && !paths_.count(target)) targets.push_back(target);
  }
  for (const auto& target : targets) {
    WalkResult walk;
    add_watch_locked(target, true, walk);
  }
  std::size_t ended = 0;
  for (const auto& [wd, path] : old_watches) {
    if (watches_.count(wd)) continue;
    ::inotify_rm_watch(fd_, wd);  // fails harmlessly when the kernel ended it already
    ++ended;
  }
  RLOG_INFO("watches rebuilt after lost notifications: {} watches, {} ended", paths_.size(), ended);
}

// ---------------------------------------------------------------------------
// Translation

void InotifyWatcher::handle_locked(InotifyNotification& n, Outbox& out) {
  // Expiry runs with each notification and needs no timer, so an unpaired move may outlive its
  // time while nothing happens.
  expire_moves_locked();
  auto watched = watches_.find(n.wd);
  // Records queued before a watch was removed still arrive here; with the ID gone from the table
  // they have no path and are dropped.
  if (watched == watches_.end()) {
    if (n.is_ignored()) RLOG_DEBUG("safe removal of watch ID = {}", n.wd);
    return;
  }
  // A record without a name is about the watched folder itself.
  n.path = n.name ? join(watched->second, *n.name) : watched->second;
  if (n.is_ignored()) {
    // The kernel ended this watch itself (folder gone, file system unmounted).
    RLOG_DEBUG("watch ID = {} ended by the kernel: {}", n.wd, n.path);
    // The path may have been watched again under a new ID before this record was read, and the new
    // entry must stay.
    if (auto p = paths_.find(n.path); p != paths_.end() && p->second == n.wd) paths_.erase(p);
    watches_.erase(watched);
    return;
  }
  const std::uint32_t type = n.event_type();
  if (type == 0) return;
  const std::string& path = n.path;
  auto emit = [&](FSEventType t, const std::string& p, std::optional<FileInfo> info = std::nullopt) {
    if (auto event = make_event_locked(t, p, std::move(info))) out.events.push_back(std::move(*event));
  };
  auto relocate_away = [&](const std::string& base) {
    FSEvent event;
    event.type = FSEventType::RELOCATE;
    // No path or file info is set, which tells the listener that the base folder is gone from its
    // place.
    event.origin = base;
    event.changestamp = real_now();
    out.events.push_back(std::move(event));
  };

  switch (type) {
    case IN_CLOSE_WRITE:
      emit(FSEventType::MODIFY, path);
      break;

    case IN_CREATE:
      // The walk of the parent folder may have found and watched this one before its creation
      // record was read; nothing more is done for it then.
      if (paths_.count(path)) {
        RLOG_WARNING("creation of new path conflicts with a current watch folder: {}", path);
        return;
      }
      if (n.is_dir()) {
        // Watched before the ADD is sent, so what happens in the folder after the listener hears
        // of it is already covered.
        watch_tree_locked(path, false, out);
      } else if (auto info = get_file_info(path); info && info->type == FileType::LINK) {
        record_link_locked(path);
      }
      emit(FSEventType::ADD, path);
      break;

    case IN_DELETE:
      // The kernel ends the watch of a deleted folder itself, so only the tables are updated.
      if (paths_.count(path)) rm_watch_locked(path, false, true);
      drop_link_locked(path);
      emit(FSEventType::DELETE, path);
      break;

    case IN_MOVED_FROM: {
      PendingMove move{n.cookie, path, link_to_target_.count(path) != 0, clock_now(), {}};
      // A watched folder keeps its watches while the move is unpaired: they
      // follow its inode, so what happens in it right after the move (read
      // from the queue after this) is not lost; they take the new path when
      // the move pairs, and end when it does not.
      for (const auto& p : tree_paths_locked(path)) {
        // Only paths_ loses the entries. watches_ keeps the IDs under their old paths, so
        // handle_locked can still resolve notifications from inside the folder until the move is
        // paired.
        auto it = paths_.find(p);
        move.watches.emplace_back(it->second, p);
        paths_.erase(it);
      }
      pending_moves_.push_back(std::move(move));
      // Run again at once because the new entry may have pushed the list over its maximum.
      expire_moves_locked();
      emit(FSEventType::DELETE, path, get_file_info(path));
      break;
    }

    case IN_MOVED_TO: {
      auto info = get_file_info(path);
      const bool is_link = info && info->type == FileType::LINK;
      const bool is_folder_link = is_link && is_folder(path);
      auto source = pending_moves_.end();
      if (n.cookie != 0) {
        // Both halves of a move carry the same cookie. The search runs from the newest entry, as
        // the halves normally arrive close together.
        for (auto it = pending_moves_.rbegin(); it != pending_moves_.rend(); ++it) {
          if (it->cookie == n.cookie) {
            // next(it).base() is the forward iterator to the same element; it.base() alone would
            // name the one after it.
            source = std::next(it).base();
            break;
          }
        }
      }
      if (source != pending_moves_.end()) {
        PendingMove move = std::move(*source);
        pending_moves_.erase(source);
        RLOG_DEBUG("paired move: {} -> {}", move.path, path);
        for (const auto& [wd, p] : move.watches) {
          // For a move from "/b/old" to "/b/new", a watch on "/b/old/x" keeps its ID and becomes
          // "/b/new/x".
          const std::string moved = path + p.substr(move.path.size());
          watches_[wd] = moved;
          paths_[moved] = wd;
          // A folder watched with the base mask also sends IN_MOVE_SELF after this record; noting
          // its ID lets that case ignore it.
          if (p == move.path) moved_watches_.insert(wd);
        }
        if (move.from_link) {
          auto target = link_to_target_[move.path];
          // The old name is dropped before the new one is entered, because dropping also erases
          // the target's reverse records that are set again below.
          drop_link_locked(move.path);
          link_to_target_[path] = target;
          target_to_link_[target] = path;
          link_targets_.insert(target);
        }
        // When the watches were carried over, the walk finds the path in the table and skips it.
        // It matters for a folder that had none, such as one left out at the watch limit.
        if (n.is_dir() || (is_folder_link && !move.from_link)) watch_tree_locked(path, false, out);
      } else {
        if (n.cookie != 0) RLOG_DEBUG("unknown cookie for inotify event received");
        // With no source known, the item came from outside the watched trees and is treated like a
        // newly created one.
        if (n.is_dir()) watch_tree_locked(path, false, out);
        else if (is_link) record_link_locked(path);
      }
      emit(FSEventType::ADD, path, std::move(info));
      break;
    }

    case IN_MOVE_SELF: {
      // A folder's own note of a move already followed, or of one still
      // unpaired (the pair or its expiry decides).
      if (moved_watches_.erase(n.wd)) break;
      // The watch IDs held by unpaired moves identify the folder, even though its path is no
      // longer in paths_.
      const bool pending_folder = std::any_of(pending_moves_.begin(), pending_moves_.end(), [&](const PendingMove& m) {
        return std::any_of(m.watches.begin(), m.watches.end(), [&](const auto& w) { return w.first == n.wd; });
      });
      if (pending_folder) break;
      auto source = pending_moves_.end();
      for (auto it = pending_moves_.rbegin(); it != pending_moves_.rend(); ++it) {
        if (it->path == path) {
          source = std::next(it).base();
          break;
        }
      }
      if (source != pending_moves_.end()) {
        pending_moves_.erase(source);
        emit(FSEventType::DELETE, path);
      } else if (base_folders_.count(path)) {
        // The watches follow the moved folders to an unknown place, so they are removed. The path
        // stays in base_folders_ and is marked disconnected, which lets the poller watch it again
        // once a folder is back there.
        rm_watch_locked(path, true, true);
        disconnected_.insert(path);
        relocate_away(path);
      } else {
        std::string event_path = path;
        if (link_targets_.count(path)) {
          rm_watch_locked(path, false, true);
          if (auto link = target_to_link_.find(path); link != target_to_link_.end()) {
            // The listener knows the folder by its link, so the link's path is taken before the
            // records that lead to it are dropped.
            event_path = link->second;
            drop_link_locked(event_path);
          }
        }
        emit(FSEventType::DELETE, event_path);
      }
      break;
    }

    case IN_DELETE_SELF: {
      // The parent's IN_DELETE may have removed the path already; returning here avoids a second
      // DELETE for it.
      if (!paths_.count(path)) return;
      // Not recursive, because a folder must be empty before it can be deleted.
      rm_watch_locked(path, false, false);
      std::string event_path = path;
      if (auto link = target_to_link_.find(path); link != target_to_link_.end()) {
        event_path = link->second;
        drop_link_locked(event_path);
      }
      emit(FSEventType::DELETE, event_path);
      break;
    }

    case IN_UNMOUNT:
      // Each watch on the file system gets this notice, but only a base folder turns it into an
      // event. The kernel ends the watches itself, so the removal touches just the tables.
      if (!base_folders_.count(path)) return;
      rm_watch_locked(path, false, true);
      disconnected_.insert(path);
      relocate_away(path);
      break;

    default:
      RLOG_WARNING("No handler for inotify.{}", event_type_name(type));
  }
}

// Runs without mu_ held. An exception from the listener is logged and skips the rest of this
// outbox, but the calling thread goes on.
void InotifyWatcher::deliver(Outbox& out) {
  try {
    for (const auto& event : out.events) listener().on_event(event);
    if (!out.watch_limits.empty()) {
      // Read again because the setting can change while the program runs; the value from the
      // constructor serves when it cannot be read.
      long limit = read_max_user_watches();
      if (limit < 0) limit = max_user_watches_;
      for (const auto& [origin, unwatched] : out.watch_limits) listener().on_watch_limit(origin, unwatched, limit);
    }
    if (out.overflow) listener().on_overflow(*out.overflow);
  } catch (const std::exception& e) {
    RLOG_ERROR("the watcher's listener failed: {}", e.what());
  }
}

// ---------------------------------------------------------------------------
// Threads

void InotifyWatcher::reader_loop() {
  name_this_thread("Inotify loop");
  std::vector<char> buffer(8192);
  std::vector<InotifyNotification> batch;
  // With no timeout, the reader sleeps until inotify has data or end_threads raises the wake
  // counter.
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      RLOG_ERROR("inotify poll failed: {}", std::strerror(errno));
      return;
    }
    // Checked before the inotify descriptor, so a stop wins over unread notifications.
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      RLOG_ERROR("the inotify descriptor failed");
      return;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int pending = 0;
    // Asks how many bytes are waiting, to take them in one read. The starting size of 8192 is
    // enough for any single record, which matters because inotify refuses a read into a buffer too
    // small for the next one.
    if (::ioctl(fd_, FIONREAD, &pending) < 0 || pending <= 0) pending = static_cast<int>(buffer.size());
    if (static_cast<std::size_t>(pending) > buffer.size()) buffer.resize(static_cast<std::size_t>(pending));
    const ssize_t got = ::read(fd_, buffer.data(), static_cast<std::size_t>(pending));
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      RLOG_ERROR("reading inotify failed: {}", std::strerror(errno));
      return;
    }
    parse_inotify_records(buffer.data(), static_cast<std::size_t>(got), batch);
    if (batch.empty()) continue;
    {
      std::lock_guard lock(queue_mu_);
      // The batch is queued whole or not at all. With a limit of 1000, 990 queued and a batch of
      // 20, the batch is replaced by one OVERFLOW, which makes the translator rebuild the watches.
      // If the next batch does not fit either, the marker at the back is not repeated.
      if (queue_.size() + batch.size() > options_.max_queued_notifications) {
        if (queue_.empty() || queue_.back().kind != InotifyNotification::Kind::OVERFLOW) {
          RLOG_WARNING("the watcher's queue is full ({} notifications): dropping notifications", queue_.size());
          queue_.emplace_back().kind = InotifyNotification::Kind::OVERFLOW;
        }
      } else if (queue_.empty()) {
        queue_.swap(batch);
      } else {
        queue_.insert(queue_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      }
    }
    queue_cv_.notify_one();
    // parse_inotify_records appends, so old entries would otherwise be queued twice.
    batch.clear();
  }
}

void InotifyWatcher::translator_loop() {
  name_this_thread("Sync loop");
  std::vector<InotifyNotification> work;
  for (;;) {
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return !queue_.empty(); });
      // Taking the whole queue by a swap holds the reader up only briefly. What has been taken no
      // longer counts towards the queue limit.
      work.swap(queue_);
    }
    for (auto& n : work) {
      if (n.kind == InotifyNotification::Kind::STOP) return;
      Outbox out;
      {
        std::lock_guard lock(mu_);
        // After a stop the remaining notifications are skipped one by one until the STOP entry
        // ends the thread.
        if (stopped_) continue;
        try {
          if (n.kind == InotifyNotification::Kind::OVERFLOW) {
            RLOG_WARNING("inotify queue overflowed: changes may be unreported");
            resync_locked(out);
            // The kernel does not say what was lost, so the listener is given every base folder,
            // not just one.
            out.overflow.emplace(base_folders_.begin(), base_folders_.end());
          } else {
            handle_locked(n, out);
          }
        } catch (const std::exception& e) {
          // One failing notification does not end the thread, and events gathered before the
          // failure are still delivered below.
          RLOG_ERROR("handling {} failed: {}", n.to_string(), e.what());
        }
      }
      deliver(out);
    }
    work.clear();
  }
}

void InotifyWatcher::poller_loop() {
  name_this_thread("Poll base paths");
  const auto interval = std::chrono::duration<double>(options_.poll_interval);
  for (;;) {
    {
      std::unique_lock lock(poll_mu_);
      // The condition is tested before waiting too, so a stop set earlier is not missed. The
      // result is false when the interval has passed, which means it is time to poll; the first
      // poll thus comes one interval after the start.
      if (poll_cv_.wait_for(lock, interval, [this] { return poll_stop_; })) return;
    }
    try {
      poll_base_paths();
    } catch (const std::exception& e) {
      RLOG_ERROR("polling base folders failed: {}", e.what());
    }
  }
}

}  // namespace ruvela::fs
