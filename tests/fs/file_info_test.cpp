/*
 * Examines single paths and whole folders in a temporary directory and compares the results with
 * what the system itself reports. A path that leads nowhere gives no info when examined singly,
 * while listing such a path throws an error with the system's code.
 */
#include "fs/file_info.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fs/errors.h"
#include "temp_dir.h"
#include "utils/records.h"

namespace ruvela::fs {
namespace {

using testing::TempDir;
using testing::write_file;

// Uses lstat, so a symlink gives its own device and inode, not those of its target. The two are
// joined by a slash, as in "2049/77".
std::string expected_node_id(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return std::to_string(st.st_dev) + "/" + std::to_string(st.st_ino);
}

TEST(FileInfo, FileFolderSymlinkAndMissingPath) {
  TempDir dir;
  write_file(dir / "f.txt", "12345");
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_symlink("f.txt", dir / "link");
  // The target does not exist, which does not matter as long as the link is not followed.
  std::filesystem::create_symlink("nowhere", dir / "dangling");

  auto f = get_file_info(dir / "f.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FileType::REG);
  EXPECT_EQ(f->size, 5);
  EXPECT_EQ(f->node_id, expected_node_id(dir / "f.txt"));
  EXPECT_EQ(f->ino(), f->node_id);
  EXPECT_FALSE(f->is_dir());

  auto d = get_file_info(dir / "d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, FileType::DIR);
  EXPECT_TRUE(d->is_dir());

  // A link is examined itself, not followed: its own identity and the size of its text.
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    auto l = get_file_info(dir / name);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->type, FileType::LINK);
    EXPECT_NE(l->node_id, f->node_id);
    // The text of the first link has 5 characters and that of the second 7.
    EXPECT_EQ(l->size, static_cast<std::int64_t>(std::string(name == std::string("link") ? "f.txt" : "nowhere").size()));
  }

  EXPECT_FALSE(get_file_info(dir / "missing"));
  // The parent is a regular file, so the system reports a different error than for a missing name;
  // the answer is the same empty result.
  EXPECT_FALSE(get_file_info(dir / "f.txt" / "below-a-file"));
  EXPECT_FALSE(get_file_info(""));
}

TEST(FileInfo, OtherItemsAreUnknown) {
  TempDir dir;
  // A FIFO does exist, so there is info for it, but it is neither file, folder nor link.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto info = get_file_info(dir / "fifo");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::UNKNOWN);
  EXPECT_EQ(utils::to_text(info->type), "?");
}

TEST(FileInfo, ModificationTimeIsTruncatedToMilliseconds) {
  // 123987654 nanoseconds are 123 whole milliseconds; rounding would give .124. In the next case
  // 999999 nanoseconds are less than one millisecond and vanish.
  EXPECT_DOUBLE_EQ(mtime_of({1700000000, 123987654}), 1700000000.123);
  EXPECT_DOUBLE_EQ(mtime_of({1700000000, 999999}), 1700000000.0);
  // Before the epoch the truncation still goes toward the past.
  EXPECT_DOUBLE_EQ(mtime_of({-2, 500000000}), -1.5);

  TempDir dir;
  write_file(dir / "f", "");
  // The first entry is the access time, which is left alone; the second sets a modification time
  // finer than a millisecond.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 456789000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  EXPECT_DOUBLE_EQ(get_file_info(dir / "f")->mtime, 1600000000.456);
}

TEST(FileInfo, RecordFormsUseTheTypeCodes) {
  FileInfo info{FileType::DIR, 1.5, 0, "2049/77"};
  // The text is compared exactly, so the order of the members counts too.
  EXPECT_EQ(utils::to_json_value(info).dump(), R"({"type":"D","mtime":1.5,"size":0,"node_id":"2049/77"})");
  EXPECT_EQ(utils::parse_enum<FileType>("L"), FileType::LINK);
  EXPECT_THROW(utils::parse_enum<FileType>("X"), std::invalid_argument);
}

TEST(ListDir, ListsEveryEntryWithItsInfo) {
  TempDir dir;
  write_file(dir / "a", "x");
  std::filesystem::create_directory(dir / "b");
  std::filesystem::create_symlink("a", dir / "c");

  auto entries = list_dir(dir.path());
  // The order of a listing is not relied on, so the entries are sorted by name before they are
  // checked by position.
  std::ranges::sort(entries, {}, [](const auto& e) { return e.first; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_EQ(entries[0].second, get_file_info(dir / "a"));
  EXPECT_EQ(entries[1].second->type, FileType::DIR);
  EXPECT_EQ(entries[2].second->type, FileType::LINK);
  EXPECT_TRUE(list_dir(dir / "b").empty());
}

TEST(ListDir, ErrorsPropagateWithTheirCode) {
  TempDir dir;
  write_file(dir / "file", "");
  struct Case {
    std::filesystem::path path;
    int code;
  };
  for (const auto& c : {Case{dir / "missing", ENOENT}, Case{dir / "file", ENOTDIR}}) {
    SCOPED_TRACE(c.path);
    try {
      list_dir(c.path);
      // Reached only if nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.path.string()));
    }
  }
}

}  // namespace
}  // namespace ruvela::fs
