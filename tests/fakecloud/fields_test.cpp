// Drive's partial responses: what each reply holds with and without "fields",
// and the refusal of names the reference does not have.

#include "fakecloud/drive_fields.h"

#include "fakecloud_fixture.h"

namespace ruvela::fakecloud {
namespace {

using nlohmann::json;

// The member names of a JSON object, sorted.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

using Keys = std::vector<std::string>;

TEST(FieldMaskTest, SelectsWhatTheSyntaxNames) {
  const json file = {{"kind", "drive#file"},
                     {"id", "F"},
                     {"name", "n"},
                     {"parents", {"P"}},
                     {"capabilities", {{"canEdit", true}, {"canTrash", false}}},
                     {"appProperties", {{"a", "1"}, {"b", "2"}}},
                     {"owners", {{{"emailAddress", "e"}, {"displayName", "d"}}}}};
  const json list = {{"kind", "drive#fileList"}, {"nextPageToken", "t"}, {"files", {file, file}}};
  struct Case {
    std::string fields;
    const FieldSchema* schema;
    const json* value;
    json expected;
  } cases[] = {
      {"id,name", &drive_schema::file(), &file, {{"id", "F"}, {"name", "n"}}},
      {" id , name ", &drive_schema::file(), &file, {{"id", "F"}, {"name", "n"}}},
      {"capabilities/canEdit", &drive_schema::file(), &file, {{"capabilities", {{"canEdit", true}}}}},
      {"capabilities(canTrash)", &drive_schema::file(), &file, {{"capabilities", {{"canTrash", false}}}}},
      {"capabilities", &drive_schema::file(), &file, {{"capabilities", file["capabilities"]}}},
      {"appProperties/b", &drive_schema::file(), &file, {{"appProperties", {{"b", "2"}}}}},
      {"owners(emailAddress)", &drive_schema::file(), &file, {{"owners", {{{"emailAddress", "e"}}}}}},
      {"md5Checksum", &drive_schema::file(), &file, json::object()},  // known, absent here
      {"*", &drive_schema::file(), &file, file},
      {"files(id)", &drive_schema::file_list(), &list, {{"files", {{{"id", "F"}}, {{"id", "F"}}}}}},
      {"files/id,nextPageToken", &drive_schema::file_list(), &list,
       {{"nextPageToken", "t"}, {"files", {{{"id", "F"}}, {{"id", "F"}}}}}},
      {"files(*)", &drive_schema::file_list(), &list, {{"files", list["files"]}}},
      {"files(id),files(name)", &drive_schema::file_list(), &list,
       {{"files", {{{"id", "F"}, {"name", "n"}}, {{"id", "F"}, {"name", "n"}}}}}},
      {"kind,files(capabilities/canEdit)", &drive_schema::file_list(), &list,
       {{"kind", "drive#fileList"},
        {"files", {{{"capabilities", {{"canEdit", true}}}}, {{"capabilities", {{"canEdit", true}}}}}}}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FieldMask::parse(tc.fields, *tc.schema).apply(*tc.value), tc.expected) << tc.fields;
  }
}

TEST(FieldMaskTest, RefusesUnknownNamesAndBrokenSyntax) {
  std::string deep = "appProperties";
  for (int i = 0; i < 1000; ++i) deep += "(a";
  deep += std::string(1000, ')');
  struct Case {
    std::string fields;
    const FieldSchema* schema;
    std::string message;
  } cases[] = {
      {"nope", &drive_schema::file(), "Invalid field selection nope"},
      {"id,nmae", &drive_schema::file(), "Invalid field selection nmae"},
      {"files(id,capabilities,canAddChildren)", &drive_schema::file_list(),
       "Invalid field selection canAddChildren"},
      {"id/foo", &drive_schema::file(), "Invalid field selection foo"},
      {"capabilities/canFly", &drive_schema::file(), "Invalid field selection canFly"},
      {"changes(file(bogus))", &drive_schema::change_list(), "Invalid field selection bogus"},
      {"user(bogus)", &drive_schema::about(), "Invalid field selection bogus"},
      {"name", &drive_schema::file_list(), "Invalid field selection name"},
      {"files(id", &drive_schema::file_list(), "Invalid field selection files(id"},
      {"id,", &drive_schema::file(), "Invalid field selection id,"},
      {"*/id", &drive_schema::file(), "Invalid field selection */id"},
      {std::string(40, '('), &drive_schema::file(), "Invalid field selection " + std::string(40, '(')},
      {deep, &drive_schema::file(), "Invalid field selection " + deep},  // open maps nest, but not without end
  };
  for (const auto& tc : cases) {
    try {
      FieldMask::parse(tc.fields, *tc.schema);
      ADD_FAILURE() << tc.fields << " was accepted";
    } catch (const DriveError& e) {
      EXPECT_EQ(e.status, 400) << tc.fields;
      EXPECT_EQ(e.reason, "invalidParameter") << tc.fields;
      EXPECT_EQ(std::string(e.what()), tc.message) << tc.fields;
      EXPECT_EQ(e.location, "fields") << tc.fields;
    }
  }
}

class FieldsTest : public FakeCloudFixture {
 protected:
  json get(const std::string& path, httplib::Params params, int status = 200) {
    auto r = client().Get(path, params, auth());
    EXPECT_TRUE(r) << path;
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << path << " " << r->body;
    return body(r);
  }
};

TEST_F(FieldsTest, RepliesHoldTheDefaultKeysWithoutFields) {
  auto folder = put_folder("docs");
  auto file = put_file("a.txt", "abc", folder["id"]);
  std::string id = file["id"];
  cloud_->drive().create_drive({{"name", "Team"}});
  std::string token = cloud_->drive().start_page_token();
  cloud_->drive().update(id, {{"name", "b.txt"}});
  put_file("c.txt", "c");

  const Keys file_keys = {"id", "kind", "mimeType", "name"};
  struct Case {
    std::string path;
    httplib::Params params;
    Keys top;
    std::string list;  // the member holding the list, checked element by element
    Keys element;
  } cases[] = {
      {"/drive/v3/files/" + id, {}, file_keys, "", {}},
      {"/drive/v3/files", {{"q", "'root' in parents"}, {"pageSize", "1"}},
       {"files", "incompleteSearch", "kind", "nextPageToken"}, "files", file_keys},
      {"/drive/v3/changes", {{"pageToken", token}}, {"changes", "kind", "newStartPageToken"}, "changes",
       {"changeType", "file", "fileId", "kind", "removed", "time"}},
      {"/drive/v3/changes/startPageToken", {}, {"kind", "startPageToken"}, "", {}},
      {"/drive/v3/drives", {}, {"drives", "kind"}, "drives", {"id", "kind", "name"}},
      {"/drive/v3/files/" + id + "/revisions/head", {}, {"id", "kind", "mimeType", "modifiedTime"}, "", {}},
  };
  for (const auto& tc : cases) {
    json j = get(tc.path, tc.params);
    EXPECT_EQ(keys(j), tc.top) << tc.path;
    if (tc.list.empty()) continue;
    ASSERT_FALSE(j[tc.list].empty()) << tc.path;
    for (const auto& element : j[tc.list]) EXPECT_EQ(keys(element), tc.element) << tc.path;
  }
  json changes = get("/drive/v3/changes", {{"pageToken", token}});
  EXPECT_EQ(keys(changes["changes"][0]["file"]), file_keys);
  std::string drive_id = cloud_->drive().list_drives(10, "").drives[0]["id"];
  EXPECT_EQ(keys(get("/drive/v3/drives/" + drive_id, {})), (Keys{"id", "kind", "name"}));
}

TEST_F(FieldsTest, RepliesHoldExactlyTheSelection) {
  auto folder = put_folder("docs");
  std::string id = put_file("a.txt", "abc", folder["id"])["id"];
  std::string token = cloud_->drive().start_page_token();
  cloud_->drive().update(id, {{"starred", true}});
  std::string in_docs = "'" + folder["id"].get<std::string>() + "' in parents";

  EXPECT_EQ(get("/drive/v3/files/" + id, {{"fields", "id,parents,md5Checksum"}}),
            (json{{"id", id}, {"parents", {folder["id"]}}, {"md5Checksum", "900150983cd24fb0d6963f7d28e17f72"}}));
  json all = get("/drive/v3/files/" + id, {{"fields", "*"}});
  for (const char* key : {"size", "modifiedTime", "capabilities", "trashed", "explicitlyTrashed", "starred", "owners"}) {
    EXPECT_TRUE(all.contains(key)) << key;
  }
  EXPECT_EQ(get("/drive/v3/files", {{"q", in_docs}, {"fields", "files(id,name,parents)"}}),
            (json{{"files", {{{"id", id}, {"name", "a.txt"}, {"parents", {folder["id"]}}}}}}));
  EXPECT_EQ(get("/drive/v3/files", {{"q", in_docs}, {"fields", "files/id"}}), (json{{"files", {{{"id", id}}}}}));
  EXPECT_EQ(get("/drive/v3/files", {{"q", in_docs}, {"fields", "files(*)"}})["files"][0], all);
  EXPECT_EQ(get("/drive/v3/about", {{"fields", "user(emailAddress)"}}),
            (json{{"user", {{"emailAddress", "tester@example.com"}}}}));
  EXPECT_EQ(keys(get("/drive/v3/about", {{"fields", "storageQuota"}})["storageQuota"]),
            (Keys{"limit", "usage", "usageInDrive", "usageInDriveTrash"}));
  EXPECT_EQ(get("/drive/v3/changes", {{"pageToken", token}, {"fields", "changes(fileId,file/starred)"}}),
            (json{{"changes", {{{"fileId", id}, {"file", {{"starred", true}}}}}}}));
  EXPECT_EQ(keys(get("/drive/v3/changes/startPageToken", {{"fields", "startPageToken"}})), Keys{"startPageToken"});
}

TEST_F(FieldsTest, AboutWithoutFieldsAndUnknownNamesAnswer400) {
  auto r = client().Get("/drive/v3/about", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(reason(r), "required");
  EXPECT_EQ(body(r)["error"]["message"], "The 'fields' parameter is required for this method.");
  EXPECT_EQ(body(r)["error"]["errors"][0]["location"], "fields");

  std::string id = put_file("a.txt", "abc")["id"];
  struct Case {
    std::string path;
    std::string fields;
  } cases[] = {
      {"/drive/v3/files/" + id, "id,bogus"},
      {"/drive/v3/files", "files(id,capabilities,canAddChildren)"},
      {"/drive/v3/about", "user(bogus)"},
      {"/drive/v3/changes/startPageToken", "token"},
      {"/drive/v3/drives", "items"},
      {"/drive/v3/files/" + id + "/revisions/head", "name"},
  };
  for (const auto& tc : cases) {
    r = client().Get(tc.path, {{"fields", tc.fields}, {"pageToken", "1"}}, auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << tc.path << " " << tc.fields;
    EXPECT_EQ(reason(r), "invalidParameter") << tc.path;
    EXPECT_EQ(body(r)["error"]["message"].get<std::string>().rfind("Invalid field selection ", 0), 0u) << r->body;
    EXPECT_EQ(body(r)["error"]["errors"][0]["locationType"], "parameter");
  }
  // A refused selection refuses the whole request: nothing is changed.
  r = client().Patch("/drive/v3/files/" + id + "?fields=nmae", auth(), json{{"name", "b.txt"}}.dump(),
                     "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(cloud_->drive().get(id)["name"], "a.txt");
}

TEST_F(FieldsTest, UploadRepliesFollowTheirSelection) {
  auto c = client();
  std::string multipart =
      "--XX\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{\"name\": \"m.bin\"}\r\n"
      "--XX\r\nContent-Type: application/octet-stream\r\n\r\nbinary\r\n--XX--\r\n";
  auto r = c.Post("/upload/drive/v3/files?uploadType=multipart&fields=id,size", auth(), multipart,
                  "multipart/related; boundary=XX");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(keys(body(r)), (Keys{"id", "size"}));
  r = c.Post("/upload/drive/v3/files?uploadType=media", auth(), "x", "text/plain");
  EXPECT_EQ(keys(body(r)), (Keys{"id", "kind", "mimeType", "name"}));

  // A resumable session keeps the selection it was opened with, for the final
  // reply and for a status query after it; its address carries it too.
  r = c.Post("/upload/drive/v3/files?uploadType=resumable&fields=id,md5Checksum", auth({{"X-Upload-Content-Length", "3"}}),
             json{{"name", "r.bin"}}.dump(), "application/json");
  ASSERT_EQ(r->status, 200);
  std::string location = r->get_header_value("Location");
  EXPECT_NE(location.find("md5Checksum"), std::string::npos) << location;
  EXPECT_EQ(location.find("access_token"), std::string::npos);
  std::string session = location.substr(cloud_->base_url().size());
  std::string bare = session.substr(0, session.find('?')) + "?upload_id=" + session.substr(session.find("upload_id=") + 10);
  r = c.Put(bare, auth({{"Content-Range", "bytes 0-2/3"}}), "abc", "application/octet-stream");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(keys(body(r)), (Keys{"id", "md5Checksum"}));
  r = c.Put(bare, auth({{"Content-Range", "bytes */3"}}), "", "application/octet-stream");
  EXPECT_EQ(keys(body(r)), (Keys{"id", "md5Checksum"}));
  // The request's own selection wins; a bad one is refused.
  r = c.Put(bare + "&fields=size", auth({{"Content-Range", "bytes */3"}}), "", "application/octet-stream");
  EXPECT_EQ(body(r), (json{{"size", "3"}}));
  r = c.Put(bare + "&fields=bogus", auth({{"Content-Range", "bytes */3"}}), "", "application/octet-stream");
  EXPECT_EQ(r->status, 400);
  r = c.Post("/upload/drive/v3/files?uploadType=resumable&fields=bogus", auth(), json{{"name", "r"}}.dump(),
             "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_FALSE(r->has_header("Location"));
}

}  // namespace
}  // namespace ruvela::fakecloud
