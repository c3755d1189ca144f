/*
 * Moves items to the trash and checks the stored item, its .trashinfo record and the original
 * location. TrashTest points HOME and XDG_DATA_HOME at temporary folders, so the code under test
 * and the trash-list and trash-restore commands share a private trash. Those commands serve as an
 * independent reader of the format. The VolumeTrash tests choose a trash folder directly on
 * ordinary folders, while MountedVolumeTest mounts real file systems and skips itself where that
 * is not permitted.
 */
#include "fs/trash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include "fs/errors.h"
#include "fs/file_info.h"
#include "fs/file_ops.h"
#include "temp_dir.h"
#include "utils/process.h"

namespace ruvela::fs {
namespace {

using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fsys = std::filesystem;
using namespace std::string_literals;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string because the pointer from getenv may become invalid once
  // setenv runs.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again rather than left empty, which programs can
    // tell apart.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary home with its own data folder, seen by our code and by the
// standard trash tools run as child processes.
class TrashTest : public ::testing::Test {
 protected:
  // Declaration order matters: the environment overrides and trash_ are built from home_.
  // Destruction runs in reverse, so the old environment is back before the folders are deleted.
  TempDir home_;
  TempDir work_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv data_env_{"XDG_DATA_HOME", (home_ / "data").string()};
  const fsys::path trash_ = home_ / "data" / "Trash";

  static std::string trash_list() {
    auto r = utils::run_process({"trash-list"});
    EXPECT_EQ(r.exit_code, 0);
    return r.output;
  }
  // trash-restore asks which entry to restore; the first matching is taken.
  static void trash_restore(const fsys::path& original) {
    // The path goes in as an argument, with the second "sh" filling $0, so blanks, "&" or "#" in a
    // name are never read as shell syntax. The echoed 0 answers the prompt of trash-restore.
    auto r = utils::run_process({"sh", "-c", "echo 0 | trash-restore \"$1\"", "sh", original.string()});
    ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  }
  static std::string date_of(const fsys::path& info_path) {
    std::istringstream in(read_file(info_path));
    std::string line;
    while (std::getline(in, line)) {
      // "DeletionDate=" is 13 characters long, so the rest of the line is the bare date.
      if (line.starts_with("DeletionDate=")) return line.substr(13);
    }
    return "";
  }
};

// Files and links of a tree with their contents (links: their targets).
std::map<std::string, std::string> tree_of(const fsys::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    auto rel = fsys::relative(e.path(), root).string();
    // Links are tested first because is_directory follows them, and a dangling link would
    // otherwise be read as a file.
    if (e.is_symlink()) out[rel] = "-> " + fsys::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "/";
    else out[rel] = read_file(e.path());
  }
  return out;
}

TEST(TrashInfo, PathIsPercentEncoded) {
  // Encoding works on bytes, so the two UTF-8 bytes of "é" become two escapes. The slash stays, as
  // it separates the components. An unencoded newline would let a file name add a DeletionDate
  // line of its own to the record.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/plain-name_1.2~", "/home/u/plain-name_1.2~"},
      {"/a b/100%.txt", "/a%20b/100%25.txt"},
      {"/x/line\nDeletionDate=1", "/x/line%0ADeletionDate%3D1"},
      {"/é", "/%C3%A9"},
      {"/#?&+;:'\"", "/%23%3F%26%2B%3B%3A%27%22"},
      {"rel/ative", "rel/ative"},
  };
  for (const auto& [path, encoded] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(percent_encode_path(path), encoded);
  }
}

TEST(TrashInfo, DeletionDateIsLocalTime) {
  {
    // Changing TZ alone is not enough: tzset makes the C library reread it. The call at the end of
    // the test does the same after both overrides are gone, so later tests see the real zone.
    ScopedEnv tz("TZ", "UTC0");
    ::tzset();
    EXPECT_EQ(format_deletion_date(0), "1970-01-01T00:00:00");
    // 86399 is 24 * 3600 - 1, the last second of the first day, and the blank in the path is
    // encoded.
    EXPECT_EQ(trashinfo_text("/a b", 86399), "[Trash Info]\nPath=/a%20b\nDeletionDate=1970-01-01T23:59:59\n");
  }
  {
    // In a POSIX TZ string the offset is what must be added to local time to reach UTC, so a
    // negative number lies east and second 0 is shown as 02:00.
    ScopedEnv tz("TZ", "XYZ-2");  // two hours east of UTC
    ::tzset();
    EXPECT_EQ(format_deletion_date(0), "1970-01-01T02:00:00");
  }
  ::tzset();
}

TEST_F(TrashTest, TrashedFileIsListedAndRestoredByteForByte) {
  // The name mixes characters that need percent encoding with some that a shell would interpret.
  const std::string name = "r&d 100% é #1.txt";
  // The s suffix keeps the NUL inside the string; without it the content would end after "binary".
  std::string content = "binary\0\xff\n data"s;
  content.append(100000, 'z');
  write_file(work_ / name, content);
  // The deletion time cannot be known in advance, so it is bracketed by one reading before the
  // move and one after it.
  const std::string before = format_deletion_date(std::time(nullptr));

  TrashedItem item = move_to_trash(work_ / name);
  const std::string after = format_deletion_date(std::time(nullptr));

  EXPECT_FALSE(get_file_info(work_ / name));
  EXPECT_EQ(item.files_path, trash_ / "files" / name);
  EXPECT_EQ(item.info_path, trash_ / "info" / (name + ".trashinfo"));
  const std::string date = date_of(item.info_path);
  // The record must match in full, with no additional lines. The date is taken from the record
  // itself here and checked separately against the bracket.
  EXPECT_EQ(read_file(item.info_path), "[Trash Info]\nPath=" + percent_encode_path((work_ / name).string()) +
                                           "\nDeletionDate=" + date + "\n");
  // Dates of the form YYYY-MM-DDTHH:MM:SS sort as text in the order of time, so comparing strings
  // is enough.
  EXPECT_GE(date, before);
  EXPECT_LE(date, after);

  std::string listed_date = date;
  // Index 10 holds the "T" between date and time, which trash-list prints as a blank.
  listed_date[10] = ' ';
  EXPECT_THAT(trash_list(), HasSubstr(listed_date + " " + (work_ / name).string() + "\n"));

  trash_restore(work_ / name);
  EXPECT_EQ(read_file(work_ / name), content);
  // Restoring has to use up both halves of the entry, the item and its record.
  EXPECT_FALSE(fs::exists(item.files_path));
  EXPECT_FALSE(fs::exists(item.info_path));
}

TEST_F(TrashTest, TrashedFolderKeepsItsTree) {
  const fsys::path dir = work_ / "project";
  fsys::create_directories(dir / "src" / "deep");
  fsys::create_directories(dir / "empty");
  write_file(dir / "src" / "a.cpp", "int a;");
  write_file(dir / "src" / "deep" / "b.bin", std::string(5000, '\x01'));
  fsys::create_symlink("src/a.cpp", dir / "link");
  fsys::create_symlink("/nonexistent", dir / "dangling");
  // Taken before the move, this snapshot serves twice: for the tree inside the trash and for the
  // restored one. Links are compared by their text, so the relative and the dangling link must
  // both survive unresolved.
  const auto tree = tree_of(dir);

  move_to_trash(dir);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(tree_of(trash_ / "files" / "project"), tree);

  trash_restore(dir);
  EXPECT_EQ(tree_of(dir), tree);
}

TEST_F(TrashTest, SymlinkIsTrashedItselfNotItsTarget) {
  write_file(work_ / "target", "keep");
  fsys::create_symlink("target", work_ / "link");
  move_to_trash(work_ / "link");
  // A followed link would have put a regular file here and taken the target away.
  EXPECT_EQ(get_file_info(trash_ / "files" / "link")->type, FileType::LINK);
  EXPECT_EQ(read_file(work_ / "target"), "keep");
}

TEST_F(TrashTest, ItemsOfTheSameNameBothSurvive) {
  write_file(work_ / "a.txt", "first");
  auto first = move_to_trash(work_ / "a.txt");
  write_file(work_ / "a.txt", "second");
  auto second = move_to_trash(work_ / "a.txt");
  // A folder joins the same numbering as the files, so a clash depends on the name and not on the
  // type.
  fsys::create_directory(work_ / "a.txt");
  auto third = move_to_trash(work_ / "a.txt");

  EXPECT_EQ(first.files_path.filename(), "a.txt");
  // The number is appended after the whole name, unlike the "x (2).txt" form that new_name
  // produces.
  EXPECT_EQ(second.files_path.filename(), "a.txt.2");
  EXPECT_EQ(second.info_path.filename(), "a.txt.2.trashinfo");
  EXPECT_EQ(third.files_path.filename(), "a.txt.3");
  EXPECT_EQ(read_file(first.files_path), "first");
  EXPECT_EQ(read_file(second.files_path), "second");

  const std::string listed = trash_list();
  std::size_t count = 0;
  // Each search starts one position after the previous hit. The blank before the path and the
  // newline after it make sure that only the complete path counts.
  for (std::size_t pos = 0; (pos = listed.find(" " + (work_ / "a.txt").string() + "\n", pos)) != std::string::npos; ++pos)
    ++count;
  // The stored names differ, but all three entries are listed under the same original path.
  EXPECT_EQ(count, 3u);
}

TEST_F(TrashTest, OrphansInTheTrashAreNeverOverwritten) {
  // An item in files/ without its .trashinfo (another program crashed), and a
  // .trashinfo without its item.
  fsys::create_directories(trash_ / "files");
  fsys::create_directories(trash_ / "info");
  write_file(trash_ / "files" / "x", "orphan item");
  write_file(trash_ / "info" / "y.trashinfo", "orphan info");
  write_file(work_ / "x", "mine x");
  write_file(work_ / "y", "mine y");

  auto x = move_to_trash(work_ / "x");
  auto y = move_to_trash(work_ / "y");
  // Either half is enough to make a name taken: x is blocked by an item without a record, y by a
  // record without an item.
  EXPECT_EQ(x.files_path.filename(), "x.2");
  EXPECT_EQ(y.files_path.filename(), "y.2");
  EXPECT_EQ(read_file(trash_ / "files" / "x"), "orphan item");
  EXPECT_EQ(read_file(trash_ / "info" / "y.trashinfo"), "orphan info");
  EXPECT_EQ(read_file(x.files_path), "mine x");
  EXPECT_EQ(read_file(y.files_path), "mine y");
  // The .trashinfo tried for the taken name "x" was removed again.
  EXPECT_FALSE(fs::exists(trash_ / "info" / "x.trashinfo"));

  // The same holds for a folder over a non-empty orphan folder.
  fsys::create_directories(trash_ / "files" / "d" / "inside");
  fsys::create_directories(work_ / "d");
  EXPECT_EQ(move_to_trash(work_ / "d").files_path.filename(), "d.2");
  EXPECT_TRUE(fs::exists(trash_ / "files" / "d" / "inside"));
}

TEST_F(TrashTest, LongNamesStillFitTheirTrashInfoName) {
  // ".trashinfo" adds 10 bytes, so 254 would become 264, beyond the 255 allowed for one name. The
  // stored name therefore has to be shortened.
  const std::string name = std::string(250, 'n') + ".txt";  // 254 bytes: legal, but not with ".trashinfo"
  write_file(work_ / name, "long");
  auto first = move_to_trash(work_ / name);
  write_file(work_ / name, "long 2");
  auto second = move_to_trash(work_ / name);
  EXPECT_LE(first.info_path.filename().string().size(), 255u);
  EXPECT_LE(second.info_path.filename().string().size(), 255u);
  // After shortening, the two names still need to differ, or the second item would collide with
  // the first.
  EXPECT_NE(first.files_path, second.files_path);
  // Only the stored name is cut; the record keeps the full original path, from which the item is
  // restored.
  EXPECT_THAT(read_file(first.info_path), HasSubstr("Path=" + (work_ / name).string() + "\n"));
  EXPECT_THAT(trash_list(), HasSubstr(" " + (work_ / name).string() + "\n"));
}

TEST_F(TrashTest, RefusesWhatItCannotTrash) {
  try {
    move_to_trash(work_ / "missing");
    FAIL() << "no error";
  } catch (const TrashError&) {
    FAIL() << "a missing item is an ordinary error";
  } catch (const Error& e) {
    // TrashError is kept for items that exist but cannot be trashed, so a missing one arrives as a
    // plain Error with its errno.
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_THROW(move_to_trash("/"), TrashError);
  EXPECT_THROW(move_to_trash(work_ / "."), TrashError);
  EXPECT_THROW(move_to_trash(work_ / ".."), TrashError);

  // A folder that holds the trash itself stays where it is.
  fsys::create_directories(trash_);
  // The trash lies inside this folder, so the move would put the folder into itself.
  EXPECT_THROW(move_to_trash(home_ / "data"), TrashError);
  EXPECT_TRUE(get_file_info(trash_)->is_dir());
  // A refusal must leave no record behind, as it would be an entry without an item.
  EXPECT_FALSE(fs::exists(trash_ / "info" / "data.trashinfo"));
}

TEST_F(TrashTest, HomeTrashFollowsTheEnvironment) {
  EXPECT_EQ(home_trash_dir(), trash_);
  {
    ScopedEnv relative("XDG_DATA_HOME", "relative/data");  // ignored: not absolute
    // With the relative value ignored, the default location under HOME applies, and the fixture
    // has set HOME to home_.
    EXPECT_EQ(home_trash_dir(), home_ / ".local" / "share" / "Trash");
  }
  write_file(work_ / "f", "");
  // A home trash given in the options takes precedence over the one from the environment.
  auto item = move_to_trash(work_ / "f", {.home_trash = work_ / "other-trash"});
  EXPECT_EQ(item.files_path, work_ / "other-trash" / "files" / "f");
  struct stat st;
  ASSERT_EQ(::stat((work_ / "other-trash").c_str(), &st), 0);
  // The move created this folder, and no one but its owner may look inside.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The choice of trash folder on a volume, checked on a folder standing in for
// the volume's top directory.
TEST(VolumeTrash, ChoiceOfFolder) {
  const uid_t uid = ::getuid();
  const std::string own = ".Trash-" + std::to_string(uid);
  struct Case {
    const char* what;
    std::function<void(const fsys::path&)> setup;
    std::optional<std::string> expected;  // relative to the top directory; absent: TrashError
  };
  // The shared .Trash is used only when it is a real folder with the sticky bit, which keeps users
  // from removing each other's entries. In the other cases the choice falls back to .Trash-<uid>.
  // If that one is a link or a file, nothing is left to fall back to and TrashError is expected.
  // The set-up uses chmod because the umask would cut the mode at creation.
  const Case cases[] = {
      {"no shared trash", [](auto&) {}, own},
      {"shared trash with sticky bit",
       [](auto& top) {
         fsys::create_directory(top / ".Trash");
         ::chmod((top / ".Trash").c_str(), 01777);
       },
       ".Trash/" + std::to_string(uid)},
      {"shared trash without sticky bit",
       [](auto& top) {
         fsys::create_directory(top / ".Trash");
         ::chmod((top / ".Trash").c_str(), 0777);
       },
       own},
      {"shared trash is a link to a sticky folder",
       [](auto& top) {
         fsys::create_directory(top / "real");
         ::chmod((top / "real").c_str(), 01777);
         fsys::create_directory_symlink("real", top / ".Trash");
       },
       own},
      {"own folder in the shared trash is a link",
       [uid](auto& top) {
         fsys::create_directory(top / ".Trash");
         ::chmod((top / ".Trash").c_str(), 01777);
         fsys::create_directory(top / "elsewhere");
         // The link's text is resolved from inside .Trash, so "../elsewhere" leads to the folder
         // created just above.
         fsys::create_directory_symlink("../elsewhere", top / ".Trash" / std::to_string(uid));
       },
       own},
      {"own trash is a link planted by someone",
       [own](auto& top) {
         fsys::create_directory(top / "stolen");
         fsys::create_directory_symlink("stolen", top / own);
       },
       std::nullopt},
      {"own trash is a file", [own](auto& top) { write_file(top / own, ""); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir top;
    c.setup(top.path());
    if (c.expected) {
      TrashDir dir = volume_trash_dir(top.path(), uid);
      EXPECT_EQ(dir.path, top / *c.expected);
      EXPECT_EQ(dir.topdir, top.path());
      // In the first case nothing existed beforehand, so the call has to create the folder it
      // returns.
      EXPECT_TRUE(get_file_info(dir.path)->is_dir());
    } else {
      EXPECT_THROW(volume_trash_dir(top.path(), uid), TrashError);
    }
  }
  // A trash folder that another user owns is never used: here it is ours,
  // asked for on behalf of another user id.
  TempDir top;
  const uid_t other = uid + 1;
  fsys::create_directory(top / (".Trash-" + std::to_string(other)));
  EXPECT_THROW(volume_trash_dir(top.path(), other), TrashError);
}

TEST(VolumeTrash, HomeTrashOnlyForItemsOnItsDevice) {
  TempDir top;
  TempDir home;
  const fsys::path home_trash = home / "share" / "Trash";
  struct stat st;
  ASSERT_EQ(::stat(home.path().c_str(), &st), 0);

  // An absent topdir marks the home trash, whose records hold absolute paths; a volume's trash
  // carries its top directory so that paths can be made relative to it.
  EXPECT_EQ(choose_trash_dir(st.st_dev, top.path(), home_trash, ::getuid()), (TrashDir{home_trash, std::nullopt}));
  EXPECT_TRUE(fs::exists(home_trash));
  // Adding one to the device number imitates an item on another volume without mounting anything.
  const TrashDir other = choose_trash_dir(st.st_dev + 1, top.path(), home_trash, ::getuid());
  EXPECT_EQ(other.path, top / (".Trash-" + std::to_string(::getuid())));
  EXPECT_EQ(other.topdir, top.path());
}

TEST(VolumeTrash, TopDirectoryIsTheMountPoint) {
  TempDir dir;
  fsys::create_directories(dir / "a" / "b");
  struct stat root_st, tmp_st;
  ::stat("/", &root_st);
  ::stat(dir.path().c_str(), &tmp_st);
  const fsys::path top = find_topdir(dir / "a" / "b");
  EXPECT_TRUE(dir.path().string().starts_with(top.string()));
  // The exact answer is known beforehand only if the temporary folder lies on the root device;
  // otherwise the prefix check above has to do.
  if (root_st.st_dev == tmp_st.st_dev) {
    EXPECT_EQ(top, "/");
  }
  EXPECT_THROW(find_topdir(dir / "missing"), Error);
}

// Real second volumes, when the sandbox lets us mount.
class MountedVolumeTest : public TrashTest {
 protected:
  void SetUp() override {
    fsys::create_directory(mnt_);
    // Mounting needs privileges that many environments withhold. A skip in SetUp leaves out the
    // test body, but TearDown still runs and then finds mounts_ empty.
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "cannot mount here";
    mounts_.push_back(mnt_);
  }
  void TearDown() override {
    // Mounts are undone in reverse, so a bind mount goes before the volume it shows. MNT_DETACH
    // works even while something is in use. This has to happen before mount_parent_ is destroyed
    // and its folder removed.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  TempDir mount_parent_;
  const fsys::path mnt_ = mount_parent_ / "vol";
  std::vector<fsys::path> mounts_;
};

TEST_F(MountedVolumeTest, ItemOnAnotherVolumeGoesToThatVolumesTrash) {
  fsys::create_directories(mnt_ / "sub");
  write_file(mnt_ / "sub" / "x y.txt", "on the volume");
  auto item = move_to_trash(mnt_ / "sub" / "x y.txt");
  const fsys::path vol_trash = mnt_ / (".Trash-" + std::to_string(::getuid()));
  EXPECT_EQ(item.files_path, vol_trash / "files" / "x y.txt");
  // Paths in a volume's trash are relative to its top directory.
  EXPECT_THAT(read_file(item.info_path), HasSubstr("\nPath=sub/x%20y.txt\n"));
  EXPECT_FALSE(fs::exists(trash_ / "files" / "x y.txt"));

  // The record holds a relative path, and trash-list joins it with the volume's top directory to
  // show the absolute one.
  EXPECT_THAT(trash_list(), HasSubstr(" " + (mnt_ / "sub" / "x y.txt").string() + "\n"));
  trash_restore(mnt_ / "sub" / "x y.txt");
  EXPECT_EQ(read_file(mnt_ / "sub" / "x y.txt"), "on the volume");
}

TEST_F(MountedVolumeTest, HomeTrashOnTheSameDeviceButAnotherMountFallsBackToTheVolume) {
  // A bind mount puts the home trash on the item's device but on another mount,
  // where rename fails with EXDEV.
  fsys::create_directories(mnt_ / "home-part");
  const fsys::path bound = mount_parent_ / "bound";
  fsys::create_directory(bound);
  ASSERT_EQ(::mount((mnt_ / "home-part").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
  // Registered after the volume, the bind mount is the first to be released in TearDown.
  mounts_.push_back(bound);
  write_file(mnt_ / "f", "data");

  // The device numbers match, so the home trash is tried first; the rename then fails at the mount
  // boundary and the volume's own trash takes the item.
  auto item = move_to_trash(mnt_ / "f", {.home_trash = bound / "Trash"});
  EXPECT_EQ(item.files_path, mnt_ / (".Trash-" + std::to_string(::getuid())) / "files" / "f");
  EXPECT_EQ(read_file(item.files_path), "data");
  // The .trashinfo first written into the home trash was removed when the move failed.
  EXPECT_TRUE(fsys::is_empty(bound / "Trash" / "info"));
}

}  // namespace
}  // namespace ruvela::fs
