/*
 * Runs the single-item file operations on real files, links, folders and a FIFO, then looks at
 * what is left on disk. Each test builds its own temporary folder, so no state passes from one
 * test to the next. Results are read back through read_file, exists and get_file_info, and
 * failures are told apart by exception type and errno code. Links get special attention: an
 * operation has to act on the link itself and leave the item behind it untouched.
 */
#include "fs/file_ops.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fs/errors.h"
#include "fs/file_info.h"
#include "temp_dir.h"

namespace ruvela::fs {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fsys = std::filesystem;

TEST(Exists, IsTrueForADanglingLink) {
  TempDir dir;
  fsys::create_symlink("nowhere", dir / "dangling");
  EXPECT_TRUE(fs::exists(dir / "dangling"));
  // The link's text is relative and names an entry that was never created, so the two checks
  // differ only in whether a directory entry is there.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(CreateDir, CreatesOnceAndLeavesAnExistingItemAlone) {
  TempDir dir;
  EXPECT_TRUE(create_dir(dir / "a"));
  EXPECT_FALSE(create_dir(dir / "a"));
  write_file(dir / "f", "keep");
  EXPECT_FALSE(create_dir(dir / "f"));
  EXPECT_EQ(read_file(dir / "f"), "keep");
  // With its parent x missing, the plain call throws; the same kind of call with true as second
  // argument creates the missing parents as well.
  EXPECT_THROW(create_dir(dir / "x" / "y"), Error);
  EXPECT_TRUE(create_dir(dir / "x" / "y" / "z", true));
  EXPECT_TRUE(get_file_info(dir / "x" / "y" / "z")->is_dir());
}

TEST(IsEmptyDir, CanIgnoreExcludedChildren) {
  TempDir dir;
  EXPECT_TRUE(is_empty_dir(dir.path()));
  // Both names count as excluded, one as a listed name and one through its "~$" prefix, so the
  // folder is empty only for the call that ignores such children.
  write_file(dir / "Thumbs.db", "");
  write_file(dir / "~$doc.docx", "");
  EXPECT_FALSE(is_empty_dir(dir.path()));
  EXPECT_TRUE(is_empty_dir(dir.path(), true));
  write_file(dir / "real.txt", "");
  EXPECT_FALSE(is_empty_dir(dir.path(), true));
}

TEST(NewName, CountsUpAndLetsAnItemKeepItsOwnName) {
  TempDir dir;
  EXPECT_EQ(new_name(dir.path(), "x.txt"), "x.txt");
  write_file(dir / "x.txt", "");
  EXPECT_EQ(new_name(dir.path(), "x.txt"), "x (2).txt");
  write_file(dir / "x (2).txt", "");
  EXPECT_EQ(new_name(dir.path(), "x.txt"), "x (3).txt");
  // The node id says that the item holding "x.txt" is the one being named, so its own entry is no
  // conflict and the count does not move on to (3).
  EXPECT_EQ(new_name(dir.path(), "x.txt", get_file_info(dir / "x.txt")->node_id), "x.txt");
  // A leading dot starts no extension.
  write_file(dir / ".profile", "");
  EXPECT_EQ(new_name(dir.path(), ".profile"), ".profile (2)");
  // Names from outside are sanitised first.
  EXPECT_EQ(new_name(dir.path(), "../evil "), ".._evil");
  // Two dots would mean the parent folder, so each dot is replaced.
  EXPECT_EQ(new_name(dir.path(), ".."), "__");
}

TEST(NewName, FailsWhenEveryCandidateIsTaken) {
  TempDir dir;
  write_file(dir / "r", "");
  // The bare name and the numbers 2 to 1023 make 1023 taken names, after which new_name has to
  // give up instead of trying "r (1024)".
  for (int i = 2; i <= 1023; ++i) write_file(dir / ("r (" + std::to_string(i) + ")"), "");
  try {
    new_name(dir.path(), "r");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Can't use 'r' under '" + dir.path().string() + "'.");
  }
}

TEST(OpenReg, OpensOnlyRegularFiles) {
  TempDir dir;
  write_file(dir / "f", "data");
  fsys::create_symlink("f", dir / "link");
  fsys::create_directory(dir / "d");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  UniqueFd fd = open_reg(dir / "f", O_RDONLY);
  char buf[8];
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 4);
  // Whatever open_reg does to avoid waiting on a FIFO, callers must get a descriptor in blocking
  // mode.
  EXPECT_FALSE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK);

  // Each case pairs an item and open flags with the errno expected in the exception. A plain
  // read-only open of a FIFO without a writer would wait, and a nonblocking one would succeed, so
  // ENXIO is a refusal that open_reg itself has to produce.
  struct Case {
    const char* name;
    int flags;
    int code;
  };
  // A FIFO must be refused at once rather than block the worker.
  for (const auto& c : {Case{"link", O_RDONLY, ELOOP}, Case{"d", O_RDONLY, EISDIR}, Case{"fifo", O_RDONLY, ENXIO},
                        Case{"link", O_WRONLY | O_TRUNC, ELOOP}}) {
    SCOPED_TRACE(c.name);
    try {
      open_reg(dir / c.name, c.flags);
      ADD_FAILURE() << "opened";
    } catch (const InvalidFilenameError&) {
      ADD_FAILURE() << "not a name error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
  // The last case asked for truncation through the link; had it been followed, f would now be
  // empty.
  EXPECT_EQ(read_file(dir / "f"), "data");
}

TEST(OpenReg, NameErrorsBecomeInvalidFilenameError) {
  TempDir dir;
  // A name of 300 bytes exceeds the 255 that Linux file systems commonly allow for one entry.
  EXPECT_THROW(open_reg(dir / std::string(300, 'n'), O_WRONLY | O_CREAT), InvalidFilenameError);
  try {
    open_reg(dir / "missing", O_RDONLY);
    FAIL();
  } catch (const InvalidFilenameError&) {
    FAIL() << "a missing file is no name error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
}

TEST(Rmtree, DeletesTheTreeButNeverFollowsLinks) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "precious", "keep");
  fsys::create_directories(dir / "t" / "a" / "b");
  // f is created before b loses its write permission, because adding or removing an entry needs
  // that permission on the folder.
  write_file(dir / "t" / "a" / "b" / "f", "");
  fsys::create_symlink(outside.path(), dir / "t" / "a" / "to-outside");
  ::chmod((dir / "t" / "a" / "b").c_str(), 0500);  // read-only folders are made removable

  rmtree(dir / "t");
  EXPECT_FALSE(fs::exists(dir / "t"));
  EXPECT_EQ(read_file(outside / "precious"), "keep");

  // A link given as the root is removed itself.
  fsys::create_symlink(outside.path(), dir / "root-link");
  rmtree(dir / "root-link");
  EXPECT_FALSE(fs::exists(dir / "root-link"));
  EXPECT_TRUE(fs::exists(outside / "precious"));

  EXPECT_THROW(rmtree(dir / "missing"), Error);
}

TEST(Rmtree, FailuresGoToTheHandler) {
  TempDir dir;
  write_file(dir / "file", "");
  std::vector<std::string> steps;
  // A file is no folder: listing fails, then removing it as a folder fails.
  rmtree(dir / "file", false, [&](std::string_view step, const fsys::path&, std::exception_ptr) {
    steps.emplace_back(step);
  });
  // The handler returns instead of throwing, so work goes on after the failed listing and both
  // failures arrive in this order. The file itself survives, which lets the next two calls meet
  // the same failure: one ignores it, the other throws.
  EXPECT_THAT(steps, ::testing::ElementsAre("listdir", "rmdir"));
  EXPECT_NO_THROW(rmtree(dir / "file", true));
  EXPECT_THROW(rmtree(dir / "file"), Error);
}

TEST(MoveReg, ReplacesAnExistingTarget) {
  TempDir dir;
  write_file(dir / "a", "new");
  write_file(dir / "b", "old");
  // Replacing the target is intended here, unlike with the functions in the next test.
  move_reg(dir / "a", dir / "b");
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read_file(dir / "b"), "new");
  EXPECT_THROW(move_reg(dir / "missing", dir / "c"), Error);
}

// A rename the engine makes never replaces what someone else put at the
// target, whether the file system takes RENAME_NOREPLACE or the link fall-back
// is used.
TEST(RenameNoReplace, NeverOverwritesAndSaysWhy) {
  // The braced list compiles only while all three functions have the same type. Each pass gets a
  // fresh folder because the successful rename at its end uses up "a".
  for (auto rename : {&rename_noreplace, &rename_by_link, &move}) {
    TempDir dir;
    write_file(dir / "a", "mine");
    write_file(dir / "taken", "theirs");
    fsys::create_directory(dir / "d");
    try {
      rename(dir / "a", dir / "taken");
      ADD_FAILURE() << "replaced an existing file";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), EEXIST);
      EXPECT_THAT(e.what(), ::testing::HasSubstr("taken"));
    }
    // A refused rename has to leave both sides as they were, so "a" can still be used for the next
    // attempts.
    EXPECT_EQ(read_file(dir / "a"), "mine");
    EXPECT_EQ(read_file(dir / "taken"), "theirs");
    EXPECT_THROW(rename(dir / "a", dir / "d"), Error);  // nor a folder
    EXPECT_TRUE(fsys::is_directory(dir / "d"));
    rename(dir / "a", dir / "d" / "b");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(read_file(dir / "d" / "b"), "mine");
    EXPECT_THROW(rename(dir / "missing", dir / "c"), Error);
  }
  TempDir dir;
  fsys::create_directories(dir / "x" / "y");
  // x must survive this refusal, since the next call renames it.
  EXPECT_THROW(rename_noreplace(dir / "x", dir / "x" / "y" / "z"), Error);  // a folder into itself
  rename_noreplace(dir / "x", dir / "w");
  EXPECT_TRUE(fsys::is_directory(dir / "w" / "y"));
}

TEST(ReplaceFile, CopiesContentModeAndTimeAndRemovesTheSource) {
  TempDir dir;
  write_file(dir / "src", "content");
  ::chmod((dir / "src").c_str(), 0640);
  // A quarter second is exact in binary, so the time passes through nanoseconds and back to a
  // double without rounding, and a lost fraction would show.
  set_mtime(dir / "src", 1500000000.25);
  fsys::create_directory(dir / "d");
  replace_file(dir / "src", dir / "d" / "dst");
  EXPECT_FALSE(fs::exists(dir / "src"));
  EXPECT_EQ(read_file(dir / "d" / "dst"), "content");
  EXPECT_DOUBLE_EQ(get_file_info(dir / "d" / "dst")->mtime, 1500000000.25);
}

TEST(SetMtime, SetsTheLinkItselfNotItsTarget) {
  TempDir dir;
  write_file(dir / "f", "");
  fsys::create_symlink("f", dir / "l");
  // Taken before the call, because following the link would change this value.
  const double before = get_file_info(dir / "f")->mtime;
  set_mtime(dir / "l", 1234567890.5);
  EXPECT_DOUBLE_EQ(get_file_info(dir / "l")->mtime, 1234567890.5);
  EXPECT_DOUBLE_EQ(get_file_info(dir / "f")->mtime, before);
}

TEST(AddModes, AddsBitsOnlyWhenMissing) {
  TempDir dir;
  write_file(dir / "f", "");
  ::chmod((dir / "f").c_str(), 0400);
  // 0400 with the owner's write bit 0200 and the group's read bit 0040 gives 0640; the bit already
  // set stays.
  add_modes(dir / "f", S_IWUSR | S_IRGRP);
  struct stat st;
  ::lstat((dir / "f").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THROW(make_removable(dir / "d" / "x"), Error);  // parent missing
}

}  // namespace
}  // namespace ruvela::fs
