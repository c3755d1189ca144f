/*
 * Checks the rules for item names on strings and paths alone, without touching the disk. Most
 * tests run a table of inputs through one function and name the failing row with SCOPED_TRACE. Two
 * approaches to unsuitable names are covered: sanitising and shortening turn them into usable
 * ones, while the join functions accept a name exactly as given or throw. Strings with an embedded
 * NUL use the s suffix, because a plain literal would end at that byte.
 */
#include "fs/naming.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/errors.h"

namespace ruvela::fs {
namespace {

using namespace std::string_literals;

TEST(ExcludedNames, TableOfNames) {
  struct Case {
    std::string name;
    bool excluded;
  };
  // The rejected near misses mark the edges of the rules: "Icon" lacks the carriage return of the
  // listed name, "tmp" has no dot, and a lone "#" does not count as both start and end.
  const Case cases[] = {
      // Listed names, compared case-insensitively.
      {"Thumbs.DB", true}, {"desktop.ini", true}, {"Icon\r", true}, {".DS_Store", true},
      {"$RECYCLE.BIN", true}, {".ruvela", true}, {".ruvela-trash", true}, {".dropbox.cache", true},
      // Suffixes.
      {".~a1b2-XyZ123.ruveladl", true}, {"setup.TMP", true}, {"x___jb_tmp___", true}, {"x___jb_old___", true},
      {".notes.txt.swp", true}, {"report.doc~", true}, {"plan.asta.bak", true}, {"layout.IDLK", true},
      // Prefixes.
      {".~lock.file#", true}, {"~$report.docx", true}, {".~$report.docx", true}, {"._resource", true},
      {".Trash-1000", true},
      // Contains, and starts and ends with "#".
      {"Backup (Autosaved).txt", true}, {"#draft#", true},
      // Kept: near misses of the rules above.
      {"Icon", false}, {"thumbs.db.txt", false}, {"tmp", false}, {"report~.doc", false}, {"#draft", false},
      {"#", false}, {"a.Trash-1000", false}, {"notes.txt", false}, {".bashrc", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_excluded(c.name), c.excluded);
  }
}

TEST(DefaultTemporaryName, FoldersAndOtherItemsHaveTheirOwnPrefix) {
  EXPECT_TRUE(is_default_temporary_name(FileType::DIR, "Untitled Folder 2"));
  // The prefix is tied to the type, so the one for documents does not count for a folder.
  EXPECT_FALSE(is_default_temporary_name(FileType::DIR, "Untitled Document"));
  EXPECT_TRUE(is_default_temporary_name(FileType::REG, "Untitled Document.txt"));
  EXPECT_FALSE(is_default_temporary_name(FileType::REG, "Untitled Folder"));
}

TEST(SanitizeName, TableOfNamesPerFileSystemType) {
  struct Case {
    std::string name;
    std::string fs_type;
    std::string expected;
  };
  // With vfat, exfat, ntfs and fuseblk the stricter character set applies; an empty or unknown
  // type is treated like ext4, where only the slash and NUL are replaced. Replacement comes before
  // the trailing blanks are stripped: on vfat the tab in "report.txt \t" turns into an underscore,
  // so the blank before it is no longer at the end and stays.
  const Case cases[] = {
      {"a:b?.txt", "vfat", "a_b_.txt"},
      {"a:b?.txt", "ext4", "a:b?.txt"},
      {"a:b?.txt", "", "a:b?.txt"},
      {R"(<a>|"b"\c*)", "ntfs", "_a___b__c_"},
      {"x\ny\tz\x01", "exfat", "x_y_z_"},
      {"x\ny\tz\x01", "ext4", "x\ny\tz\x01"},  // legal on Linux file systems
      {"x\x1f|", "fuseblk", "x__"},
      {"a/b", "ext4", "a_b"},
      {"a/b", "weirdfs", "a_b"},
      {"a\0b"s, "ext4", "a_b"},
      {"a\0b"s, "vfat", "a_b"},
      {"report.txt   ", "ext4", "report.txt"},
      {"report.txt \t", "ext4", "report.txt \t"},  // only blanks are stripped
      {"report.txt \t", "vfat", "report.txt _"},
      {"  lead", "ext4", "  lead"},
      // Names that must never come out as they are.
      {"", "ext4", "_"},
      {"   ", "vfat", "_"},
      {".", "ext4", "_"},
      {"..", "ext4", "__"},
      {". ", "ext4", "_"},
      {".. ", "ntfs", "__"},
      {"/", "ext4", "_"},
      {"...", "ext4", "..."},
      {"héllo wörld.txt", "vfat", "héllo wörld.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.name + "' on '" + c.fs_type + "'");
    const std::string out = sanitize_name_for_type(c.name, c.fs_type);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(is_single_component(out));
    // A name that has been sanitised once may pass through again and must still refer to the same
    // item.
    EXPECT_EQ(sanitize_name_for_type(out, c.fs_type), out) << "sanitising again changes the name";
  }
}

TEST(SanitizeName, OverLongNamesAreShortenedAndStaySafe) {
  const std::string long_name = std::string(300, 'a');
  const std::string out = sanitize_name_for_type(long_name, "ext4");
  // 119 + 3 + 119 makes 241 bytes, which fills the limit exactly.
  EXPECT_EQ(out, std::string(119, 'a') + "..." + std::string(119, 'a'));
  // Invalid characters in the kept tail are still replaced, and the extension survives.
  const std::string hostile = std::string(300, ':') + ".txt";
  // Shortening keeps part of the end as well as the start, so colons have to be replaced on both
  // sides of the dots.
  const std::string v = sanitize_name_for_type(hostile, "vfat");
  EXPECT_LE(v.size(), kMaxNameBytes);
  EXPECT_EQ(v.find(':'), std::string::npos);
  EXPECT_TRUE(v.ends_with("_.txt"));
}

TEST(ShortenName, KeepsWholeCharactersWithinTheByteLimit) {
  // A name exactly at the limit is returned unchanged.
  EXPECT_EQ(shorten_name(std::string(241, 'x')), std::string(241, 'x'));
  // 200 two-byte characters and ".pdf": head 2n bytes, tail ".pdf" and n - 4
  // characters, so 4n - 1 bytes must fit 241: n = 60.
  std::string two_byte;
  for (int i = 0; i < 200; ++i) two_byte += "é";
  const std::string out = shorten_name(two_byte + ".pdf");
  EXPECT_LE(out.size(), kMaxNameBytes);
  EXPECT_TRUE(out.ends_with(".pdf"));
  std::string expect_head;
  for (int i = 0; i < 60; ++i) expect_head += "é";
  // With n = 60 the name has 239 bytes, and 61 would need 243, so the head has exactly 60
  // characters before the dots.
  EXPECT_TRUE(out.starts_with(expect_head + "..."));
  // 4-byte characters are never cut in the middle.
  std::string emoji;
  for (int i = 0; i < 100; ++i) emoji += "\U0001F600";
  const std::string e = shorten_name(emoji);
  EXPECT_LE(e.size(), kMaxNameBytes);
  // Without the three dots only whole 4-byte characters may remain. For example, 29 on each side
  // give 232 bytes, and 235 with the dots.
  EXPECT_EQ((e.size() - 3) % 4, 0u);
}

TEST(JoinName, AcceptsOneEntryAndRefusesEverythingElse) {
  EXPECT_EQ(join_name("/base", "file.txt"), std::filesystem::path("/base/file.txt"));
  EXPECT_EQ(join_name("/base", "..."), std::filesystem::path("/base/..."));
  // Nothing is sanitised on this path: blanks and the backslash are legal on Linux and reach the
  // result unchanged.
  EXPECT_EQ(join_name("/base", " a\\b "), std::filesystem::path("/base/ a\\b "));
  // The NUL case matters because a system call would stop reading there and act on "a" instead.
  for (const std::string& bad : {""s, "."s, ".."s, "a/b"s, "/etc"s, "../x"s, "x/"s, "a\0b"s}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(join_name("/base", bad), UnsafePathError);
  }
}

TEST(JoinName, ErrorIsAnInvalidFilenameAndNamesTheProblem) {
  try {
    join_name("/base", "../../etc/passwd");
    FAIL() << "no error";
  } catch (const InvalidFilenameError& e) {
    EXPECT_NE(std::string(e.what()).find("../../etc/passwd"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("/base"), std::string::npos);
  }
}

TEST(JoinRelative, StaysUnderItsBase) {
  EXPECT_EQ(join_relative("/base", "a/b/c.txt"), std::filesystem::path("/base/a/b/c.txt"));
  EXPECT_EQ(join_relative("/base", "a//b/"), std::filesystem::path("/base/a/b"));
  // Dot components are refused outright rather than resolved, so even "a/..", which would end at
  // the base itself, is an error.
  for (const std::string& bad : {""s, "/"s, "/etc/passwd"s, ".."s, "a/../../x"s, "a/./b"s, "a/.."s, "a\0/b"s}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(join_relative("/base", bad), UnsafePathError);
  }
}

TEST(IsUnder, ComparesWholeComponents) {
  EXPECT_TRUE(is_under("/a/b", "/a/b"));
  EXPECT_TRUE(is_under("/a/b/", "/a/b/c"));
  EXPECT_TRUE(is_under("/a/b", "/a/b/c/../d"));
  // As plain text "/a/b" is a prefix of "/a/bc", yet the last components differ.
  EXPECT_FALSE(is_under("/a/b", "/a/bc"));
  // Dots are resolved before comparing: this path is really /a/c, while the one ending in c/../d
  // above is /a/b/d and stays inside.
  EXPECT_FALSE(is_under("/a/b", "/a/b/../c"));
  EXPECT_FALSE(is_under("/a/b", "/a"));
}

}  // namespace
}  // namespace ruvela::fs
