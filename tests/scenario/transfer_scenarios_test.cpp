// Transfers end to end: files and folders made on one side arrive on the
// other, downloads go through the temporary file, survive a cut connection
// and a corrupted body, an unchanged save uploads nothing, excluded names
// stay local, and an editor's default name waits its longer delay.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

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

// Whether the emulator's rule `rule` has fired yet.
std::function<bool()> fired(fakecloud::FakeCloud& cloud, int rule) {
  return [&cloud, rule] {
    for (const auto& r : cloud.faults().rules()) {
      if (r.id == rule) return r.fired > 0;
    }
    return false;
  };
}

fakecloud::FaultRule fault(const std::string& method, const std::string& path, fakecloud::FaultAction action,
                           std::optional<std::chrono::milliseconds> stall = std::nullopt) {
  fakecloud::FaultRule rule;
  rule.method = method;
  rule.path = path;
  rule.action = action;
  if (stall) rule.stall = *stall;
  return rule;
}

fakecloud::FaultRule download_fault(const std::string& id, fakecloud::FaultAction action,
                                    std::optional<std::chrono::milliseconds> stall = std::nullopt) {
  auto rule = fault("GET", "/drive/v3/files/" + id, action, stall);
  rule.query = "*alt=media*";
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

// A download cut three times, and the cloud file then made shorter than
// what was kept (while the fourth try is held up): the refused range deletes
// the kept part, and the file is fetched from its start at once. The cut
// tries and the refusal do not add up to a notice asking the user to retry.
TEST_F(ScenarioTest, ADownloadWhoseKeptPartOutgrewTheCloudFileStartsAgain) {
  const auto id = cloud_write("big.bin", pattern(600 * 1024));
  const auto nth = [&id](fakecloud::FaultAction action, int n, std::optional<std::chrono::milliseconds> stall) {
    auto rule = download_fault(id, action, stall);
    rule.trigger = fakecloud::FaultTrigger::kNth;
    rule.n = n;
    return rule;
  };
  for (int n = 1; n <= 3; ++n) cloud().faults().add(nth(fakecloud::FaultAction::kTruncate, n, std::nullopt));
  const int held = cloud().faults().add(nth(fakecloud::FaultAction::kStall, 4, std::chrono::milliseconds(1000)));
  ASSERT_TRUE(wait_until(fired(cloud(), held)));
  cloud_write("big.bin", "short now");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("big.bin"), "short now");
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(leftover_downloads().empty());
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
  const int rule = cloud().faults().add(
      download_fault("*", fakecloud::FaultAction::kStallBody, std::chrono::milliseconds(2000)));
  cloud_write("old.txt", "second, from the cloud");
  ASSERT_TRUE(wait_until(fired(cloud(), rule)));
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

// A new file's upload is held up (the request opening its session stalls)
// while its folder is removed locally: once the session is open the upload
// is found pointless at its first read and given up, and the removal reaches
// the cloud. (The body's read, cancelled before it could wait, used to leave
// the transfer paused for good, and the removal waited for it.)
TEST_F(ScenarioTest, AnUploadGivenUpAtItsFirstReadEnds) {
  local_mkdir("Deep");
  ASSERT_TRUE(sync_until_idle());
  const int rule = cloud().faults().add(
      fault("POST", "/upload/drive/v3/files", fakecloud::FaultAction::kStall, std::chrono::milliseconds(1000)));
  local_write("Deep/a.txt", "new");
  ASSERT_TRUE(wait_until(fired(cloud(), rule)));
  local_remove("Deep");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_FALSE(cloud_id("Deep"));
}

// A new local file edited again while its upload's reply is awaited (the
// content sent already): the edit's event goes to the upload, which records
// what it sent; the edit is uploaded next, not left on the disk alone.
TEST_F(ScenarioTest, ANewFileEditedWhileItsUploadEndsIsUploadedAgain) {
  local_write("keep.txt", "k");
  ASSERT_TRUE(sync_until_idle());
  const int rule = cloud().faults().add(
      fault("PUT", "/upload/drive/v3/files*", fakecloud::FaultAction::kStall, std::chrono::milliseconds(1000)));
  local_write("a.txt", "first");
  ASSERT_TRUE(wait_until(fired(cloud(), rule)));
  local_write("a.txt", "second, longer");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud().drive().content(*cloud_id("a.txt")), "second, longer");
}

}  // namespace
}  // namespace ruvela::scenario
