// Google-format documents: they have no content of their own, so each lands
// on the disk in the form the account's export option names (a Word or
// OpenDocument export, or a link file), and one Drive will not export (over
// its size limit) stays in the cloud only, with a notice.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ruvela::scenario
