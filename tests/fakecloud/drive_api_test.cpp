#include "fakecloud/drive_store.h"

#include "fakecloud/drive_query.h"
#include "fakecloud_fixture.h"

namespace ruvela::fakecloud {
namespace {

using nlohmann::json;

class DriveApiTest : public FakeCloudFixture {};

std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& f : list["files"]) out.push_back(f["name"]);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DriveApiTest, ListsWithTheQueryFormsTheClientSends) {
  auto docs = put_folder("docs");
  put_file("a.txt", "a", docs["id"]);
  put_file("O'Brien\\x.txt", "b", docs["id"]);
  put_folder("sub", docs["id"]);
  auto gone = put_file("gone.txt", "g", docs["id"]);
  cloud_->drive().update(gone["id"], {{"trashed", true}});
  put_file("elsewhere.txt", "e");
  std::string in_docs = "'" + docs["id"].get<std::string>() + "' in parents";

  struct Case {
    std::string q;
    std::vector<std::string> expected;
  } cases[] = {
      {"trashed=false and " + in_docs, {"O'Brien\\x.txt", "a.txt", "sub"}},
      {in_docs + " and trashed = true", {"gone.txt"}},
      {"trashed=false and " + in_docs + " and name='O\\'Brien\\\\x.txt' and mimeType!='" + kFolderMimeType + "'",
       {"O'Brien\\x.txt"}},
      {"trashed=false and " + in_docs + " and name='sub' and mimeType='" + kFolderMimeType + "'", {"sub"}},
      {"trashed=false and " + in_docs + " and name='sub' and mimeType!='" + kFolderMimeType + "'", {}},
      {"'root' in parents and trashed=false", {"docs", "elsewhere.txt"}},
      {"sharedWithMe", {}},
  };
  auto c = client();
  for (const auto& tc : cases) {
    auto r = c.Get("/drive/v3/files", {{"q", tc.q}, {"pageSize", "1000"}}, auth());
    ASSERT_TRUE(r) << tc.q;
    ASSERT_EQ(r->status, 200) << tc.q << r->body;
    EXPECT_EQ(names(body(r)), tc.expected) << tc.q;
  }
}

TEST_F(DriveApiTest, RejectsQueriesOutsideTheSubset) {
  for (std::string q : {"name contains 'x'", "trashed = maybe", "'x' in owners", "name = 'open", "a or b"}) {
    EXPECT_THROW(DriveQuery::parse(q), std::invalid_argument) << q;
  }
  auto r = client().Get("/drive/v3/files", {{"q", "name contains 'x'"}}, auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(reason(r), "invalid");
}

TEST_F(DriveApiTest, ListPagesFollowNextPageToken) {
  for (int i = 0; i < 5; ++i) put_file("f" + std::to_string(i), "x");
  auto c = client();
  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  do {
    httplib::Params p{{"q", "'root' in parents"}, {"pageSize", "2"}};
    if (!token.empty()) p.emplace("pageToken", token);
    auto r = c.Get("/drive/v3/files", p, auth());
    ASSERT_TRUE(r && r->status == 200);
    auto j = body(r);
    for (const auto& f : j["files"]) seen.push_back(f["name"]);
    token = j.value("nextPageToken", "");
    ++pages;
  } while (!token.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
}

TEST_F(DriveApiTest, RefusesMissingOrExpiredTokens) {
  auto c = client();
  auto r = c.Get("/drive/v3/about?fields=user");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(reason(r), "authError");
  ASSERT_EQ(c.Get("/drive/v3/about?fields=user", auth())->status, 200);
  advance(std::chrono::seconds(3600));
  EXPECT_EQ(c.Get("/drive/v3/about?fields=user", auth())->status, 401);
}

TEST_F(DriveApiTest, FileLifecycleThroughTheApi) {
  auto c = client();
  auto a = put_folder("a");
  auto b = put_folder("b");
  std::string a_id = a["id"], b_id = b["id"];

  auto r = c.Post("/drive/v3/files?fields=id,modifiedTime,size", auth(),
                  json{{"name", "n.txt"}, {"parents", {a_id}}, {"modifiedTime", "2020-01-02T03:04:05.000Z"},
                       {"appProperties", {{"k", "v"}}}}.dump(),
                  "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  std::string id = body(r)["id"];
  EXPECT_EQ(body(r)["modifiedTime"], "2020-01-02T03:04:05.000Z");
  EXPECT_EQ(body(r)["size"], "0");

  // Rename and move: addParents/removeParents in the query, fields in the body.
  r = c.Patch(("/drive/v3/files/" + id + "?addParents=" + b_id + "&removeParents=" + a_id +
               "&fields=parents,name,appProperties").c_str(),
              auth({{"If-Match", "*"}}), json{{"name", "m.txt"}}.dump(), "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)["parents"], json::array({b_id}));
  EXPECT_EQ(body(r)["name"], "m.txt");
  EXPECT_EQ(body(r)["appProperties"]["k"], "v");

  r = c.Post(("/drive/v3/files/" + id + "/copy?fields=id,parents").c_str(), auth(), json{{"name", "copy.txt"}}.dump(),
             "application/json");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["parents"], json::array({b_id}));
  EXPECT_NE(body(r)["id"], id);

  r = c.Patch(("/drive/v3/files/" + id + "?fields=trashed,explicitlyTrashed").c_str(), auth(),
              json{{"trashed", true}}.dump(), "application/json");
  EXPECT_EQ(body(r)["trashed"], true);
  EXPECT_EQ(body(r)["explicitlyTrashed"], true);

  // Deleting a folder deletes the children that have no other parent.
  EXPECT_EQ(c.Delete(("/drive/v3/files/" + b_id).c_str(), auth())->status, 204);
  r = c.Get(("/drive/v3/files/" + id).c_str(), auth());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(reason(r), "notFound");

  r = c.Patch("/drive/v3/files/nope?addParents=" + a_id, auth(), "{}", "application/json");
  EXPECT_EQ(r->status, 404);
  // Parents move only through addParents/removeParents, as at the provider.
  r = c.Patch("/drive/v3/files/" + a_id, auth(), json{{"parents", {b_id}}}.dump(), "application/json");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(reason(r), "fieldNotWritable");
}

TEST_F(DriveApiTest, SimpleAndMultipartUploadsStoreContent) {
  auto c = client();
  auto r = c.Post("/upload/drive/v3/files?uploadType=media&fields=md5Checksum,mimeType", auth(), "hello",
                  "text/plain");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)["md5Checksum"], "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(body(r)["mimeType"], "text/plain");

  std::string multipart =
      "--XX\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{\"name\": \"m.bin\"}\r\n"
      "--XX\r\nContent-Type: application/octet-stream\r\n\r\nbinary\r\n--XX--\r\n";
  r = c.Post("/upload/drive/v3/files?uploadType=multipart", auth(), multipart, "multipart/related; boundary=XX");
  ASSERT_EQ(r->status, 200) << r->body;
  std::string id = body(r)["id"];
  EXPECT_EQ(body(r)["name"], "m.bin");
  EXPECT_EQ(cloud_->drive().content(id), "binary");

  r = c.Patch(("/upload/drive/v3/files/" + id + "?uploadType=media&fields=size,version").c_str(), auth(), "v2",
              "text/plain");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["size"], "2");
  EXPECT_EQ(body(r)["version"], "2");
}

TEST_F(DriveApiTest, StorageQuotaRefusesContentBeyondTheLimit) {
  cloud_->stop();
  FakeCloudOptions o;
  o.drive.quota_limit = 10;
  cloud_ = std::make_unique<FakeCloud>(o);
  cloud_->start();
  token_ = cloud_->oauth().issue_access_token();
  auto c = client();
  ASSERT_EQ(c.Post("/upload/drive/v3/files?uploadType=media", auth(), "123456", "text/plain")->status, 200);
  auto r = c.Post("/upload/drive/v3/files?uploadType=media", auth(), "123456", "text/plain");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(reason(r), "storageQuotaExceeded");
  EXPECT_EQ(body(c.Get("/drive/v3/about?fields=storageQuota", auth()))["storageQuota"]["usage"], "6");
}

}  // namespace
}  // namespace ruvela::fakecloud
