/*
 * Merges and moves folder trees and compares both sides with the expected state, on one device and
 * across two. A Layout describes a tree as data: build writes it to disk and tree reads it back in
 * the same form, so states compare with a plain equality. Places supplies the two folders and
 * decides whether they share a device. For the undo tests an observer passed to merge_folder first
 * counts the entries, then stops a fresh merge at each of them in turn, and identity shows whether
 * the original files came back rather than copies.
 */
#include "fs/merge.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "fs/errors.h"
#include "fs/file_ops.h"
#include "temp_dir.h"

namespace ruvela::fs {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fsys = std::filesystem;

// A tree as relative path -> content; a folder's path ends with "/" and has
// no content.
using Layout = std::map<std::string, std::string>;

// All built files carry this one time, so a merge cannot tell two of them apart by age.
constexpr double kTime = 1600000000.25;

// The map iterates in byte order and "d/" is a prefix of "d/x", so a folder is created before the
// files in it. Layouts must list folders explicitly, because tree reports them and the comparison
// would fail otherwise.
void build(const fsys::path& root, const Layout& layout) {
  for (const auto& [rel, content] : layout) {
    if (rel.ends_with('/')) {
      fsys::create_directories(root / rel);
    } else {
      write_file(root / rel, content);
      // The time is set after writing, as writing would replace it with the current one.
      set_mtime(root / rel, kTime);
    }
  }
}

Layout tree(const fsys::path& root) {
  Layout out;
  for (const auto& entry : fsys::recursive_directory_iterator(root)) {
    const auto rel = fsys::relative(entry.path(), root).string();
    // The trailing slash keeps a folder "n/" distinct from a file "n", which the case of a folder
    // over a file depends on.
    if (entry.is_directory()) out[rel + "/"] = "";
    else out[rel] = read_file(entry.path());
  }
  return out;
}

// What an undo must give back besides names and contents: each file's inode
// (it was moved back, not copied) and time, each item's permission bits.
std::map<std::string, std::string> identity(const fsys::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fsys::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    const auto rel = fsys::relative(entry.path(), root).string();
    // A folder contributes its mode alone, because entries moved out and back change its
    // modification time even after a perfect undo. The mode is printed in decimal, so 0751 appears
    // as "489".
    out[rel] = S_ISDIR(st.st_mode) ? std::to_string(st.st_mode & 07777)
                                   : std::to_string(st.st_ino) + " " + std::to_string(st.st_mode & 07777) + " " +
                                         std::to_string(st.st_mtim.tv_sec);
  }
  return out;
}

// A temporary folder on the tmpfs at /dev/shm, which is usually another
// device than the temporary folder.
class ShmDir {
 public:
  // mkdtemp replaces the X characters in place and therefore needs a writable buffer. If it fails,
  // path_ stays empty, which Places::make takes as having no second device.
  ShmDir() {
    std::string tmpl = "/dev/shm/ruvela-test-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of the destructor.
    if (!path_.empty()) fsys::remove_all(path_, ec);
  }
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

dev_t device_of(const fsys::path& p) {
  // stat follows links, so a path that is itself a link is judged by the folder it leads to.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_dev;
}

// Two folders to merge: on one device, or (cross_device) the source on
// /dev/shm; null when that is not another device here.
struct Places {
  // These two members own the folders on disk, so source and target are usable only while the
  // Places object lives.
  TempDir dir;
  ShmDir shm;
  fsys::path source;
  fsys::path target;
  static std::unique_ptr<Places> make(bool cross_device) {
    auto p = std::make_unique<Places>();
    p->target = p->dir / "target";
    fsys::create_directory(p->target);
    if (!cross_device) {
      p->source = p->dir / "source";
    } else {
      // A merge on a single device would pass through the wrong code path and prove nothing about
      // copying, so the caller is told to skip.
      if (p->shm.path().empty() || device_of(p->shm.path()) == device_of(p->dir.path())) return nullptr;
      p->source = p->shm.path() / "source";
    }
    fsys::create_directory(p->source);
    return p;
  }
};

// One merge with both trees before and after it. The expected target is the same in both modes,
// while source_after describes what stays behind when entries are moved.
struct MergeCase {
  const char* name;
  Layout source;
  Layout target;
  Layout source_after;  // on one device; across devices the source stays whole
  Layout target_after;
};

// An empty source_after means that every entry left the source, including folders emptied by
// merging. On a conflict the incoming item takes the name and the existing one is numbered: "new1"
// ends up as f.txt and "old1" as "f (2).txt".
const std::vector<MergeCase> kCases = {
    {"a missing entry is moved", {{"a.txt", "A"}, {"d/", ""}, {"d/b.txt", "B"}}, {}, {},
     {{"a.txt", "A"}, {"d/", ""}, {"d/b.txt", "B"}}},
    {"two folders merge at every depth",
     {{"d/", ""}, {"d/x", "X"}, {"d/e/", ""}, {"d/e/deep", "D"}},
     {{"d/", ""}, {"d/y", "Y"}, {"d/e/", ""}, {"d/e/other", "O"}},
     {},
     {{"d/", ""}, {"d/x", "X"}, {"d/y", "Y"}, {"d/e/", ""}, {"d/e/deep", "D"}, {"d/e/other", "O"}}},
    {"an empty target folder is replaced", {{"d/", ""}, {"d/x", "X"}}, {{"d/", ""}}, {}, {{"d/", ""}, {"d/x", "X"}}},
    {"the same file is left with the source", {{"s.txt", "same"}}, {{"s.txt", "same"}}, {{"s.txt", "same"}},
     {{"s.txt", "same"}}},
    // Same size, same time: only the content tells them apart.
    {"another content of the same size and time keeps both", {{"f.txt", "new1"}}, {{"f.txt", "old1"}}, {},
     {{"f.txt", "new1"}, {"f (2).txt", "old1"}}},
    {"a folder over a file keeps both", {{"n/", ""}, {"n/x", "X"}}, {{"n", "file"}}, {},
     {{"n/", ""}, {"n/x", "X"}, {"n (2)", "file"}}},
};

void run_cases(bool cross_device) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto places = Places::make(cross_device);
    if (!places) GTEST_SKIP() << "/dev/shm is not another device here";
    build(places->source, c.source);
    build(places->target, c.target);
    std::atomic<bool> cancelled{false};
    // Nothing sets the flag here, so true means that the merge ran to its end.
    EXPECT_TRUE(merge_folder(places->source, places->target, cancelled));
    EXPECT_EQ(tree(places->target), c.target_after);
    // The directory iterator in tree throws on a missing root, so this also requires that the
    // source folder itself still exists after its entries have left.
    EXPECT_EQ(tree(places->source), cross_device ? c.source : c.source_after);
  }
}

TEST(MergeFolder, MergesEntryByEntry) { run_cases(false); }

TEST(MergeFolder, CopiesAcrossDevicesByTheSameRules) { run_cases(true); }

// Every kind of step at once: moved, merged into, replacing an empty
// folder (with its own modes), renamed aside, skipped.
const Layout kMixedSource = {{"a.txt", "A"},   {"d/", ""},         {"d/x", "X"},    {"e/", ""},
                           {"e/y", "Y"},     {"f.txt", "new1"},  {"s.txt", "same"}, {"g/", ""},
                           {"g/h/", ""},     {"g/h/z", "Z"}};
// Set against kMixedSource, a.txt and g/ are missing here, d/ has another child, e/ is empty,
// f.txt differs in content only and s.txt is identical.
const Layout kMixedTarget = {{"d/", ""}, {"d/w", "W"}, {"e/", ""}, {"f.txt", "old1"}, {"s.txt", "same"}};

// Stops the merge at each entry in turn (cancelled, or failing there as a
// disk error would) and expects both trees exactly as they were.
void expect_undone_at_every_entry(bool cross_device, bool fail) {
  int entries = 0;
  {
    auto places = Places::make(cross_device);
    if (!places) GTEST_SKIP() << "/dev/shm is not another device here";
    build(places->source, kMixedSource);
    build(places->target, kMixedTarget);
    std::atomic<bool> cancelled{false};
    // This undisturbed run counts how often the observer is called, which gives the range of
    // stopping points for the loop below.
    ASSERT_TRUE(merge_folder(places->source, places->target, cancelled, [&](const fsys::path&) { ++entries; }));
  }
  // The source has six top-level entries, so a smaller count would mean that some of them were
  // never announced and the loop would miss them.
  ASSERT_GT(entries, 5);
  for (int stop_at = 1; stop_at <= entries; ++stop_at) {
    SCOPED_TRACE("stopped at entry " + std::to_string(stop_at));
    // No null check is needed, since the counting run above has already passed the same test for a
    // second device.
    auto places = Places::make(cross_device);
    build(places->source, kMixedSource);
    build(places->target, kMixedTarget);
    // The empty folder e is replaced during the merge, so its unusual mode shows whether the undo
    // brings back the original permissions. It must be set before the snapshots are taken.
    fsys::permissions(places->target / "e", fsys::perms(0751));
    const auto source_before = identity(places->source);
    const auto target_before = identity(places->target);
    std::atomic<bool> cancelled{false};
    int seen = 0;
    const auto observe = [&](const fsys::path&) {
      // Comparing for equality makes the observer act once, even if it is called again while the
      // merge is winding down.
      if (++seen != stop_at) return;
      if (fail) throw Error("the disk failed", EIO);
      cancelled = true;
    };
    if (fail) {
      try {
        merge_folder(places->source, places->target, cancelled, observe);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), EIO);
      }
    } else {
      // Cancelling is reported by the return value, not by an exception.
      EXPECT_FALSE(merge_folder(places->source, places->target, cancelled, observe));
    }
    EXPECT_EQ(tree(places->source), kMixedSource);
    EXPECT_EQ(tree(places->target), kMixedTarget);
    // Equal trees could also come from fresh copies; the inodes compared here rule that out for
    // files.
    EXPECT_EQ(identity(places->source), source_before);
    EXPECT_EQ(identity(places->target), target_before);
  }
}

TEST(MergeFolder, ACancelledMergeIsUndoneCompletely) { expect_undone_at_every_entry(false, false); }

TEST(MergeFolder, AFailureMidwayIsUndoneAndPassedOn) { expect_undone_at_every_entry(false, true); }

// A skip or a fatal failure in the helper returns from that call only, so the second call runs
// regardless.
TEST(MergeFolder, UndoingACopyRemovesOnlyWhatItCreated) {
  expect_undone_at_every_entry(true, false);
  expect_undone_at_every_entry(true, true);
}

TEST(MergeFolder, RefusesATargetInsideTheSource) {
  TempDir dir;
  build(dir.path(), {{"src/", ""}, {"src/a", "A"}, {"src/in/", ""}});
  std::atomic<bool> cancelled{false};
  try {
    merge_folder(dir / "src", dir / "src/in", cancelled);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), EINVAL);
  }
  EXPECT_EQ(tree(dir / "src"), (Layout{{"a", "A"}, {"in/", ""}}));
}

TEST(MoveFolder, TakesTheNewPathOrTheEmptyFolderThereAndGivesItBackWhenCancelled) {
  for (const bool cross_device : {false, true}) {
    SCOPED_TRACE(cross_device ? "across devices" : "on one device");
    auto places = Places::make(cross_device);
    // Moving on instead of skipping keeps the result of the one-device pass.
    if (!places) continue;
    build(places->source, {{"a", "A"}, {"d/", ""}, {"d/b", "B"}});
    const Layout moved = {{"a", "A"}, {"d/", ""}, {"d/b", "B"}};
    std::atomic<bool> cancelled{false};
    // An empty folder there, cancelled at the second entry: put back.
    int seen = 0;
    const auto cancel_second = [&](const fsys::path&) {
      if (++seen == 2) cancelled = true;
    };
    if (cross_device) {
      EXPECT_FALSE(move_folder(places->source, places->target, cancelled, cancel_second));
      // An empty layout requires the folder to exist and be empty, as a missing one would make
      // tree throw.
      EXPECT_EQ(tree(places->target), Layout{});
      EXPECT_EQ(tree(places->source), moved);
    }
    // The observer left the flag set, and the next call would otherwise start out cancelled.
    cancelled = false;
    EXPECT_TRUE(move_folder(places->source, places->target, cancelled));
    EXPECT_EQ(tree(places->target), moved);
    EXPECT_EQ(fs::exists(places->source), cross_device);  // a copy leaves the source
  }
}

TEST(MoveFolder, NeverReplacesAFileOrAFullFolder) {
  TempDir dir;
  build(dir.path(), {{"src/", ""}, {"src/a", "A"}, {"file", "keep"}, {"full/", ""}, {"full/b", "B"}});
  std::atomic<bool> cancelled{false};
  // These are the codes that rename itself gives on Linux for a folder put over a file or over a
  // folder with entries.
  for (const auto& [target, code] : {std::pair{"file", ENOTDIR}, std::pair{"full", ENOTEMPTY}}) {
    SCOPED_TRACE(target);
    try {
      move_folder(dir / "src", dir / target, cancelled);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), code);
    }
  }
  // Comparing the whole parent also catches leftovers, such as a numbered copy beside the targets.
  EXPECT_EQ(tree(dir.path()),
            (Layout{{"src/", ""}, {"src/a", "A"}, {"file", "keep"}, {"full/", ""}, {"full/b", "B"}}));
}

TEST(IsVolumeRoot, TellsMountPointsFromFolders) {
  TempDir dir;
  EXPECT_TRUE(is_volume_root("/"));
  EXPECT_FALSE(is_volume_root(dir.path()));
  // /dev/shm is expected to be a mount point only where its device differs from that of its
  // parent.
  if (device_of("/dev/shm") != device_of("/dev")) {
    EXPECT_TRUE(is_volume_root("/dev/shm"));
  }
}

}  // namespace
}  // namespace ruvela::fs
