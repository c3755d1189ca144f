// Cloud renames, moves and deletions end to end: the local item follows
// without a download (same inode), and a trashed item leaves the local tree.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "scenario/scenario_harness.h"
#include "sync/cloud_service.h"
#include "sync/keys.h"
#include "sync/syncer.h"

namespace ruvela::scenario {
namespace {

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(ScenarioTest, CloudRenamesMovesAndTrashesReachTheDisk) {
  local_mkdir("a");
  local_mkdir("b");
  local_write("a/x.txt", "x");
  local_write("y.txt", "y");
  local_write("gone.txt", "g");
  ASSERT_TRUE(sync_until_idle());
  const auto x_inode = inode_of(local_root() / "a" / "x.txt");
  const auto y_inode = inode_of(local_root() / "y.txt");

  cloud_rename("a/x.txt", "x2.txt");
  cloud_move("y.txt", "b");
  cloud_trash("gone.txt");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(inode_of(local_root() / "a" / "x2.txt"), x_inode);
  EXPECT_EQ(inode_of(local_root() / "b" / "y.txt"), y_inode);
  EXPECT_FALSE(std::filesystem::exists(local_root() / "gone.txt"));
  const auto trashed = trash_list();
  EXPECT_EQ(trashed, std::vector<std::string>{(local_root() / "gone.txt").string()});
  EXPECT_TRUE(requests("GET", "*", "alt=media").empty());
}

// A file made in the cloud, trashed and made again under its name, all
// seen in one pass of the change feed: the second file is downloaded (the
// addition of the first, still pending, did not swallow it).
TEST_F(ScenarioTest, AFileMadeTrashedAndMadeAgainInTheCloudArrivesOnce) {
  ASSERT_TRUE(sync_until_idle());
  cloud_write("r.txt", "first");
  cloud_trash("r.txt");
  cloud_write("r.txt", "second");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("r.txt"), "second");
  EXPECT_TRUE(notices().empty());
}

// A local rename, then a move across folders: each is one rename or move of
// the same cloud file, with nothing uploaded and nothing trashed.
TEST_F(ScenarioTest, LocalRenamesAndMovesKeepTheSameCloudFile) {
  local_mkdir("a");
  local_mkdir("b");
  local_write("a/x.txt", "x");
  ASSERT_TRUE(sync_until_idle());
  const auto id = cloud_id("a/x.txt");
  ASSERT_TRUE(id);
  const auto uploads_before = requests("*", "/upload/*", "").size();

  local_rename("a/x.txt", "a/renamed.txt");
  ASSERT_TRUE(sync_until_idle());
  EXPECT_EQ(cloud_id("a/renamed.txt"), id);
  local_rename("a/renamed.txt", "b/renamed.txt");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_id("b/renamed.txt"), id);
  EXPECT_EQ(requests("*", "/upload/*", "").size(), uploads_before);
  EXPECT_FALSE(cloud().drive().get(*id).value("trashed", false));
}

// A name freed by a rename is taken at once by another file (a -> c, then
// b -> a): two renames of the same cloud files, no trashing, no upload.
TEST_F(ScenarioTest, ANameFreedByARenameIsTakenAtOnceByAnother) {
  local_write("a.txt", "first");
  local_write("b.txt", "second");
  ASSERT_TRUE(sync_until_idle());
  const auto a = cloud_id("a.txt");
  const auto b = cloud_id("b.txt");
  const auto uploads_before = requests("*", "/upload/*", "").size();
  local_rename("a.txt", "c.txt");
  local_rename("b.txt", "a.txt");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_id("c.txt"), a);
  EXPECT_EQ(cloud_id("a.txt"), b);
  EXPECT_EQ(cloud_read("a.txt"), "second");
  EXPECT_EQ(requests("*", "/upload/*", "").size(), uploads_before);
  EXPECT_FALSE(cloud().drive().get(*b).value("trashed", false));
}

// A name freed by a rename is taken at once by a new file (a -> c, then a
// new a): one rename of the cloud file, and the new file is uploaded.
TEST_F(ScenarioTest, ANameFreedByARenameIsTakenAtOnceByANewFile) {
  local_write("a.txt", "first");
  ASSERT_TRUE(sync_until_idle());
  const auto a = cloud_id("a.txt");
  local_rename("a.txt", "c.txt");
  local_write("a.txt", "new");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_id("c.txt"), a);
  EXPECT_EQ(cloud_read("c.txt"), "first");
  EXPECT_EQ(cloud_read("a.txt"), "new");
  EXPECT_NE(cloud_id("a.txt"), a);
}

// While syncing is paused a file is edited and its folder moved: on resume
// the scan finds the folder moved (one cloud move) and the edit inside it.
TEST_F(ScenarioTest, AnEditInAFolderMovedWhilePausedIsUploaded) {
  local_mkdir("Photos");
  local_write("Photos/x", "first");
  local_mkdir("Deep");
  ASSERT_TRUE(sync_until_idle());
  const auto folder = cloud_id("Photos");
  ASSERT_TRUE(command({{"command", "pause"}}));
  local_write("Photos/x", "edited while paused");
  local_rename("Photos", "Deep/Photos");
  ASSERT_TRUE(command({{"command", "resume"}}));
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_id("Deep/Photos"), folder);
  EXPECT_EQ(cloud_read("Deep/Photos/x"), "edited while paused");
}

// A cloud file moved and renamed in one change, to a folder that holds a file
// of its old name: the local file moves (the same file), and then takes its
// new name, not the free name its old one got beside the other file.
TEST_F(ScenarioTest, AFileMovedAndRenamedAtOnceInTheCloudTakesItsNewName) {
  cloud_mkdir("d");
  cloud_write("d/a.txt", "moved");
  cloud_write("a.txt", "other");
  ASSERT_TRUE(sync_until_idle());
  const auto inode = inode_of(local_path("d/a.txt"));
  cloud().drive().update(cloud_id("d/a.txt").value(), {{"name", "x"}}, {cloud_root_id()}, {cloud_id("d").value()});
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(inode_of(local_path("x")), inode);
  EXPECT_EQ(local_read("a.txt"), "other");
  EXPECT_TRUE(notices().empty());
}

// A folder renamed in the cloud and a file in it trashed, in one pass of the
// change feed: the file's removal waits for the burst to end, meanwhile the
// folder is renamed on the disk, and the file goes to the trash from its new
// path (not looked for at the old one, which left it there unsynced).
TEST_F(ScenarioTest, AFileTrashedInAFolderRenamedMeanwhileGoesToTheTrash) {
  cloud_mkdir("d");
  cloud_write("d/b.txt", "b");
  cloud_write("d/keep.txt", "k");
  ASSERT_TRUE(sync_until_idle());
  cloud_rename("d", "e");
  cloud_trash("e/b.txt");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_FALSE(std::filesystem::exists(local_path("e/b.txt")));
  EXPECT_EQ(trash_list(), std::vector<std::string>{local_path("e/b.txt").string()});
  EXPECT_TRUE(notices().empty());
}

// A cloud move met by a reset of the change feed reaches the engine in parts:
// the listing of the old folder no longer has the file, the listing of the
// new one has it. The local file follows it (the same file, not a download
// of it with the old one sent to the trash), once.
TEST_F(ScenarioTest, ACloudMoveSeenInPartsMovesTheFileOnce) {
  cloud_mkdir("Photos");
  cloud_write("Photos/p.txt", "p");
  cloud_write("b.txt", "b");
  ASSERT_TRUE(sync_until_idle());
  const auto inode = inode_of(local_path("b.txt"));
  ASSERT_TRUE(command({{"command", "pause"}}));
  cloud().journal().clear();
  cloud_move("b.txt", "Photos");
  fakecloud::FaultRule reset;
  reset.method = "GET";
  reset.path = "/drive/v3/changes";
  reset.action = fakecloud::FaultAction::kResetChanges;
  cloud().faults().add(reset);
  ASSERT_TRUE(command({{"command", "resume"}}));
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(inode_of(local_path("Photos/b.txt")), inode);
  EXPECT_TRUE(requests("GET", "*", "alt=media").empty());
  EXPECT_TRUE(trash_list().empty());
  EXPECT_TRUE(notices().empty());
}

// A file moved locally into another folder while the cloud renames it, both
// while paused: the cloud move that follows the local one answers with the
// cloud's new name, which the record takes only once the local file has it
// too, so the local file is renamed after the cloud (a record with the new
// name beside the old local one was never renamed).
TEST_F(ScenarioTest, AFileMovedLocallyWhileTheCloudRenamesItTakesTheCloudsName) {
  cloud_mkdir("d");
  cloud_write("d/keep.txt", "k");
  cloud_write("a.txt", "a");
  ASSERT_TRUE(sync_until_idle());
  const auto id = cloud_id("a.txt");
  const auto inode = inode_of(local_path("a.txt"));
  ASSERT_TRUE(command({{"command", "pause"}}));
  cloud_rename("a.txt", "b.txt");
  local_rename("a.txt", "d/a.txt");
  ASSERT_TRUE(command({{"command", "resume"}}));
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_id("d/b.txt"), id);
  EXPECT_EQ(inode_of(local_path("d/b.txt")), inode);
  EXPECT_TRUE(notices().empty());
}

// A cloud file moved into another folder and back, heard of in one pass of
// the change feed: its removal from the first change and its addition in the
// other folder are outdated by the second, and the local file stays where it
// is (it was moved into the other folder, the cloud listing it here).
TEST_F(ScenarioTest, AFileMovedAwayAndBackInTheCloudStaysWhereItIs) {
  cloud_mkdir("d");
  cloud_write("d/keep.txt", "k");
  cloud_write("a.txt", "a");
  ASSERT_TRUE(sync_until_idle());
  const auto inode = inode_of(local_path("a.txt"));
  ASSERT_TRUE(command({{"command", "pause"}}));
  cloud_move("a.txt", "d");
  cloud_move("d/a.txt", "");
  ASSERT_TRUE(command({{"command", "resume"}}));
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(inode_of(local_path("a.txt")), inode);
  EXPECT_TRUE(trash_list().empty());
  EXPECT_TRUE(notices().empty());
}

// A file deleted locally while the cloud edits it and moves it into a new
// folder: the cloud move comes as a removal and, once the new folder is made
// locally, an addition there. The local deletion does not take the move, so
// the edited file is downloaded into the new folder instead of being lost
// track of.
TEST_F(ScenarioTest, AFileDeletedLocallyWhileTheCloudEditsAndMovesItKeepsTheEdit) {
  cloud_write("keep.txt", "k");  // the base folder is not emptied
  cloud_write("a.txt", "one");
  ASSERT_TRUE(sync_until_idle());
  ASSERT_TRUE(command({{"command", "pause"}}));
  local_remove("a.txt");
  cloud_write("a.txt", "two");
  cloud_mkdir("Deep");
  cloud_move("a.txt", "Deep");
  ASSERT_TRUE(command({{"command", "resume"}}));
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("Deep/a.txt"), "two");
}

// A file moved out of its folder in the cloud while that folder was renamed
// locally (syncing paused): the local file is not at its recorded path when
// the move comes, and a listing of the old cloud folder, which no longer
// holds it, reads as its deletion. The local file still moves to where the
// cloud put it: nothing is downloaded or uploaded again.
TEST_F(ScenarioTest, AFileMovedInTheCloudOutOfAFolderRenamedLocallyEndsWhereTheCloudPutIt) {
  cloud_write("keep.txt", "k");
  cloud_mkdir("Photos");
  cloud_write("Photos/Notes.md", "n");
  cloud_write("Photos/other.txt", "o");
  ASSERT_TRUE(sync_until_idle());
  const auto inode = inode_of(local_path("Photos/Notes.md"));
  ASSERT_TRUE(command({{"command", "pause"}}));
  cloud().journal().clear();
  local_rename("Photos", "photos");
  cloud_move("Photos/Notes.md", "");
  ASSERT_TRUE(command({{"command", "resume"}}));
  // The cloud's move is taken in before the scan finds the renamed folder.
  ASSERT_TRUE(poll_changes());
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(inode_of(local_path("Notes.md")), inode);
  EXPECT_FALSE(std::filesystem::exists(local_path("photos/Notes.md")));
  EXPECT_TRUE(std::filesystem::exists(local_path("photos/other.txt")));
  EXPECT_TRUE(requests("GET", "*", "alt=media").empty());
  EXPECT_TRUE(requests("POST", "/upload/*", "").empty());
}

// A new cloud file moved into a folder and back, all in one pass of the
// change feed: its node in the first folder is left and re-entered in the
// same list, and the file is downloaded where it ends.
TEST_F(ScenarioTest, ACloudFileMovedAwayAndBackInOnePassIsDownloaded) {
  cloud_write("keep.txt", "k");
  ASSERT_TRUE(sync_until_idle());
  cloud_write("Report.txt", "r");
  cloud_mkdir("Docs");
  cloud_move("Report.txt", "Docs");
  cloud_move("Docs/Report.txt", "");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("Report.txt"), "r");
}

// A file renamed locally and a new file written under its old name at
// once, while the cloud is slow to take the rename: the new file does not
// take the renamed file's record for its own, and is uploaded once the
// rename is recorded.
TEST_F(ScenarioTest, ANewFileUnderANameJustFreedByARenameIsUploaded) {
  cloud_write("keep.txt", "k");
  cloud_write("data.bin", "old");
  ASSERT_TRUE(sync_until_idle());
  fakecloud::FaultRule stall;
  stall.method = "PATCH";
  stall.path = "/drive/v3/files/" + cloud_id("data.bin").value();
  stall.action = fakecloud::FaultAction::kStall;
  stall.stall = std::chrono::milliseconds(1500);
  cloud().faults().add(stall);
  local_rename("data.bin", "notes.md");
  local_write("data.bin", "new");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_read("notes.md"), "old");
  EXPECT_EQ(cloud_read("data.bin"), "new");
}

// A synced file moved into another folder and then edited in the cloud,
// both heard of in one pass of the change feed: the move comes as a removal
// and an addition in the new folder, taken for the synced file; the edit, a
// later change of the same list, is of the added node and tells no one. The
// move downloads it. Into a folder that exists locally, or one new in the
// same pass (the addition then comes with the folder's listing).
class CloudMoveAndEditScenarioTest : public ScenarioTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloudMoveAndEditScenarioTest, TheMovedFileTakesTheEdit) {
  const bool new_folder = GetParam();
  cloud_write("keep.txt", "k");
  if (!new_folder) cloud_mkdir("Docs");
  cloud_write("Report.txt", "one");
  ASSERT_TRUE(sync_until_idle());
  ASSERT_TRUE(command({{"command", "pause"}}));
  if (new_folder) cloud_mkdir("Docs");
  cloud_move("Report.txt", "Docs");
  cloud_write("Docs/Report.txt", "two");
  ASSERT_TRUE(command({{"command", "resume"}}));
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("Docs/Report.txt"), "two");
  EXPECT_TRUE(notices().empty());
}

INSTANTIATE_TEST_SUITE_P(Folders, CloudMoveAndEditScenarioTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IntoANewFolder" : "IntoAKnownFolder"; });

// A file moved locally into another folder while the cloud edits it: the
// edit is heard of (in the reply of the cloud move) while the deletion half
// of the local move still waits for its pairing. It is downloaded once the
// move is settled, not dropped for the deletion.
TEST_F(ScenarioTest, AFileMovedLocallyWhileTheCloudEditsItTakesTheEdit) {
  cloud_write("keep.txt", "k");
  cloud_mkdir("Docs");
  cloud_write("a.txt", "one");
  ASSERT_TRUE(sync_until_idle());
  cloud_write("a.txt", "two");
  local_rename("a.txt", "Docs/a.txt");
  watcher_barrier();
  // The change feed's report of the file, edited and moved by the engine,
  // comes while the deletion still waits (two seconds).
  ASSERT_TRUE(wait_until([this] { return cloud_id("Docs/a.txt").has_value(); }, 1.0));
  ASSERT_TRUE(poll_changes());
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("Docs/a.txt"), "two");
  EXPECT_TRUE(notices().empty());
}

// A file edited in the cloud while its folder was renamed locally (syncing
// paused): the download of the edit, taken in before the scan finds the
// renamed folder, does not find the file at its recorded path. It waits for
// the folder's new place and downloads the edit there.
TEST_F(ScenarioTest, AnEditInAFolderRenamedLocallyIsDownloadedWhereTheFolderIs) {
  cloud_write("keep.txt", "k");
  cloud_mkdir("Docs");
  cloud_write("Docs/b.txt", "one");
  cloud_write("Docs/other.txt", "o");
  ASSERT_TRUE(sync_until_idle());
  ASSERT_TRUE(command({{"command", "pause"}}));
  local_rename("Docs", "Papers");
  cloud_write("Docs/b.txt", "two");
  ASSERT_TRUE(command({{"command", "resume"}}));
  ASSERT_TRUE(poll_changes());
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("Papers/b.txt"), "two");
  EXPECT_TRUE(notices().empty());
}

// A folder renamed locally after the cloud deleted it, before the engine
// heard of the deletion: the rename finds no cloud item to rename. The
// cloud's deletion then reaches the folder where it now is: the file that
// only the cloud had changed goes, and the local edit, kept by the user's
// answer, goes up again.
TEST_F(ScenarioTest, AFolderRenamedLocallyAfterTheCloudDeletedItFollowsTheDeletion) {
  cloud_write("keep.txt", "k");
  cloud_mkdir("Photos");
  cloud_write("Photos/a.txt", "a");
  cloud_write("Photos/b.txt", "b");
  ASSERT_TRUE(sync_until_idle());
  cloud_remove("Photos");
  local_write("Photos/b.txt", "edited");
  local_rename("Photos", "Docs");
  watcher_barrier();
  const auto notice = wait_for_notice("There is a file conflict for b.txt in which a local edit happened");
  ASSERT_TRUE(notice);
  answer_notice(*notice, "KEEP_LOCAL");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_FALSE(std::filesystem::exists(local_path("Docs/a.txt")));
  EXPECT_EQ(local_read("Docs/b.txt"), "edited");
}

// A file moved locally into one folder after the cloud moved it into
// another, before the engine heard of the cloud's move: Drive refuses a
// move from a folder the file has left (it would get two parents). The move
// is made again from where the file is now, as the later one; no notice asks
// the user to retry a move that could never succeed.
TEST_F(ScenarioTest, ALocalMoveOfAFileTheCloudMovedMeanwhileIsMadeFromItsNewPlace) {
  cloud_write("keep.txt", "k");
  cloud_write("b.txt", "b");
  cloud_mkdir("Docs");
  cloud_mkdir("Photos");
  ASSERT_TRUE(sync_until_idle());
  const auto id = cloud_id("b.txt");
  cloud_move("b.txt", "Photos");
  local_rename("b.txt", "Docs/b.txt");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_id("Docs/b.txt"), id);
  EXPECT_EQ(local_read("Docs/b.txt"), "b");
  EXPECT_TRUE(notices().empty());
}

// A folder and a file made in the cloud inside a folder renamed locally
// (syncing paused): the downloads find the folder away from its recorded
// path and look again once the scan has recorded the rename.
TEST_F(ScenarioTest, ItemsMadeInTheCloudInAFolderRenamedLocallyArriveInIt) {
  cloud_write("keep.txt", "k");
  cloud_mkdir("Docs");
  ASSERT_TRUE(sync_until_idle());
  ASSERT_TRUE(command({{"command", "pause"}}));
  local_rename("Docs", "Deep");
  cloud_mkdir("Docs/Sub");
  cloud_write("Docs/f.txt", "f");
  ASSERT_TRUE(command({{"command", "resume"}}));
  ASSERT_TRUE(poll_changes());
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_TRUE(std::filesystem::is_directory(local_path("Deep/Sub")));
  EXPECT_EQ(local_read("Deep/f.txt"), "f");
}

// A file deleted locally while a new cloud file of its name arrives (Drive
// allows two): the download waits for the deletion to settle rather than
// take the name the deleted file's record still holds, so the deletion still
// reaches the cloud and the new file keeps its name.
TEST_F(ScenarioTest, ACloudFileArrivingUnderTheNameOfAFileBeingDeletedTakesItsPlace) {
  cloud_write("keep.txt", "k");
  cloud_write("notes.md", "old");
  ASSERT_TRUE(sync_until_idle());
  const auto old_id = cloud_id("notes.md").value();
  fakecloud::FaultRule stall;
  stall.path = "/drive/v3/files/" + old_id;
  stall.action = fakecloud::FaultAction::kStall;
  stall.stall = std::chrono::milliseconds(1500);
  const int rule = cloud().faults().add(stall);
  local_remove("notes.md");
  ASSERT_TRUE(wait_until([this, rule] {
    for (const auto& r : cloud().faults().rules()) {
      if (r.id == rule) return r.matched > 0;
    }
    return false;
  }));
  cloud().drive().create({{"name", "notes.md"}, {"parents", {cloud_root_id()}}}, "new");
  ASSERT_TRUE(poll_changes());
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("notes.md"), "new");
  EXPECT_EQ(cloud_read("notes.md"), "new");
}

// A file made in the cloud inside a folder the engine uploaded (so never
// listed), and the change feed reset before the engine read it: the resync
// lists that folder too, and the file is downloaded.
TEST_F(ScenarioTest, AFileMadeInAnUploadedFolderArrivesAfterAChangeFeedReset) {
  cloud_write("keep.txt", "k");
  local_mkdir("Photos");
  ASSERT_TRUE(sync_until_idle());
  fakecloud::FaultRule reset;
  reset.method = "GET";
  reset.path = "/drive/v3/changes";
  reset.action = fakecloud::FaultAction::kResetChanges;
  cloud().faults().add(reset);
  cloud_write("Photos/r.txt", "r");
  ASSERT_TRUE(poll_changes());
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("Photos/r.txt"), "r");
}

// A cloud file made under the name of a local file waiting to be uploaded,
// and renamed in the cloud before the upload looks for a file of that name:
// the upload makes a file of its own, and the cloud one is downloaded under
// its new name.
TEST_F(ScenarioTest, ACloudFileRenamedWhileALocalFileOfItsNameWaitsIsDownloaded) {
  local_write("b.txt", "local");
  watcher_barrier();
  cloud_write("b.txt", "cloud");
  ASSERT_TRUE(poll_changes());
  cloud_rename("b.txt", "x");
  ASSERT_TRUE(poll_changes());
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(local_read("b.txt"), "local");
  EXPECT_EQ(local_read("x"), "cloud");
}

// A synced folder removed and a new one made at once, with a folder and a
// file inside it: the new folder reclaims the removed one (a move) after its
// add delay, and what was made inside it meanwhile, reported while it had no
// record, is uploaded too.
TEST_F(ScenarioTest, WhatIsMadeInAFolderTakenForAMovedOneIsUploaded) {
  local_mkdir("Docs");
  local_write("Docs/old.txt", "old");
  ASSERT_TRUE(sync_until_idle());
  local_remove("Docs");
  local_mkdir("sub dir");
  local_mkdir("sub dir/Docs");
  local_write("sub dir/Docs/a.txt", "new");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_read("sub dir/Docs/a.txt"), "new");
}

// Deleted, then the same file (same inode) reappears elsewhere within the
// removal delay: a cloud move, not a trash and an upload.
TEST_F(ScenarioTest, ADeletionFollowedByTheSameFileElsewhereIsAMove) {
  local_mkdir("a");
  local_mkdir("b");
  local_write("a/y.txt", "y");
  ASSERT_TRUE(sync_until_idle());
  const auto id = cloud_id("a/y.txt");
  ASSERT_TRUE(id);
  const auto outside = local_root().parent_path() / "outside-y.txt";
  std::filesystem::rename(local_path("a/y.txt"), outside);
  std::filesystem::rename(outside, local_path("b/y.txt"));
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_id("b/y.txt"), id);
  EXPECT_FALSE(cloud().drive().get(*id).value("trashed", false));
}

// A local deletion sends the cloud file to the cloud's trash, never to a
// permanent deletion.
TEST_F(ScenarioTest, ALocalDeletionTrashesTheCloudFile) {
  local_mkdir("d");
  local_write("d/z.txt", "z");
  local_write("top.txt", "t");
  ASSERT_TRUE(sync_until_idle());
  const auto folder = cloud_id("d");
  const auto file = cloud_id("top.txt");
  ASSERT_TRUE(folder && file);
  local_remove("top.txt");
  local_remove("d");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_TRUE(cloud().drive().get(*file).value("trashed", false));
  EXPECT_TRUE(cloud().drive().get(*folder).value("trashed", false));

  // A folder made again under the trashed one's name is a new cloud folder,
  // not the one in the trash.
  local_mkdir("d");
  local_write("d/again.txt", "again");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  const auto again = cloud_id("d");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *folder);
  EXPECT_FALSE(cloud().drive().get(*again).value("trashed", false));
  EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace ruvela::scenario

namespace ruvela::scenario {
namespace {

// The cloud trashes a folder that holds, besides a synced file, a file the
// ignore rules keep out of sync: that file is its only copy, so the folder
// stays with it and the user is told; the synced file goes to the trash.
TEST_F(ScenarioTest, AFolderHoldingAnIgnoredFileIsKeptWithItsNotice) {
  const auto set = command({{"command", "set_ignore_rules"},
                            {"account_id", syncer_account_id()},
                            {"ignore_rules", "*.log\n"}});
  ASSERT_TRUE(set && *set == true) << (set ? set->dump() : "no reply");
  local_mkdir("d");
  local_write("d/kept.txt", "synced");
  local_write("d/build.log", "only here");
  ASSERT_TRUE(sync_until_idle());
  ASSERT_TRUE(cloud_id("d/kept.txt"));
  ASSERT_FALSE(cloud_id("d/build.log"));

  cloud_trash("d");
  const auto notice = wait_for_notice("was not removed completely");
  ASSERT_TRUE(notice);
  EXPECT_EQ(local_read("d/build.log"), "only here");
  answer_notice(*notice, "DISMISS");
  ASSERT_TRUE(sync_until_idle());
  EXPECT_EQ(local_read("d/build.log"), "only here");
  EXPECT_FALSE(std::filesystem::exists(local_path("d/kept.txt")));
  EXPECT_EQ(trash_list(), std::vector<std::string>{local_path("d/kept.txt").string()});
  EXPECT_FALSE(cloud_id("d"));
}

// The cloud trashes a folder while a new local file, not yet uploaded, is in
// it: the folder stays with it and the user is told. Kept, the new file and
// its folder go to the cloud again; the synced file goes to the trash.
TEST_F(ScenarioTest, AFolderKeptForANewFileIsSyncedAgainWithIt) {
  cloud_write("keep.txt", "k");
  local_mkdir("d");
  local_write("d/kept.txt", "synced");
  ASSERT_TRUE(sync_until_idle());
  ASSERT_TRUE(command({{"command", "pause"}}));
  cloud_trash("d");
  local_write("d/new.txt", "new work");
  ASSERT_TRUE(command({{"command", "resume"}}));
  const auto notice = wait_for_notice("was not removed completely");
  ASSERT_TRUE(notice);
  answer_notice(*notice, "DISMISS");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_read("d/new.txt"), "new work");
  EXPECT_FALSE(std::filesystem::exists(local_path("d/kept.txt")));
  EXPECT_TRUE(notices().empty());
}

// The daemon killed after a download was put in place and before it was
// recorded: after the restart the file has no record. It is the engine's own
// copy of a cloud file (same name and content), not the user's unsynced
// work, so when the cloud trashes its folder it goes to the trash with it,
// without a question.
class DaemonScenarioTest : public ScenarioTest {
 protected:
  bool engine_as_daemon() const override { return true; }
};

TEST_F(DaemonScenarioTest, ACopyLeftUnrecordedByAKillGoesWithItsTrashedFolder) {
  cloud_mkdir("Box");
  ASSERT_TRUE(sync_until_idle());
  fakecloud::FaultRule refused;  // the download is under way when the daemon is killed
  refused.method = "GET";
  refused.query = "*alt=media*";
  refused.trigger = fakecloud::FaultTrigger::kEvery;
  refused.status = 500;
  cloud().faults().add(refused);
  cloud_write("Box/b.txt", "content");
  ASSERT_TRUE(wait_until([&] { return !requests("GET", "/drive/v3/files/*", "alt=media").empty(); }));
  crash_daemon([&] {
    cloud().faults().clear();
    local_write("Box/b.txt", "content");  // what the kill left: in place, not recorded
    cloud_trash("Box");
  });
  ASSERT_TRUE(sync_until_idle(300));
  expect_converged();
  EXPECT_TRUE(notices().empty());
  EXPECT_FALSE(std::filesystem::exists(local_path("Box")));
  const auto trashed = trash_list();
  EXPECT_NE(std::find(trashed.begin(), trashed.end(), local_path("Box/b.txt").string()), trashed.end());
}

// The main folder disappears (renamed away, an unmounted disk): its tree
// pauses with a notice and the cloud keeps every file; once it is back and
// the user retries, syncing goes on.
TEST_F(ScenarioTest, AMissingBaseFolderPausesItsTreeUntilItIsBack) {
  local_mkdir("d");
  local_write("d/a.txt", "a");
  local_write("b.txt", "b");
  ASSERT_TRUE(sync_until_idle());
  const auto away = local_root().parent_path() / "main-away";
  std::filesystem::rename(local_root(), away);
  const auto notice = wait_for_notice("is missing");
  ASSERT_TRUE(notice);
  EXPECT_TRUE(requests("PATCH", "/drive/v3/files/*").empty()) << "nothing trashed in the cloud";
  EXPECT_TRUE(cloud_id("d/a.txt") && cloud_id("b.txt"));

  std::filesystem::rename(away, local_root());
  answer_notice(*notice, "RETRY");
  ASSERT_TRUE(sync_until_idle());
  local_write("d/new.txt", "after the return");
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  EXPECT_EQ(cloud_read("d/new.txt"), "after the return");
}

// A cloud trash reaches the local disk within 3 s (of test time) of the
// change feed's pass that brought it in.
TEST_F(ScenarioTest, ACloudTrashReachesTheDesktopTrashWithinThreeSeconds) {
  local_write("gone.txt", "g");
  ASSERT_TRUE(sync_until_idle());
  cloud_trash("gone.txt");
  ASSERT_TRUE(poll_changes());
  const double intake = now();
  ASSERT_TRUE(wait_until([this] { return !std::filesystem::exists(local_path("gone.txt")); }, 30.0));
  EXPECT_LE(now() - intake, 3.2);
  EXPECT_EQ(trash_list(), std::vector<std::string>{local_path("gone.txt").string()});
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
}

// The mass-deletion guard: a burst of removals that takes more than half of
// a base folder's items (at least 50) waits for the user, whichever side it
// comes from; nothing is removed before the answer, and "Keep them" brings
// the items back from the other side.
struct MassCase {
  const char* name;
  bool deleted_in_cloud;  // else on this computer
  const char* answer;     // "REMOVE" or "KEEP"
};
void PrintTo(const MassCase& c, std::ostream* os) { *os << c.name; }

class MassDeletionScenarioTest : public ScenarioTest, public ::testing::WithParamInterface<MassCase> {};

TEST_P(MassDeletionScenarioTest, TheBurstWaitsForTheAnswer) {
  const auto& c = GetParam();
  constexpr int kFiles = 52;
  local_mkdir("bulk");
  for (int i = 0; i < kFiles; ++i) local_write("bulk/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  local_write("other.txt", "stays");
  ASSERT_TRUE(sync_until_idle());
  const auto folder = cloud_id("bulk");
  ASSERT_TRUE(folder);

  if (c.deleted_in_cloud) {
    cloud_trash("bulk");
  } else {
    local_remove("bulk");
  }
  const auto notice = wait_for_notice(c.deleted_in_cloud ? "items were deleted in the cloud"
                                                         : "items were deleted on this computer");
  ASSERT_TRUE(notice);
  // Held: the side that did not delete still has everything.
  if (c.deleted_in_cloud) {
    EXPECT_EQ(local_read("bulk/f7.txt"), "content 7");
    EXPECT_TRUE(trash_list().empty());
  } else {
    EXPECT_FALSE(cloud().drive().get(*folder).value("trashed", false));
  }
  answer_notice(*notice, c.answer);
  ASSERT_TRUE(sync_until_idle());
  expect_converged();
  const bool kept = std::string(c.answer) == "KEEP";
  EXPECT_EQ(std::filesystem::exists(local_path("bulk/f7.txt")), kept);
  EXPECT_EQ(cloud_id("bulk").has_value(), kept);
  if (kept) {
    EXPECT_EQ(local_read("bulk/f51.txt"), "content 51");
    EXPECT_EQ(cloud_read("bulk/f51.txt"), "content 51");
  }
  EXPECT_EQ(local_read("other.txt"), "stays");
}

INSTANTIATE_TEST_SUITE_P(Cases, MassDeletionScenarioTest,
                         ::testing::Values(MassCase{"CloudRemove", true, "REMOVE"}, MassCase{"CloudKeep", true, "KEEP"},
                                           MassCase{"LocalRemove", false, "REMOVE"},
                                           MassCase{"LocalKeep", false, "KEEP"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ruvela::scenario

namespace ruvela::scenario {
namespace {

// No usable trash (the home trash's place is taken by a file): a file
// trashed in the cloud is not deleted for good here. It stays, the user is
// told, and it is synced again as a new file, so the two sides still agree.
TEST_F(ScenarioTest, WithoutATrashACloudDeletionKeepsTheFileAndSaysSo) {
  local_write("x.txt", "only copy once the cloud's is in its trash");
  ASSERT_TRUE(sync_until_idle());
  const auto trash = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Trash";
  std::filesystem::remove_all(trash);
  std::filesystem::create_directories(trash.parent_path());
  { std::ofstream(trash) << "not a folder"; }

  cloud_trash("x.txt");
  const auto notice = wait_for_notice("could not be moved to the trash");
  ASSERT_TRUE(notice);
  ASSERT_TRUE(sync_until_idle());
  EXPECT_EQ(local_read("x.txt"), "only copy once the cloud's is in its trash");
  expect_converged();
}

}  // namespace
}  // namespace ruvela::scenario

namespace ruvela::scenario {
namespace {

// A file deleted while syncing was paused is found missing by the scan on
// resuming: with the default setting it is trashed in the cloud; with
// MISSING_FILE_BEHAVIOR = UNSYNC it only leaves sync and the cloud keeps it.
class MissingFileScenarioTest : public ScenarioTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MissingFileScenarioTest, AFileFoundMissingFollowsTheSetting) {
  const std::string behavior = GetParam();
  settings().save_setting(core::AppSetting::MISSING_FILE_BEHAVIOR, behavior);
  // Not alone: a base folder found empty is presumed lost, and asked about.
  local_write("stays.txt", "s");
  local_write("m.txt", "m");
  ASSERT_TRUE(sync_until_idle());
  const auto id = cloud_id("m.txt");
  ASSERT_TRUE(id);
  on_loop([this]() -> async::Awaitable<void> { co_await syncer()->set_paused(true); });
  local_remove("m.txt");  // no watcher runs while paused
  on_loop([this]() -> async::Awaitable<void> { co_await syncer()->set_paused(false); });
  ASSERT_TRUE(sync_until_idle());
  EXPECT_FALSE(std::filesystem::exists(local_path("m.txt")));
  EXPECT_EQ(cloud().drive().get(*id).value("trashed", false), behavior == "DELETE");
  if (behavior == "DELETE") expect_converged();
}

INSTANTIATE_TEST_SUITE_P(Settings, MissingFileScenarioTest, ::testing::Values("DELETE", "UNSYNC"));

}  // namespace
}  // namespace ruvela::scenario
