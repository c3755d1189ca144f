// Transfers end to end: files and folders made on one side arrive on the
// other, downloads go through the temporary file, survive a cut connection
// and a corrupted body, an unchanged save uploads nothing, excluded names
// stay local, and an editor's default name waits its longer delay.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "scenario/scenario_harness.h"
#include "sync/cloud_service.h"
#include "sync/keys.h"
#include "sync/syncer.h"

namespace ruvela::scenario {
namespace {

// Content of `size` bytes that differs from position to position.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

fakecloud::FaultRule download_fault(const std::string& id, fakecloud::FaultAction action) {
  fakecloud::FaultRule rule;
  rule.method = "GET";
  rule.path = "/drive/v3/files/" + id;
  rule.query = "*alt=media*";
  rule.action = action;
  return rule;
}

TEST_F(ScenarioTest, ANewLocalFileIsUploaded) {
  local_write("a.txt", "hello");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_read("a.txt"), "hello");
}

TEST_F(ScenarioTest, ALocalFolderWithFilesIsUploaded) {
  local_mkdir("Docs");
  local_write("Docs/a.txt", "alpha");
  local_mkdir("Docs/Inner");
  local_write("Docs/Inner/b.txt", "beta");
  local_write("Docs/Inner/empty.txt", "");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_tree().size(), 5u);
}

// Before the account is added (the first listing) and afterwards (the
// change feed), cloud folders and files arrive in the local tree.
TEST_F(FreshScenarioTest, CloudFoldersAndFilesAreDownloadedIntoAnEmptyLocalTree) {
  cloud_mkdir("Docs");
  cloud_write("Docs/a.txt", "alpha");
  cloud_write("top.txt", "top");
  add_account();
  expect_converged();
  EXPECT_EQ(local_read("Docs/a.txt"), "alpha");

  cloud_mkdir("Later");
  cloud_write("Later/b.txt", "beta");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("Later/b.txt"), "beta");
}

// The new content is written to the temporary download file beside the file,
// which then replaces it; none is left behind.
TEST_F(ScenarioTest, ACloudEditIsDownloadedThroughTheTemporaryFile) {
  local_write("a.txt", "version one");
  ASSERT_TRUE(sync_until_idle());
  const auto id = cloud_write("a.txt", "version two, longer");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("a.txt"), "version two, longer");
  bool through_temporary = false;
  for (const auto& e : watcher_log().events()) {
    const auto name = e.path.value_or("");
    through_temporary = through_temporary || (name.starts_with(".~" + id + "-") && name.ends_with(".ruveladl"));
  }
  EXPECT_TRUE(through_temporary);
}

// The connection is cut halfway through the body: the next download asks
// for the rest only (answered 206) and the file is whole.
// The upload reached the cloud but its reply was lost: the retry asks the
// remembered session where it stands instead of sending the file again.
TEST_F(ScenarioTest, AnUploadWhoseReplyWasLostIsNotMadeTwice) {
  fakecloud::FaultRule rule;
  rule.method = "PUT";
  rule.path = "/upload/drive/v3/files*";
  rule.action = fakecloud::FaultAction::kApplyThenDrop;
  cloud().faults().add(rule);
  local_write("once.txt", pattern(300 * 1024));
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_tree().size(), 1u);
  EXPECT_EQ(requests("PUT", "/upload/drive/v3/files*", "").front().fault, "apply_then_drop");
}

// A local edit is uploaded over the same cloud file.
TEST_F(ScenarioTest, ALocalEditIsUploadedOverTheSameCloudFile) {
  local_write("doc.txt", "one");
  ASSERT_TRUE(sync_until_idle());
  const auto id = cloud_id("doc.txt");
  local_write("doc.txt", "two, longer");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_id("doc.txt"), id);
  EXPECT_EQ(cloud_read("doc.txt"), "two, longer");
}

TEST_F(ScenarioTest, AnInterruptedDownloadResumesFromTheBytesItHas) {
  const auto content = pattern(600 * 1024);
  const auto id = cloud_write("big.bin", content);
  cloud().faults().add(download_fault(id, fakecloud::FaultAction::kTruncate));
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("big.bin"), content);
  const auto downloads = requests("GET", "/drive/v3/files/" + id, "alt=media");
  ASSERT_GE(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].fault, "truncate");
  EXPECT_EQ(downloads[1].status, 206);
}

// A body altered on the way fails the checksum; the download runs again and
// the file holds the cloud's content.
TEST_F(ScenarioTest, ACorruptedDownloadIsFetchedAgain) {
  const auto content = pattern(100 * 1024);
  const auto id = cloud_write("data.bin", content);
  cloud().faults().add(download_fault(id, fakecloud::FaultAction::kCorrupt));
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("data.bin"), content);
  const auto downloads = requests("GET", "/drive/v3/files/" + id, "alt=media");
  ASSERT_GE(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].fault, "corrupt");
}

// Saved again with the same content and a later time: the content is
// compared, nothing is uploaded and the cloud file stays as it was.
TEST_F(ScenarioTest, ASaveThatChangedNothingButTheTimeUploadsNothing) {
  local_write("a.txt", "same");
  ASSERT_TRUE(sync_until_idle());
  ASSERT_TRUE(cloud_id("a.txt"));
  const auto id = *cloud_id("a.txt");
  const auto before = cloud().drive().get(id);
  const auto uploads = requests("*", "/upload/*").size();
  const auto events = watcher_log().count();
  local_touch("a.txt");
  ASSERT_TRUE(sync_until_idle());
  EXPECT_GT(watcher_log().count(), events);  // the save was seen
  EXPECT_EQ(requests("*", "/upload/*").size(), uploads);
  EXPECT_TRUE(requests("PATCH", "/drive/v3/files/" + id).empty());
  const auto after = cloud().drive().get(id);
  EXPECT_EQ(after.value("md5Checksum", ""), before.value("md5Checksum", ""));
  EXPECT_EQ(after.value("version", ""), before.value("version", ""));
  expect_converged();
}

TEST_F(ScenarioTest, ExcludedNamesAreNeverUploaded) {
  const std::vector<std::string> excluded = {"x.tmp", "~$a.docx", "a~", "Thumbs.db"};
  for (const auto& name : excluded) local_write(name, "local only");
  local_write("keep.txt", "synced");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  for (const auto& name : excluded) EXPECT_FALSE(cloud_id(name)) << name;
  EXPECT_TRUE(cloud_id("keep.txt"));
}

// An editor's default name is given ten seconds more than the usual one
// before it is uploaded (test clock).
TEST_F(ScenarioTest, AnUntitledDocumentWaitsItsLongerDelay) {
  const double start = now();
  local_write("Untitled Document.txt", "draft");
  local_write("plain.txt", "plain");
  ASSERT_TRUE(wait_until([this] { return cloud_id("plain.txt").has_value(); }));
  EXPECT_LT(now() - start, 11.0);
  EXPECT_FALSE(cloud_id("Untitled Document.txt"));
  ASSERT_TRUE(wait_until([this] { return cloud_id("Untitled Document.txt").has_value(); }));
  EXPECT_GE(now() - start, 11.0);
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
}

// The cloud renames a file while its content is on the way (the body is held
// up for two seconds, and the rename is taken in meanwhile): the file ends
// under its new name with the new content, whether it was new (first
// download) or an edit of a synced file.
// Adds a rule that stalls the first matching request for `ms` (real time)
// and returns whether it has fired yet.
std::function<bool()> add_stall(fakecloud::FaultPlan& faults, const char* method, const char* path, const char* query,
                                fakecloud::FaultAction action, int ms) {
  fakecloud::FaultRule stall;
  stall.method = method;
  stall.path = path;
  stall.query = query;
  stall.action = action;
  stall.stall = std::chrono::milliseconds(ms);
  const int rule = faults.add(stall);
  return [&faults, rule] {
    for (const auto& r : faults.rules()) {
      if (r.id == rule) return r.fired > 0;
    }
    return false;
  };
}

struct RenameWhileDownloadingCase {
  const char* name;
  bool synced_before;
};
void PrintTo(const RenameWhileDownloadingCase& c, std::ostream* os) { *os << c.name; }

class RenameWhileDownloadingTest : public ScenarioTest,
                                   public ::testing::WithParamInterface<RenameWhileDownloadingCase> {};

TEST_P(RenameWhileDownloadingTest, TheFileEndsUnderItsNewName) {
  if (GetParam().synced_before) {
    local_write("old.txt", "first");
    ASSERT_TRUE(sync_until_idle());
  }
  const auto fired =
      add_stall(cloud().faults(), "GET", "/drive/v3/files/*", "*alt=media*", fakecloud::FaultAction::kStallBody, 2000);
  cloud_write("old.txt", "second, from the cloud");
  ASSERT_TRUE(wait_until(fired));
  cloud_rename("old.txt", "new.txt");
  ASSERT_TRUE(poll_changes());
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("new.txt"), "second, from the cloud");
  EXPECT_FALSE(std::filesystem::exists(local_path("old.txt")));
  EXPECT_TRUE(leftover_downloads().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameWhileDownloadingTest,
                         ::testing::Values(RenameWhileDownloadingCase{"NewFile", false},
                                           RenameWhileDownloadingCase{"EditedFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A new local file edited again while its upload's reply is awaited (the
// content sent already): the edit's event goes to the upload, which records
// what it sent; the edit is uploaded next, not left on the disk alone.
TEST_F(ScenarioTest, ANewFileEditedWhileItsUploadEndsIsUploadedAgain) {
  local_write("keep.txt", "k");
  ASSERT_TRUE(sync_until_idle());
  const auto fired = add_stall(cloud().faults(), "PUT", "/upload/drive/v3/files*", "*", fakecloud::FaultAction::kStall, 1000);
  local_write("a.txt", "first");
  ASSERT_TRUE(wait_until(fired));
  local_write("a.txt", "second, longer");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud().drive().content(*cloud_id("a.txt")), "second, longer");
}

}  // namespace
}  // namespace ruvela::scenario
