// Google-format documents: they have no content of their own, so each lands
// on the disk in the form the account's export option names (a Word or
// OpenDocument export, or a link file), and one Drive will not export (over
// its size limit) stays in the cloud only, with a notice. A shared drive,
// chosen in the tree of shared drives, syncs both ways in a base folder of
// its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fakecloud/drive_store.h"
#include "fakecloud/fake_cloud.h"
#include "gd/gd_links.h"
#include "scenario/scenario_harness.h"

namespace ruvela::scenario {
namespace {

constexpr const char* kDocType = "application/vnd.google-apps.document";

struct ExportCase {
  const char* option;
  const char* local_name;
  const char* export_type;  // empty: a link file
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.option; }

class ExportScenarioTest : public ScenarioTest, public ::testing::WithParamInterface<ExportCase> {
 protected:
  void set_export_option(const std::string& option) {
    const auto set = command(
        {{"command", "set_export_option"}, {"account_id", syncer_account_id()}, {"export_option", option}});
    ASSERT_TRUE(set && *set == true) << (set ? set->dump() : "no reply");
  }
  std::string cloud_doc(const std::string& name, std::string body) {
    return cloud().drive().create({{"name", name}, {"mimeType", kDocType}, {"parents", {cloud_root_id()}}},
                                  std::move(body))["id"];
  }
};

TEST_P(ExportScenarioTest, ADocumentLandsInTheFormOfTheExportOption) {
  const auto& c = GetParam();
  set_export_option(c.option);
  const std::string id = cloud_doc("Plan", "the plan");
  ASSERT_TRUE(sync_until_idle());

  ASSERT_TRUE(std::filesystem::exists(local_path(c.local_name))) << local_tree().size();
  const std::string content = local_read(c.local_name);
  if (std::string(c.export_type).empty()) {
    const auto link = gd::read_link(content);
    ASSERT_TRUE(link) << content;
    EXPECT_EQ(link->file_id, id);
    EXPECT_FALSE(link->url.empty());
  } else {
    EXPECT_EQ(content, "exported " + id + " as " + c.export_type + "\nthe plan");
    EXPECT_EQ(requests("GET", "/drive/v3/files/" + id + "/export*").size(), 1u);
  }
  EXPECT_TRUE(leftover_downloads().empty());
  EXPECT_TRUE(notices().empty());
  // Nothing of it goes back up as a new file.
  EXPECT_TRUE(requests("POST", "/upload/drive/v3/files*").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Options, ExportScenarioTest,
    ::testing::Values(ExportCase{"LINK", "Plan.gddoc", ""},
                      ExportCase{"MS_OFFICE", "Plan.docx",
                                 "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                      ExportCase{"OPEN_DOCUMENT", "Plan.odt", "application/vnd.oasis.opendocument.text"}),
    [](const ::testing::TestParamInfo<ExportCase>& info) { return std::string(info.param.option); });

// A changed export option: every synced document is downloaded again in the
// new form, the old file gone, nothing uploaded.
class ExportOptionChangeScenarioTest : public ExportScenarioTest {};

TEST_F(ExportOptionChangeScenarioTest, DocumentsAreDownloadedAgainInTheNewForm) {
  set_export_option("MS_OFFICE");
  cloud_mkdir("Docs");
  const std::string top = cloud_doc("Plan", "the plan");
  const std::string inner = cloud().drive().create(
      {{"name", "Notes"}, {"mimeType", kDocType}, {"parents", {*cloud_id("Docs")}}}, std::string("notes"))["id"];
  ASSERT_TRUE(sync_until_idle());
  ASSERT_TRUE(std::filesystem::exists(local_path("Plan.docx")));
  ASSERT_TRUE(std::filesystem::exists(local_path("Docs/Notes.docx")));

  set_export_option("LINK");
  ASSERT_TRUE(sync_until_idle());
  EXPECT_FALSE(std::filesystem::exists(local_path("Plan.docx")));
  EXPECT_FALSE(std::filesystem::exists(local_path("Docs/Notes.docx")));
  for (const auto& [name, id] : {std::pair{"Plan.gddoc", top}, std::pair{"Docs/Notes.gddoc", inner}}) {
    const auto link = gd::read_link(local_read(name));
    ASSERT_TRUE(link) << name;
    EXPECT_EQ(link->file_id, id);
  }
  EXPECT_TRUE(requests("POST", "/upload/drive/v3/files*").empty());
  EXPECT_TRUE(requests("PATCH", "/upload/drive/v3/files*").empty());
  EXPECT_EQ(cloud().drive().get(top)["mimeType"], kDocType);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(leftover_downloads().empty());
}

class ExportLimitScenarioTest : public ExportScenarioTest {};

TEST_F(ExportLimitScenarioTest, ADocumentTooLargeToExportStaysInTheCloudWithANotice) {
  set_export_option("MS_OFFICE");
  cloud_doc("Huge", std::string(fakecloud::DriveStore::kExportSizeLimit + 1, 'x'));
  cloud_write("small.txt", "fine");
  // The notice holds its folder's work until it is dismissed.
  const auto notice = wait_for_notice("Huge.docx has been restricted for download");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notices().size(), 1u);
  answer_notice(*notice, "DISMISS");
  ASSERT_TRUE(sync_until_idle());

  EXPECT_EQ(local_read("small.txt"), "fine");
  EXPECT_FALSE(std::filesystem::exists(local_path("Huge.docx")));
  EXPECT_TRUE(leftover_downloads().empty());
  EXPECT_TRUE(notices().empty());
  // Asked once: the document is unsynced, not tried again.
  EXPECT_EQ(requests("GET", "/drive/v3/files/*/export*").size(), 1u);
}


// Local edits of a synced Google-format document: a Word file saved on the
// disk goes up as the document's new content, unless the document changed in
// the cloud after the local edit (a conflict, settled here by the stored
// resolution "keep cloud"); a link file's content never goes up.
class DocumentEditScenarioTest : public ExportScenarioTest {
 protected:
  std::string synced_doc(const std::string& option, const std::string& local_name) {
    set_export_option(option);
    const std::string id = cloud_doc("Plan", "the plan");
    EXPECT_TRUE(sync_until_idle());
    EXPECT_TRUE(std::filesystem::exists(local_path(local_name)));
    return id;
  }
  // The stored resolution "keep cloud" for one conflict case.
  void keep_cloud_on(const std::string& conflict_case) {
    const auto set = command({{"command", "set_conflict_resolution"},
                              {"account_id", syncer_account_id()},
                              {"conflict_resolution", {{conflict_case, "KEEP_CLOUD"}}}});
    ASSERT_TRUE(set && *set == true);
  }
  std::size_t content_uploads(const std::string& id) const {
    return requests("PUT", "/upload/drive/v3/files*").size() +
           requests("PATCH", "/upload/drive/v3/files/" + id + "*").size();
  }
};

TEST_F(DocumentEditScenarioTest, AWordFileSavedOnTheDiskBecomesTheDocumentsContent) {
  const std::string id = synced_doc("MS_OFFICE", "Plan.docx");
  local_write("Plan.docx", "the plan, edited on the disk");
  ASSERT_TRUE(sync_until_idle());
  EXPECT_EQ(cloud().drive().content(id), "the plan, edited on the disk");
  EXPECT_EQ(cloud().drive().get(id)["mimeType"], kDocType) << "still a Google document";
  EXPECT_EQ(local_read("Plan.docx"), "the plan, edited on the disk") << "not downloaded again over the edit";
  EXPECT_TRUE(notices().empty());
}

TEST_F(DocumentEditScenarioTest, ACloudEditAfterTheLocalOneIsAConflict) {
  ASSERT_NO_FATAL_FAILURE(keep_cloud_on("LOCAL_EDIT_CLOUD_EDIT"));
  const std::string id = synced_doc("MS_OFFICE", "Plan.docx");
  const auto uploads_before = content_uploads(id);
  local_write("Plan.docx", "edited on the disk");
  // The cloud edit is clearly later (times within a second of each other
  // count as the same version of a document).
  cloud().drive().update(id, {{"modifiedTime", "2099-01-01T00:00:00.000Z"}}, {}, {}, std::string("edited in the cloud"));
  ASSERT_TRUE(sync_until_idle());
  EXPECT_EQ(content_uploads(id), uploads_before) << "the local edit was not uploaded";
  EXPECT_EQ(cloud().drive().content(id), "edited in the cloud");
  EXPECT_EQ(local_read("Plan.docx"), "exported " + id + " as " +
                                         "application/vnd.openxmlformats-officedocument.wordprocessingml.document" +
                                         "\nedited in the cloud");
  EXPECT_TRUE(leftover_downloads().empty());
}

TEST_F(DocumentEditScenarioTest, ALinkFilesContentNeverGoesUp) {
  const std::string id = synced_doc("LINK", "Plan.gddoc");
  const auto uploads_before = content_uploads(id);
  local_touch("Plan.gddoc", 100.0);
  local_write("Plan.gddoc", local_read("Plan.gddoc") + " ");
  ASSERT_TRUE(sync_until_idle());
  EXPECT_EQ(content_uploads(id), uploads_before);
  EXPECT_EQ(cloud().drive().content(id), "the plan");
  EXPECT_TRUE(notices().empty());
}

// A cloud edit of a document kept as a link file: the link file stays as it
// is (it still names the document) and takes the document's new time; an
// exported document is exported again.
TEST_F(DocumentEditScenarioTest, ACloudEditMovesALinkFilesTimeAndReExportsAnExportedDocument) {
  const std::string id = synced_doc("LINK", "Plan.gddoc");
  const std::string link = local_read("Plan.gddoc");
  cloud().drive().update(id, {{"modifiedTime", "2030-01-01T00:00:00.000Z"}}, {}, {}, std::string("edited in the cloud"));
  ASSERT_TRUE(sync_until_idle());
  EXPECT_EQ(local_read("Plan.gddoc"), link);
  struct stat st {};
  ASSERT_EQ(::stat(local_path("Plan.gddoc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1893456000) << "the document's time";
  EXPECT_TRUE(notices().empty());
  // The record took the edit: deleting the link file now is no conflict
  // with a cloud edit, and the document goes to the cloud's trash.
  local_remove("Plan.gddoc");
  ASSERT_TRUE(sync_until_idle());
  EXPECT_TRUE(cloud().drive().get(id).value("trashed", false));
  EXPECT_FALSE(std::filesystem::exists(local_path("Plan.gddoc")));
  EXPECT_TRUE(notices().empty());

  const std::string other = cloud_doc("Report", "first words");
  set_export_option("MS_OFFICE");
  ASSERT_TRUE(sync_until_idle());
  ASSERT_TRUE(std::filesystem::exists(local_path("Report.docx")));
  cloud().drive().update(other, {{"modifiedTime", "2030-01-01T00:00:00.000Z"}}, {}, {}, std::string("second words"));
  ASSERT_TRUE(sync_until_idle());
  EXPECT_NE(local_read("Report.docx").find("second words"), std::string::npos);
  EXPECT_TRUE(leftover_downloads().empty());
  EXPECT_TRUE(notices().empty());
}

// A document deleted on the disk while it changed in the cloud: a new
// revision (an edit) makes the deletion a conflict, here settled by the
// stored resolution "keep cloud" (exported again); a new time alone, with no
// new revision, is no edit and the document goes to the cloud's trash.
TEST_F(DocumentEditScenarioTest, ADeletionConflictsOnlyWithANewRevision) {
  ASSERT_NO_FATAL_FAILURE(keep_cloud_on("LOCAL_DELETE_CLOUD_EDIT"));
  const std::string id = synced_doc("MS_OFFICE", "Plan.docx");
  const std::string other = cloud_doc("Notes", "the notes");
  ASSERT_TRUE(sync_until_idle());
  ASSERT_TRUE(std::filesystem::exists(local_path("Notes.docx")));

  cloud().drive().update(id, {{"modifiedTime", "2099-01-01T00:00:00.000Z"}}, {}, {}, std::string("edited in the cloud"));
  cloud().drive().update(other, {{"modifiedTime", "2099-01-01T00:00:00.000Z"}}, {}, {});
  local_remove("Plan.docx");
  local_remove("Notes.docx");
  ASSERT_TRUE(sync_until_idle());

  EXPECT_FALSE(cloud().drive().get(id).value("trashed", false)) << "edited: kept";
  EXPECT_NE(local_read("Plan.docx").find("edited in the cloud"), std::string::npos);
  EXPECT_TRUE(cloud().drive().get(other).value("trashed", false)) << "only its time changed: deleted";
  EXPECT_FALSE(std::filesystem::exists(local_path("Notes.docx")));
  EXPECT_TRUE(leftover_downloads().empty());
  EXPECT_TRUE(notices().empty());
}

// A link file put in a synced folder by hand (copied from another folder)
// makes a copy of the document it names there, and is rewritten to name the
// copy; one that is not a link file's JSON is left alone.
class HandMadeLinkScenarioTest : public ExportScenarioTest {};

TEST_F(HandMadeLinkScenarioTest, ALinkFileCopiedIntoAFolderCopiesItsDocument) {
  set_export_option("LINK");
  cloud_mkdir("Docs");
  const std::string original = cloud().drive().create(
      {{"name", "Plan"}, {"mimeType", kDocType}, {"parents", {*cloud_id("Docs")}}}, std::string("the plan"))["id"];
  ASSERT_TRUE(sync_until_idle());
  local_write("Copy.gddoc", local_read("Docs/Plan.gddoc"));
  local_write("Broken.gddoc", "not a link");
  ASSERT_TRUE(sync_until_idle());

  const auto copy_id = cloud_id("Copy");
  ASSERT_TRUE(copy_id) << "no copy of the document at the top";
  EXPECT_NE(*copy_id, original);
  EXPECT_EQ(cloud().drive().get(*copy_id)["mimeType"], kDocType);
  EXPECT_EQ(cloud().drive().content(*copy_id), "the plan");
  const auto link = gd::read_link(local_read("Copy.gddoc"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->file_id, *copy_id) << "the link file names the copy";
  EXPECT_FALSE(cloud_id("Broken"));
  EXPECT_FALSE(cloud_id("Broken.gddoc"));
  EXPECT_TRUE(requests("POST", "/upload/drive/v3/files*").empty()) << "no link file goes up as a file";
  EXPECT_TRUE(notices().empty());
}

// A link file naming a document that is gone (or never was this user's):
// the user is asked; "Retry" asks again, "Cancel" puts the link file in
// the desktop trash.
TEST_F(HandMadeLinkScenarioTest, ALinkToADocumentThatIsGoneAsksTheUser) {
  set_export_option("LINK");
  const std::string doc = cloud_doc("Plan", "the plan");
  ASSERT_TRUE(sync_until_idle());
  const std::string link = local_read("Plan.gddoc");
  cloud().drive().remove(doc);
  ASSERT_TRUE(sync_until_idle());
  local_write("Old plan.gddoc", link);
  auto notice = wait_for_notice("Failed syncing Google Doc file 'Old plan.gddoc' to Google Drive. The original file "
                                "has been permanently deleted or unshared from you.");
  ASSERT_TRUE(notice);
  answer_notice(*notice, "RETRY");
  notice = wait_for_notice("Failed syncing Google Doc file 'Old plan.gddoc'");
  ASSERT_TRUE(notice) << "asked again after the retry";
  answer_notice(*notice, "CANCEL");
  ASSERT_TRUE(sync_until_idle());
  EXPECT_FALSE(std::filesystem::exists(local_path("Old plan.gddoc")));
  const auto trashed = trash_list();
  EXPECT_NE(std::find(trashed.begin(), trashed.end(), local_path("Old plan.gddoc").string()), trashed.end());
  EXPECT_FALSE(cloud_id("Old plan"));
  EXPECT_TRUE(notices().empty());
}

// The shared drives of the account form a tree of their own ("TEAM"), synced
// in a base folder beside the main one; each drive has a change feed of its
// own, which the engine follows once the drive is synced.
class SharedDriveScenarioTest : public ScenarioTest {
 protected:
  nlohmann::json command_ok(const nlohmann::ordered_json& request) {
    const auto reply = command(request);
    EXPECT_TRUE(reply) << request.dump();
    return reply ? *reply : nlohmann::json();
  }
  std::string drive_file(const std::string& parent_id, const std::string& name, std::string content) {
    return cloud().drive().create({{"name", name}, {"parents", {parent_id}}}, std::move(content))["id"];
  }
};

TEST_F(SharedDriveScenarioTest, ASharedDrivesFilesSyncBothWaysInTheirOwnBaseFolder) {
  const std::string drive_id = cloud().drive().create_drive({{"name", "Team A"}})["id"];
  drive_file(drive_id, "plan.txt", "the plan");
  const std::string designs = cloud().drive().create(
      {{"name", "Designs"}, {"mimeType", "application/vnd.google-apps.folder"}, {"parents", {drive_id}}})["id"];
  drive_file(designs, "design.txt", "the design");
  ASSERT_TRUE(sync_until_idle());

  const auto opened = command_ok({{"command", "get_tree"}, {"account_id", syncer_account_id()}, {"tree_id", "TEAM"}});
  ASSERT_TRUE(opened.is_array() && opened.size() == 3) << opened.dump();
  const auto nodes = command_ok({{"command", "get_nodes"}, {"parent_id", "TEAM"}, {"wait_for_children", true}});
  ASSERT_TRUE(nodes.is_array() && nodes.size() == 1) << nodes.dump();
  EXPECT_EQ(nodes[0]["title"], "Team A") << nodes[0].dump();
  const auto team_base = local_root().parent_path() / "Shared drives";
  EXPECT_EQ(command_ok({{"command", "set_base_path"}, {"new_location", team_base.string()}}), true);
  command_ok({{"command", "set_sync_option"}, {"node_id", nodes[0]["id"]}, {"sync_option", "SYNC"}});
  EXPECT_EQ(command_ok({{"command", "save_sync_options"}}), true);
  ASSERT_TRUE(sync_until_idle());

  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto team_dir = team_base / "Team A";
  EXPECT_EQ(read(team_dir / "plan.txt"), "the plan");
  EXPECT_EQ(read(team_dir / "Designs" / "design.txt"), "the design");
  // Nothing of the shared drive lands in the main folder, and that one stays as it was.
  expect_converged();

  // A change in the shared drive arrives through its own feed; a local file
  // goes up into the drive.
  drive_file(designs, "later.txt", "made in the drive");
  std::ofstream(team_dir / "local.txt") << "made on the disk";
  ASSERT_TRUE(sync_until_idle());
  EXPECT_EQ(read(team_dir / "Designs" / "later.txt"), "made in the drive");
  EXPECT_FALSE(requests("GET", "/drive/v3/changes", "driveId=" + drive_id).empty());
  fakecloud::ListQuery query;
  query.q = "'" + drive_id + "' in parents and trashed = false";
  query.corpora = "drive";
  query.drive_id = drive_id;
  query.include_all_drives = true;
  query.all_drives = true;
  bool found = false;
  for (const auto& f : cloud().drive().list(query).files) {
    if (f.value("name", "") != "local.txt") continue;
    found = true;
    EXPECT_EQ(f.value("driveId", ""), drive_id) << f.dump();
    EXPECT_EQ(cloud().drive().content(f["id"]), "made on the disk");
  }
  EXPECT_TRUE(found) << "local.txt is not in the shared drive";
  EXPECT_TRUE(notices().empty());
}


// A folder of a shared drive synced to a place of its own while the daemon
// runs (the drive itself not synced): changes made in it elsewhere arrive
// through the drive's own change log from then on.
TEST_F(SharedDriveScenarioTest, AFolderOfASharedDriveSyncedToAPlaceOfItsOwnFollowsTheDrivesFeed) {
  const std::string drive_id = cloud().drive().create_drive({{"name", "Team B"}})["id"];
  const std::string designs = cloud().drive().create(
      {{"name", "Designs"}, {"mimeType", "application/vnd.google-apps.folder"}, {"parents", {drive_id}}})["id"];
  drive_file(designs, "plan.txt", "the plan");
  ASSERT_TRUE(sync_until_idle());

  command_ok({{"command", "get_tree"}, {"account_id", syncer_account_id()}, {"tree_id", "TEAM"}});
  const auto drives = command_ok({{"command", "get_nodes"}, {"parent_id", "TEAM"}, {"wait_for_children", true}});
  ASSERT_TRUE(drives.is_array() && drives.size() == 1) << drives.dump();
  const auto folders = command_ok({{"command", "get_nodes"}, {"parent_id", drives[0]["id"]}, {"wait_for_children", true}});
  ASSERT_TRUE(folders.is_array() && folders.size() == 1) << folders.dump();
  const auto elsewhere = local_root().parent_path() / "Elsewhere";
  std::filesystem::create_directory(elsewhere);
  EXPECT_EQ(command_ok({{"command", "sync_to_location"}, {"node_id", folders[0]["id"]}, {"location", elsewhere.string()}}),
            true);
  ASSERT_TRUE(sync_until_idle());
  EXPECT_EQ(ruvela::testing::read_file(elsewhere / "Designs" / "plan.txt"), "the plan");

  drive_file(designs, "later.txt", "made in the drive");
  ASSERT_TRUE(sync_until_idle());
  EXPECT_EQ(ruvela::testing::read_file(elsewhere / "Designs" / "later.txt"), "made in the drive");
  EXPECT_FALSE(requests("GET", "/drive/v3/changes", "driveId=" + drive_id).empty());
  EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace ruvela::scenario
