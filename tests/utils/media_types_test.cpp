/*
 * Checks a two-way mapping between file extensions and media types that is built in layers, where
 * a later layer can take an extension from an earlier one. get_mime_type goes from a file name to
 * its type, and extensions_for lists the extensions that currently point to a type. Changes are
 * made in place, so the tests look in both directions after adding types and again after a reset.
 */
#include "utils/media_types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ruvela::utils {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The registry is process-wide: every test starts from the built-in table.
class MediaTypes : public ::testing::Test {
 protected:
  void SetUp() override { init_media_types(); }
  // The second reset keeps added types from reaching tests in the same process that do not use
  // this fixture.
  void TearDown() override { init_media_types(); }
};

TEST_F(MediaTypes, LaterLayersOverrideEarlierOnes) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  // Only what follows the last dot of the file name counts, so archive.tar.gz is looked up as gz.
  // The leading dot of .profile does not start an extension.
  for (const Case& c : std::initializer_list<Case>{
           {"notes.yaml", "application/yaml"},  // common defaults only
           {"Build.LOG", "text/plain"},         // extensions compare case-insensitively
           {"x.js", "text/javascript"},          // Debian's table over the defaults
           {"photo.heic", "image/heic"},         // Debian's table only
           {"/home/u/archive.tar.gz", "application/gzip"},
           {"sheet.ods", "application/x-vnd.oasis.opendocument.spreadsheet"},  // additions over Debian's
           {"a.rar", "application/rar"},
           {"clip.mts", "video/mp2t"},
           {"slides.key", "application/x-iwork-keynote-sffkey"},
           {"report.docm", "application/vnd.ms-word.document.macroEnabled.12"},
           {"README", std::nullopt},
           {"dir.d/README", std::nullopt},  // the dot is in a folder's name
           {".profile", std::nullopt},
           {"trailing.", std::nullopt},
           {"x.no-such-extension", std::nullopt},
       }) {
    EXPECT_EQ(get_mime_type(c.name), c.expected) << c.name;
  }
}

TEST_F(MediaTypes, ExtensionsForListsEveryCurrentExtension) {
  EXPECT_THAT(extensions_for("image/jpeg"), ElementsAre("jpg", "jpeg", "jpe", "jfif"));
  EXPECT_EQ(extensions_for("IMAGE/JPEG"), extensions_for("image/jpeg"));
  EXPECT_THAT(extensions_for("application/x-vnd.oasis.opendocument.spreadsheet"), ElementsAre("ods"));
  // ods moved to the addition's type.
  EXPECT_THAT(extensions_for("application/vnd.oasis.opendocument.spreadsheet"), Not(Contains("ods")));
  // An unknown type gives an empty list, not an error.
  EXPECT_THAT(extensions_for("application/x-no-such-type"), ElementsAre());
}

TEST_F(MediaTypes, AddedTypesTakeOverUntilInit) {
  // The leading dot is optional and case is folded: ".rvl" is listed as rvl and "TXT" as txt. An
  // extension belongs to one type at a time, so txt leaves text/plain here.
  add_media_types({{"application/x-ruvela", {".rvl", "TXT"}}});
  EXPECT_EQ(get_mime_type("a.rvl"), "application/x-ruvela");
  EXPECT_EQ(get_mime_type("a.txt"), "application/x-ruvela");
  EXPECT_THAT(extensions_for("application/x-ruvela"), ElementsAre("rvl", "txt"));
  EXPECT_THAT(extensions_for("text/plain"), Not(Contains("txt")));

  // Each line holds a type and then its extensions, separated by blanks or tabs. Blank lines are
  // skipped, even with a carriage return, and a type without extensions is accepted.
  add_media_types_text("# comment\ntext/x-rv\trvl rv2 # trailing comment\n\n  \r\ntext/only-type\n");
  EXPECT_EQ(get_mime_type("a.rvl"), "text/x-rv");
  EXPECT_EQ(get_mime_type("a.rv2"), "text/x-rv");
  // The word stands in both # comments, so finding a type for it would mean a comment had been
  // read as data.
  EXPECT_EQ(get_mime_type("a.comment"), std::nullopt);

  init_media_types();
  EXPECT_EQ(get_mime_type("a.rvl"), std::nullopt);
  EXPECT_EQ(get_mime_type("a.txt"), "text/plain");
  EXPECT_THAT(extensions_for("text/plain"), Contains("txt"));
}

}  // namespace
}  // namespace ruvela::utils
