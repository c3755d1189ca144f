/*
 * Runs the inotify-based watcher on real folders and compares the events it delivers with exact
 * expectations. The fixture creates a base folder and an outside folder, and a recording listener
 * stores what the watcher reports, under a mutex because callbacks can come from the watcher's
 * threads. Most tests watch the base, start the watcher, change files and then create a marker
 * file whose ADD shows that the earlier notifications have been translated. Tables of cases drive
 * the variants: single changes, loss of the base folder, queue overflow and expiry of unpaired
 * moves. Tests that lower kernel inotify limits first take an exclusive lock and put the old value
 * back.
 */
#include "fs/watcher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "fs/inotify_watcher.h"
#include "support/inotify_limits_lock.h"
#include "temp_dir.h"
#include "utils/string_enum.h"

namespace ruvela::fs {
namespace {

using testing::TempDir;
using ruvela::testing::InotifyLimitsLock;
using testing::write_file;
namespace fsys = std::filesystem;

// "ADD a/b +info": type, relative path (None when absent), whether file_info came.
std::string brief(const FSEvent& e) {
  // A rename of a to b therefore reads "DELETE a", "ADD b +info", while a RELOCATE without a path
  // reads "RELOCATE None".
  return std::string(utils::to_text(e.type)) + " " + e.path.value_or("None") + (e.file_info ? " +info" : "");
}

// Stores events twice: as objects in events_, whose indexes the tests use, and as text in log_,
// where overflows are interleaved so that their order relative to events can be checked. The
// waiting methods block on cv_ and re-evaluate their condition under mu_, and the getters return
// copies, so a test can inspect a result while the watcher keeps delivering.
class RecordingListener : public FSWatcherListener {
 public:
  void on_event(const FSEvent& event) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
      log_.push_back(brief(event));
    }
    cv_.notify_all();
    // Runs after mu_ is released, so a hook may call back into the listener or the watcher without
    // deadlocking on this mutex. The event is already recorded by then.
    if (hook) hook(event);
  }
  void on_overflow(const std::vector<std::string>& origins) override {
    {
      std::lock_guard lock(mu_);
      overflows_.push_back(origins);
      log_.push_back("OVERFLOW");
    }
    cv_.notify_all();
  }
  // Does not wake cv_, so no wait method can be used for limits. The test reads them straight
  // after watch(), which makes this call before it returns. Each entry holds the origin, the
  // number of unwatched folders and the limit, as text.
  void on_watch_limit(const std::string& origin, const std::vector<std::string>& unwatched, long max) override {
    std::lock_guard lock(mu_);
    limits_.push_back({origin, std::to_string(unwatched.size()), std::to_string(max)});
  }
  void check_base_paths() override {
    std::lock_guard lock(mu_);
    ++checks_;
  }

  // Waits up to five seconds for `ready(events)`; returns its last answer.
  bool wait(const std::function<bool(const std::vector<FSEvent>&)>& ready) {
    std::unique_lock lock(mu_);
    // The predicate form checks before sleeping, so an event recorded before the call is found at
    // once, and a wakeup without a match goes back to waiting.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ready(events_); });
  }
  // Waits for an event of `type` at `path` (relative), returns its index.
  std::size_t wait_for(FSEventType type, const std::string& path) {
    // SIZE_MAX stands for "not found" and is what a caller gets after a timeout, along with a
    // non-fatal test failure.
    std::size_t found = SIZE_MAX;
    wait([&](const std::vector<FSEvent>& events) {
      for (std::size_t i = 0; i < events.size(); ++i) {
        // The comma expression stores the index and then returns true. The scan starts at the
        // first event each time, so an older event with the same type and path also matches: tests
        // need a fresh name for each wait. An event without a path never equals a string.
        if (events[i].type == type && events[i].path == path) return found = i, true;
      }
      return false;
    });
    EXPECT_NE(found, SIZE_MAX) << "no " << utils::to_text(type) << " " << path;
    return found;
  }

  bool wait_overflow() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !overflows_.empty(); });
  }

  std::vector<FSEvent> events() const { return locked(events_); }
  std::vector<std::string> log() const { return locked(log_); }
  std::vector<std::vector<std::string>> overflows() const { return locked(overflows_); }
  std::vector<std::vector<std::string>> limits() const { return locked(limits_); }
  int checks() const { return locked(checks_); }

  // Read without the mutex, so it has to be set before the watcher starts delivering from its
  // threads.
  std::function<void(const FSEvent&)> hook;

 private:
  // The argument is bound by reference before the lock is taken, but it is read only for the copy,
  // which is made while the lock is held.
  template <class T>
  T locked(const T& value) const {
    std::lock_guard lock(mu_);
    return value;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FSEvent> events_;
  std::vector<std::string> log_;
  std::vector<std::vector<std::string>> overflows_;
  std::vector<std::vector<std::string>> limits_;
  int checks_ = 0;
};

// Sets a kernel setting under /proc/sys for one scope (tests run as root).
class ProcSetting {
 public:
  explicit ProcSetting(std::string path) : path_(std::move(path)) { old_ = read(); }
  ~ProcSetting() { restore(); }
  // Returns true only if the write succeeded and reading the file back gives the same number. A
  // refused write returns false with changed_ still unset, so there is nothing to restore.
  bool set(long value) {
    {
      std::ofstream out(path_);
      out << value << "\n";
      // The flush pushes the buffered text to the kernel here, so that a refusal shows up as a
      // stream error instead of being lost in the destructor.
      if (!out.flush()) return false;
    }
    // Set before the value is read back, so that the old setting is restored even when the kernel
    // accepted the write but stored another number.
    changed_ = true;
    return read() == value;
  }
  // May be called early and more than once: clearing changed_ turns the destructor's later call
  // into a no-op.
  void restore() {
    if (!changed_) return;
    std::ofstream(path_) << old_ << "\n";
    changed_ = false;
  }

 private:
  long read() const {
    // Stays -1 if the file cannot be opened, which set() then sees as a mismatch for a normal
    // limit.
    long value = -1;
    std::ifstream(path_) >> value;
    return value;
  }
  std::string path_;
  long old_ = -1;
  bool changed_ = false;
};

// Member order matters: tmp precedes the paths built from it, and the listener precedes the
// watcher that refers to it, so destruction goes the other way round. Each test starts with the
// non-exclusive form of the limits lock.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directory(base);
    fsys::create_directory(outside);
  }
  // The watcher is destroyed here, not with the members, so that a derived fixture can unmount the
  // base folder after it is gone.
  void TearDown() override { watcher.reset(); }

  void make_watcher(InotifyWatcherOptions options = {}) {
    watcher = std::make_unique<InotifyWatcher>(listener, std::move(options));
  }
  // Because watch() comes before start(), the RELOCATE it reports is event 0, and the events of
  // later changes follow it.
  void start(InotifyWatcherOptions options = {}) {
    make_watcher(std::move(options));
    watcher->watch(base);
    watcher->start();
  }
  // Creates `name` under the base folder and waits for its ADD: every
  // notification made before it has then been translated.
  std::size_t sync_marker(const std::string& name = "zz-end") {
    // The name must not exist yet and must not have been used by an earlier marker in the same
    // test: an existing file gives no ADD, and an old ADD would end the wait too soon.
    write_file(fsys::path(base) / name, "");
    return listener.wait_for(FSEventType::ADD, name);
  }

  void lock_limits_exclusively() {
    // The lock held so far is released before the exclusive one is requested, so the test never
    // holds both. For a moment it holds neither, so limits may be changed only after this method
    // returns.
    limits_lock.reset();
    limits_lock.emplace(true);
  }

  std::optional<InotifyLimitsLock> limits_lock{std::in_place, false};
  TempDir tmp;
  const std::string base = (tmp / "base").string();
  const std::string outside = (tmp / "outside").string();
  RecordingListener listener;
  std::unique_ptr<InotifyWatcher> watcher;
};

TEST_F(WatcherTest, WatchReportsWhereTheBaseFolderIs) {
  make_watcher();
  const std::string missing = (tmp / "missing").string();
  // The trailing slash must be dropped: the origin reported below is the plain base path. The
  // watcher is never started, and the events are read without waiting, so watch() has to deliver
  // them itself.
  watcher->watch(base + "/");
  watcher->watch(missing);
  auto events = listener.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, FSEventType::RELOCATE);
  EXPECT_EQ(events[0].origin, base);
  EXPECT_EQ(events[0].path, base);
  EXPECT_EQ(events[0].changestamp, -1.0);
  ASSERT_TRUE(events[0].file_info);
  EXPECT_TRUE(events[0].file_info->is_dir());
  EXPECT_EQ(brief(events[1]), "RELOCATE None");
  EXPECT_EQ(events[1].origin, missing);
  EXPECT_TRUE(watcher->exists(base));
  EXPECT_FALSE(watcher->exists(missing));
  EXPECT_TRUE(watcher->is_disconnected(missing));
}

// One change made under a running watcher, and exactly the events it must give.
struct ChangeCase {
  // A null setup or check is skipped, but act has to be set. The expected strings are in the
  // format of brief(), with paths relative to the base folder, and their order counts.
  const char* name;
  std::function<void(const fsys::path& base, const fsys::path& outside)> setup;
  std::function<void(const fsys::path& base, const fsys::path& outside)> act;
  std::vector<std::string> expected;
  // Further checks once the events came (watches, later changes).
  std::function<void(InotifyWatcher&, RecordingListener&, const fsys::path& base)> check;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// messages instead of its raw bytes.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class WatcherChangeTest : public WatcherTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(WatcherChangeTest, ReportsExactlyTheChange) {
  const ChangeCase& c = GetParam();
  if (c.setup) c.setup(base, outside);
  start();
  // Skips what watch() reported, so the events from here up to the marker are those caused by act.
  // Setup runs before start() and therefore adds none.
  const std::size_t first = listener.events().size();
  c.act(base, outside);
  const std::size_t marker = sync_marker();
  auto events = listener.events();
  std::vector<std::string> got;
  for (std::size_t i = first; i < marker; ++i) {
    EXPECT_EQ(events[i].origin, base);
    // Tells events of real changes, which carry a time, from the RELOCATE of watch(), whose
    // changestamp is -1.0.
    EXPECT_GT(events[i].changestamp, 1e9);
    got.push_back(brief(events[i]));
  }
  EXPECT_EQ(got, c.expected);
  if (c.check) c.check(*watcher, listener, base);
}

void make_dirs(const fsys::path& p) { fsys::create_directories(p); }

// After a folder appears, a file made deep inside it afterwards is reported.
void expect_watched(InotifyWatcher& w, RecordingListener& l, const fsys::path& base,
                    const std::vector<std::string>& folders) {
  // These checks do not wait, so the caller must already have synchronised with the watcher. The
  // list must not be empty, and its last entry should be the deepest folder, since that is where
  // the new file is made.
  for (const auto& f : folders) EXPECT_TRUE(w.exists((base / f).string())) << f;
  const std::string deep = folders.back() + "/later.txt";
  write_file(base / deep, "x");
  l.wait_for(FSEventType::ADD, deep);
}

// Something created in place gives a plain ADD, while something renamed or moved in gives an ADD
// with file info. A rename inside the tree gives DELETE for the old path first, then ADD for the
// new one.
const ChangeCase kChangeCases[] = {
    {"CreateAndWrite", nullptr, [](auto& b, auto&) { write_file(b / "a.txt", "x"); },
     {"ADD a.txt", "MODIFY a.txt"}, nullptr},
    {"DeleteFile", [](auto& b, auto&) { write_file(b / "a", "x"); }, [](auto& b, auto&) { fsys::remove(b / "a"); },
     {"DELETE a"}, nullptr},
    {"RenameInFolder", [](auto& b, auto&) { write_file(b / "a", "x"); },
     [](auto& b, auto&) { fsys::rename(b / "a", b / "b"); }, {"DELETE a", "ADD b +info"}, nullptr},
    {"RenameAcrossFolders",
     [](auto& b, auto&) {
       make_dirs(b / "d1");
       make_dirs(b / "d2");
       write_file(b / "d1/a", "x");
     },
     [](auto& b, auto&) { fsys::rename(b / "d1/a", b / "d2/a"); }, {"DELETE d1/a", "ADD d2/a +info"}, nullptr},
    {"MoveOutOfTree", [](auto& b, auto&) { write_file(b / "a", "x"); },
     [](auto& b, auto& o) { fsys::rename(b / "a", o / "a"); }, {"DELETE a"}, nullptr},
    {"MoveTreeInFromOutside",
     [](auto&, auto& o) {
       // Three nested folders and a file exist before the move. A single ADD for t is expected,
       // with no events for its contents, yet each level has to be watched afterwards.
       make_dirs(o / "t/u/v");
       write_file(o / "t/u/f", "x");
     },
     [](auto& b, auto& o) { fsys::rename(o / "t", b / "t"); }, {"ADD t +info"},
     [](auto& w, auto& l, auto& b) { expect_watched(w, l, b, {"t", "t/u", "t/u/v"}); }},
    {"RenameFolderKeepsItsTreeWatched", [](auto& b, auto&) { make_dirs(b / "d/e"); },
     [](auto& b, auto&) { fsys::rename(b / "d", b / "r"); }, {"DELETE d", "ADD r +info"},
     [](auto& w, auto& l, auto& b) {
       EXPECT_FALSE(w.exists((b / "d").string()));
       EXPECT_FALSE(w.exists((b / "d/e").string()));
       expect_watched(w, l, b, {"r", "r/e"});
     }},
    // Changes made in a folder right after its rename, before the watcher
    // read the rename, are reported under the new path (the folder's watch
    // follows it; it is not dropped and made again).
    {"ChangesRightAfterAFolderRename",
     [](auto& b, auto&) {
       make_dirs(b / "d/e");
       write_file(b / "d/a", "x");
     },
     [](auto& b, auto&) {
       // The file a existed before the rename, so writing to it gives only MODIFY r/a, while
       // r/e/new is created and so gives ADD and then MODIFY.
       fsys::rename(b / "d", b / "r");
       write_file(b / "r/a", "");
       write_file(b / "r/e/new", "z");
     },
     {"DELETE d", "ADD r +info", "MODIFY r/a", "ADD r/e/new", "MODIFY r/e/new"},
     [](auto& w, auto& l, auto& b) {
       EXPECT_FALSE(w.exists((b / "d").string()));
       expect_watched(w, l, b, {"r", "r/e"});
     }},
    // A folder made in a folder that is renamed at once: when its creation
    // is read, its path is gone; it is watched at its new path once the
    // rename is read, and what is made in it later is reported.
    {"FolderMadeInAFolderRenamedAtOnce", [](auto& b, auto&) { make_dirs(b / "d"); },
     [](auto& b, auto&) {
       fsys::create_directory(b / "d/new");
       fsys::rename(b / "d", b / "r");
     },
     {"ADD d/new", "DELETE d", "ADD r +info"},
     [](auto& w, auto& l, auto& b) { expect_watched(w, l, b, {"r", "r/new"}); }},
    {"DeleteAndRecreateFolder", [](auto& b, auto&) { make_dirs(b / "sub/inner"); },
     [](auto& b, auto&) {
       // The new folder has the path of the old one, so the watcher must drop the old watches,
       // including the one for sub/inner, and still watch the new sub. The deletions come deepest
       // first.
       fsys::remove_all(b / "sub");
       fsys::create_directory(b / "sub");
     },
     {"DELETE sub/inner", "DELETE sub", "ADD sub"},
     [](auto& w, auto& l, auto& b) {
       EXPECT_FALSE(w.exists((b / "sub/inner").string()));
       expect_watched(w, l, b, {"sub"});
     }},
    {"CreateSymlink", nullptr, [](auto& b, auto& o) { fsys::create_directory_symlink(o, b / "ln"); },
     {"ADD ln"}, nullptr},
    {"NameNotUtf8Ignored", nullptr, [](auto& b, auto&) { write_file(b / "bad\xff", "x"); }, {}, nullptr},
};

// The case name becomes part of the test name, so it has to be unique in the table and consist of
// characters GoogleTest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Watcher, WatcherChangeTest, ::testing::ValuesIn(kChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatcherTest, NestedBaseFolderOwnsItsEvents) {
  const std::string inner = base + "/inner";
  fsys::create_directory(inner);
  start();
  watcher->watch(inner);  // already watched as part of the outer tree
  write_file(fsys::path(inner) / "f", "x");
  write_file(fsys::path(base) / "g", "x");
  // Returns a copy of the event, because the vector it indexes is a temporary that is gone once
  // the call ends.
  auto at = [&](std::size_t i) { return listener.events()[i]; };
  // The innermost base folder claims the event: the path is "f" with origin inner, not "inner/f"
  // with origin base. After the unwatch below, a similar file is reported as "inner/h" from base.
  EXPECT_EQ(at(listener.wait_for(FSEventType::ADD, "f")).origin, inner);
  EXPECT_EQ(at(listener.wait_for(FSEventType::ADD, "g")).origin, base);

  // Unwatching the inner base folder leaves the outer one following it.
  watcher->unwatch(inner);
  EXPECT_TRUE(watcher->exists(inner));
  write_file(fsys::path(inner) / "h", "x");
  EXPECT_EQ(at(listener.wait_for(FSEventType::ADD, "inner/h")).origin, base);
}

// The base folder itself goes away while watched.
struct BaseGoneCase {
  const char* name;
  bool mounted;  // the base folder is a mount point of its own
  std::function<void(const std::string& base, const std::string& outside)> act;
  std::vector<std::string> expected;  // events after the RELOCATE of watch
  // True for a folder moved away or unmounted, which gives a RELOCATE without a path. False for a
  // deleted one, which gives DELETE for "." instead.
  bool disconnected;
};
void PrintTo(const BaseGoneCase& c, std::ostream* os) { *os << c.name; }

class WatcherBaseGoneTest : public WatcherTest, public ::testing::WithParamInterface<BaseGoneCase> {
 protected:
  void TearDown() override {
    WatcherTest::TearDown();
    // Runs after the watcher is destroyed and before the temporary folder is removed. If the test
    // has already unmounted the folder, or the mount failed, this call fails and its result is
    // ignored.
    if (GetParam().mounted) ::umount2(base.c_str(), MNT_DETACH);
  }
};

TEST_P(WatcherBaseGoneTest, IsReported) {
  const BaseGoneCase& c = GetParam();
  // The mount must come before sub is created and the watches are added, so that both are on the
  // mounted file system and not on the folder hidden beneath it.
  if (c.mounted && ::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount here";
  fsys::create_directory(base + "/sub");
  start();
  c.act(base, outside);
  // No marker can be made in a base folder that is gone, so the test waits for a count: the
  // RELOCATE of watch plus the expected events, 1 + 2 = 3 for the deleted folder. On a timeout,
  // the comparison below shows what is missing.
  listener.wait([&](auto& events) { return events.size() >= 1 + c.expected.size(); });
  auto events = listener.events();
  std::vector<std::string> got;
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].origin, base);
    got.push_back(brief(events[i]));
  }
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(watcher->is_disconnected(base), c.disconnected);
  EXPECT_FALSE(watcher->exists(base));
  EXPECT_FALSE(watcher->exists(base + "/sub"));
}

INSTANTIATE_TEST_SUITE_P(
    Watcher, WatcherBaseGoneTest,
    ::testing::Values(
        BaseGoneCase{"MovedAway", false, [](auto& b, auto& o) { fsys::rename(b, o + "/moved"); },
                     {"RELOCATE None"}, true},
        BaseGoneCase{"Deleted", false, [](auto& b, auto&) { fsys::remove(b + "/sub"), fsys::remove(b); },
                     {"DELETE sub", "DELETE ."}, false},
        BaseGoneCase{"Unmounted", true, [](auto& b, auto&) { ASSERT_EQ(::umount(b.c_str()), 0); },
                     {"RELOCATE None"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatcherTest, BaseFolderBehindSymlinkReportsUnderTheLink) {
  const std::string link = (tmp / "link").string();
  fsys::create_directory_symlink(base, link);
  make_watcher();
  watcher->watch(link);
  watcher->start();
  EXPECT_TRUE(watcher->exists(link));
  fsys::create_directory(fsys::path(link) / "d");
  listener.wait_for(FSEventType::ADD, "d");
  // The folder was made through the link and the file is made through the real path; both must be
  // reported relative to the link, which is the watched origin.
  write_file(fsys::path(base) / "d" / "f", "x");
  const std::size_t added = listener.wait_for(FSEventType::ADD, "d/f");
  EXPECT_EQ(listener.events().at(added).origin, link);

  watcher->unwatch(link);
  EXPECT_FALSE(watcher->exists(link));
  EXPECT_EQ(watcher->watch_count(), 0u);
}

TEST_F(WatcherTest, PollNoticesBaseFolderGoneAndBack) {
  make_watcher();  // not started: the poller round is run by hand
  watcher->watch(base);
  const auto away = fsys::path(outside) / "away";
  fsys::rename(base, away);
  watcher->poll_base_paths();
  // The listener is called when the state changes, not once per round: gone gives 1, still gone
  // stays at 1, and back gives 2.
  EXPECT_EQ(listener.checks(), 1);
  EXPECT_TRUE(watcher->is_disconnected(base));
  EXPECT_FALSE(watcher->exists(base));
  watcher->poll_base_paths();
  EXPECT_EQ(listener.checks(), 1);  // nothing changed

  fsys::rename(away, base);
  watcher->poll_base_paths();
  EXPECT_EQ(listener.checks(), 2);
  EXPECT_FALSE(watcher->is_disconnected(base));
}

TEST_F(WatcherTest, PollWatchesARecreatedBaseFolderAgain) {
  start();
  fsys::remove(base);
  // The deletion must have been handled before the folder is made again, or the poll might still
  // find the old watch in place.
  listener.wait_for(FSEventType::DELETE, ".");
  fsys::create_directory(base);
  watcher->poll_base_paths();
  EXPECT_EQ(listener.checks(), 1);
  EXPECT_TRUE(watcher->exists(base));
  sync_marker();
}

// Notifications lost, in the kernel's queue or in the watcher's own.
struct OverflowCase {
  const char* name;
  long kernel_queue;           // max_queued_events for the instance; 0: unchanged
  std::size_t watcher_queue;   // max_queued_notifications
  long max_events_before;      // events translated before the overflow
};
void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

class WatcherOverflowTest : public WatcherTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(WatcherOverflowTest, AsksForRescanInOrderAndFollowsMissedRenames) {
  const OverflowCase& c = GetParam();
  fsys::create_directory(base + "/d");
  InotifyWatcherOptions options;
  options.max_queued_notifications = c.watcher_queue;
  // The exclusive lock comes first because the setting applies to the whole system. It is restored
  // when this block ends, or on a skip, so the lowered value is in force just while the watcher is
  // created.
  if (c.kernel_queue) {
    lock_limits_exclusively();
    ProcSetting queued("/proc/sys/fs/inotify/max_queued_events");
    if (!queued.set(c.kernel_queue)) GTEST_SKIP() << "max_queued_events cannot be lowered here";
    make_watcher(options);  // the instance keeps the value it was created with
  } else {
    make_watcher(options);
  }
  watcher->watch(base);
  // Made before the reader runs, so that the queue surely overflows, and the
  // rename is among the lost notifications.
  for (int i = 0; i < 40; ++i) write_file(fsys::path(base) / ("f" + std::to_string(i)), "");
  fsys::rename(base + "/d", base + "/r");
  watcher->start();
  ASSERT_TRUE(listener.wait_overflow());
  sync_marker("after");  // the queue is drained again
  auto log = listener.log();
  auto overflow = std::find(log.begin(), log.end(), "OVERFLOW");
  ASSERT_NE(overflow, log.end());
  // An overflow at log index 1 has only the RELOCATE before it, so 1 - 1 = 0 translated events.
  // With the kernel queue of 16, it may be at index 17 at the latest.
  EXPECT_LE(overflow - log.begin() - 1, c.max_events_before);  // after the RELOCATE of watch
  EXPECT_LT(overflow, std::find(log.begin(), log.end(), "ADD after"));
  EXPECT_EQ(listener.overflows().at(0), std::vector<std::string>{base});

  // The watch table was rebuilt: the renamed folder is followed at its new path.
  EXPECT_TRUE(watcher->exists(base + "/r"));
  EXPECT_FALSE(watcher->exists(base + "/d"));
  write_file(fsys::path(base) / "r" / "f", "");
  listener.wait_for(FSEventType::ADD, "r/f");
}

// The 40 new files give at least 40 notifications, more than either small queue holds. The first
// case keeps the watcher's queue at 1 << 20 so that just the kernel's overflows; the second leaves
// the kernel's setting alone and caps the watcher's queue at 8.
INSTANTIATE_TEST_SUITE_P(Watcher, WatcherOverflowTest,
                         ::testing::Values(OverflowCase{"KernelQueue", 16, 1 << 20, 16},
                                           OverflowCase{"WatcherQueue", 0, 8, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unpaired move sources (moved out of the tree) are dropped after their expiry
// or beyond the cap, measured with an injected clock.
struct ExpiryCase {
  const char* name;
  int moves;
  double advance;
  std::size_t left;
};
void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }

class WatcherExpiryTest : public WatcherTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(WatcherExpiryTest, PendingMovesExpire) {
  const ExpiryCase& c = GetParam();
  for (int i = 0; i < c.moves; ++i) write_file(fsys::path(base) / std::to_string(i), "");
  // Atomic because the test advances it while the running watcher reads it.
  std::atomic<double> clock{1000.0};
  InotifyWatcherOptions options;
  options.move_expiry = 2.0;
  options.max_pending_moves = 3;
  options.now = [&] { return clock.load(); };
  start(options);
  for (int i = 0; i < c.moves; ++i) {
    fsys::rename(fsys::path(base) / std::to_string(i), fsys::path(outside) / std::to_string(i));
    // Waiting for each DELETE before the next rename makes sure that every move source has been
    // processed before the clock is advanced.
    listener.wait_for(FSEventType::DELETE, std::to_string(i));
  }
  clock = clock + c.advance;
  // Gives the watcher another notification to process after the clock moved. With an expiry of
  // 2.0, moves aged 1.5 are kept and moves aged 2.5 are dropped; with 5 moves and a cap of 3,
  // three remain.
  sync_marker();
  EXPECT_EQ(watcher->pending_move_count(), c.left);
}

INSTANTIATE_TEST_SUITE_P(Watcher, WatcherExpiryTest,
                         ::testing::Values(ExpiryCase{"KeptWithinExpiry", 2, 1.5, 2},
                                           ExpiryCase{"DroppedAfterExpiry", 2, 2.5, 0},
                                           ExpiryCase{"CappedAtMaximum", 5, 0.0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// How many more inotify watches this user may add now, up to `folders.size()`.
int free_watch_slots(const std::vector<std::string>& folders) {
  // The watch limit counts per user, not per inotify instance, so this separate instance draws on
  // the same allowance as the watcher. It stops at the first refusal and gives its watches back;
  // if no instance can be created, the result is 0.
  int fd = inotify_init1(IN_CLOEXEC);
  std::vector<int> wds;
  for (const auto& f : folders) {
    int wd = inotify_add_watch(fd, f.c_str(), IN_CREATE);
    if (wd < 0) break;
    wds.push_back(wd);
  }
  for (int wd : wds) inotify_rm_watch(fd, wd);
  close(fd);
  return static_cast<int>(wds.size());
}

TEST_F(WatcherTest, WatchLimitIsReportedOnceAndWatchingGoesOn) {
  std::vector<std::string> folders{base};
  for (int i = 0; i < 10; ++i) {
    folders.push_back(base + "/d" + std::to_string(i));
    fsys::create_directory(folders.back());
  }
  make_watcher();
  lock_limits_exclusively();
  ProcSetting limit_setting("/proc/sys/fs/inotify/max_user_watches");
  // Find a limit that leaves between 1 and 9 of the 11 folders watchable
  // (other processes of this user hold watches we cannot see).
  long limit = 4, too_low = 0, too_high = -1;
  int free = 0;
  // Doubles the limit until an upper bound is known, then bisects. If 20 watches are in use
  // elsewhere, limits 4, 8 and 16 leave none free, 32 leaves all 11 folders watchable, and (16 +
  // 32) / 2 = 24 leaves 4, which is accepted.
  for (int tries = 0; tries < 64; ++tries) {
    if (!limit_setting.set(limit)) GTEST_SKIP() << "max_user_watches cannot be lowered here";
    free = free_watch_slots(folders);
    if (free >= 1 && free <= 9) break;
    (free == 0 ? too_low : too_high) = limit;
    limit = too_high < 0 ? limit * 2 : (too_low + too_high) / 2;
  }
  if (free < 1 || free > 9) GTEST_SKIP() << "no stable watch limit could be set";

  watcher->watch(base);
  // The low limit is needed only while watch() adds its watches. The limit callback has been made
  // by then, so the list is read without waiting.
  limit_setting.restore();
  auto limits = listener.limits();
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0][0], base);
  EXPECT_EQ(limits[0][2], std::to_string(limit));
  int watched = 0;
  for (const auto& f : folders) watched += watcher->exists(f);
  // The watcher must get exactly as many watches as the probe did. With 4 free, 4 of the 11
  // folders are watched and the report counts 11 - 4 = 7.
  EXPECT_EQ(watched, free);
  // Every folder left out is reported (none of them has a watched parent left out).
  EXPECT_EQ(limits[0][1], std::to_string(folders.size() - free));

  watcher->start();
  sync_marker();  // the base folder itself is still followed
}

int thread_count() {
  // The kernel lists one entry per thread of the whole process here, so tests compare against a
  // count taken beforehand instead of a fixed number.
  return static_cast<int>(std::distance(fsys::directory_iterator("/proc/self/task"), fsys::directory_iterator{}));
}

TEST_F(WatcherTest, StartAndStopOwnTheirThreads) {
  const int threads = thread_count();
  auto w = create_fs_watcher(listener);  // default 32 s poll interval
  w->watch(base);
  w->start();
  EXPECT_EQ(thread_count(), threads + 3);
  try {
    w->start();
    ADD_FAILURE() << "second start did not throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "InotifyWatcher is already running.");
  }
  const auto begin = std::chrono::steady_clock::now();
  w->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));  // no sleeping through the poll
  EXPECT_FALSE(w->is_running());
  EXPECT_EQ(thread_count(), threads);
  // A second stop must be harmless. Further down, reset() without a stop must end the threads as
  // well.
  w->stop();

  w->start();  // restartable
  write_file(fsys::path(base) / "a", "");
  listener.wait_for(FSEventType::ADD, "a");
  w.reset();
  EXPECT_EQ(thread_count(), threads);
}

TEST_F(WatcherTest, ListenerMayUnwatchFromOnEvent) {
  std::promise<void> unwatched;
  std::atomic<bool> once{false};
  listener.hook = [&](const FSEvent& e) {
    // The exchange lets the body run once; a second set_value() on the same promise would throw.
    if (e.type == FSEventType::ADD && !once.exchange(true)) {
      watcher->unwatch(base);  // on the watcher's own thread, lock not held
      unwatched.set_value();
    }
  };
  start();
  write_file(fsys::path(base) / "a", "");
  // The bounded wait turns an unwatch that blocks inside the callback into a test failure after
  // five seconds.
  ASSERT_EQ(unwatched.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(watcher->exists(base));
}

TEST(WatcherTextTest, RendersEventsAndNotifications) {
  FSEvent e;
  e.origin = "/x";
  e.path = "a/b";
  EXPECT_EQ(e.to_string(), "FSEvent(type='ADD', origin='/x', path='a/b')");
  e.type = FSEventType::RELOCATE;
  e.path.reset();
  EXPECT_EQ(e.to_string(), "FSEvent(type='RELOCATE', origin='/x', path=None)");

  // A read of two records: the second one's name is padded with NULs.
  std::vector<char> bytes;
  // Lays out a record as the kernel does: the fixed header, then len bytes of name. Resizing pads
  // the name, so "b" with 16 becomes one letter and 15 NULs, and a length of 0 adds no name bytes.
  auto add = [&](int wd, std::uint32_t mask, std::uint32_t cookie, std::string name, std::uint32_t len) {
    inotify_event h{wd, mask, cookie, len};
    bytes.insert(bytes.end(), reinterpret_cast<char*>(&h), reinterpret_cast<char*>(&h) + sizeof h);
    name.resize(len, '\0');
    bytes.insert(bytes.end(), name.begin(), name.end());
  };
  add(3, IN_MOVED_TO | IN_ISDIR, 7, "", 0);
  add(0, IN_CREATE, 0, "zero", 16);  // invalid ID: skipped
  add(4, IN_CREATE | IN_CLOSE_WRITE, 0, "b", 16);
  add(-1, IN_Q_OVERFLOW, 0, "", 0);
  std::vector<InotifyNotification> out;
  parse_inotify_records(bytes.data(), bytes.size(), out);
  // Four records go in and three come out: the one with ID 0 is dropped, but the overflow record
  // is kept although its ID is -1.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].is_dir());
  EXPECT_EQ(out[0].event_type(), IN_MOVED_TO);
  out[0].path = "/x";
  // The mask is printed whole, IN_ISDIR (1073741824) plus IN_MOVED_TO (128), while event_type()
  // leaves the folder flag out. An empty name is shown as None.
  EXPECT_EQ(out[0].to_string(), "Event(wd=3, mask=1073741952, cookie=7, name=None, path='/x')");
  EXPECT_EQ(out[1].name, "b");
  EXPECT_EQ(out[1].event_type(), IN_CLOSE_WRITE);  // CLOSE_WRITE ranks before CREATE
  EXPECT_EQ(out[2].kind, InotifyNotification::Kind::OVERFLOW);
}

}  // namespace
}  // namespace ruvela::fs
