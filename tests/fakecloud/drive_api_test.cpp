/*
 * Checks an emulated Drive API over HTTP while seeding and inspecting the same data through
 * cloud_->drive(), the store behind the server. The fixture gives each test a new emulator, access
 * token and clock offset, so ids, page tokens and change tokens belong to one test. Where a test
 * counts entries of the change feed, it takes start_page_token() first, and what happens after
 * that call is what it counts. Many tests are tables of cases run in order against one store; in
 * the one-parent test the state left by one case is the start of the next.
 */
#include "fakecloud/drive_store.h"

#include <zlib.h>

#include "fakecloud/drive_query.h"
#include "fakecloud_fixture.h"

namespace ruvela::fakecloud {
namespace {

using nlohmann::json;

class DriveApiTest : public FakeCloudFixture {};

// Sorting makes the comparison independent of the order in which the server lists. Expected lists
// must therefore be written in byte order: "O'Brien\x.txt" comes before "a.txt" because capitals
// sort below small letters. The reply must hold a "files" array, since operator[] on a const json
// cannot insert a missing key.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& f : list["files"]) out.push_back(f["name"]);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DriveApiTest, ListsWithTheQueryFormsTheClientSends) {
  auto docs = put_folder("docs");
  put_file("a.txt", "a", docs["id"]);
  // The stored name holds a quote and one backslash, the two characters a query string has to
  // escape. In the query below each gets a backslash in front, and the C++ literal doubles every
  // backslash once more.
  put_file("O'Brien\\x.txt", "b", docs["id"]);
  put_folder("sub", docs["id"]);
  auto gone = put_file("gone.txt", "g", docs["id"]);
  // The trashed file stays in docs, so the first two cases differ by the trashed term alone and
  // must split the folder's children between them.
  cloud_->drive().update(gone["id"], {{"trashed", true}});
  put_file("elsewhere.txt", "e");
  std::string in_docs = "'" + docs["id"].get<std::string>() + "' in parents";

  // The forms vary the order of the terms and the spaces around "=", and pair name with mimeType
  // both ways: "sub" is found as a folder and missed as a non-folder. 'root' yields direct
  // children, so what lies in docs is absent from that list.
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
    // Passing the query as Params lets httplib percent-encode it; the quotes, spaces and
    // backslashes would not survive being pasted into the path.
    auto r = c.Get("/drive/v3/files", {{"q", tc.q}, {"pageSize", "1000"}}, auth());
    // A Result without a response is false and must not be dereferenced, so this check has to stop
    // the test before the status is read.
    ASSERT_TRUE(r) << tc.q;
    ASSERT_EQ(r->status, 200) << tc.q << r->body;
    EXPECT_EQ(names(body(r)), tc.expected) << tc.q;
  }
}

// The application-data space: its items are listed and reported only to a
// request that names it ("spaces"), never with the drive's own.
TEST_F(DriveApiTest, TheApplicationDataSpaceIsSeparateFromTheDrive) {
  auto& drive = cloud_->drive();
  // Taken before both items are created, so that the feed has one change from each space to tell
  // apart at the end.
  const auto token = drive.start_page_token();
  drive.create({{"name", "conf"}, {"parents", {"appDataFolder"}}, {"mimeType", kFolderMimeType}});
  put_file("mine.txt", "m");
  // An empty spaces value means that the parameter is left out, which must give the same list as
  // "drive".
  struct Case {
    std::string q, spaces;
    std::vector<std::string> expected;
  } cases[] = {
      {"trashed=false", "", {"mine.txt"}},
      {"trashed=false", "drive", {"mine.txt"}},
      {"trashed=false", "appDataFolder", {"conf"}},
      {"'appDataFolder' in parents", "appDataFolder", {"conf"}},
      {"trashed=false", "drive,appDataFolder", {"conf", "mine.txt"}},
  };
  auto c = client();
  for (const auto& tc : cases) {
    httplib::Params params{{"q", tc.q}};
    if (!tc.spaces.empty()) params.emplace("spaces", tc.spaces);
    auto r = c.Get("/drive/v3/files", params, auth());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(names(body(r)), tc.expected) << tc.q << " / " << tc.spaces;
  }
  // An unknown space is an error, not an empty list.
  auto r = c.Get("/drive/v3/files", {{"spaces", "photos"}}, auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // Two items were created since the token, conf and mine.txt. The default feed reports one of
  // them; naming both spaces reports the two.
  EXPECT_EQ(drive.changes(token, 100)["changes"].size(), 1u);
  EXPECT_EQ(drive.changes(token, 100, "", true, "drive,appDataFolder")["changes"].size(), 2u);
}

TEST_F(DriveApiTest, RejectsQueriesOutsideTheSubset) {
  // Each string leaves the grammar in its own way: an operator, a value that is not a boolean, an
  // unknown collection, an unclosed quote, and terms joined by "or".
  for (std::string q : {"name contains 'x'", "trashed = maybe", "'x' in owners", "name = 'open", "a or b"}) {
    EXPECT_THROW(DriveQuery::parse(q), std::invalid_argument) << q;
  }
  // The same refusal seen from outside: the parser's exception has to arrive as a 400 with a
  // normal error body, not as a broken connection or a 500.
  auto r = client().Get("/drive/v3/files", {{"q", "name contains 'x'"}}, auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(reason(r), "invalid");
}

// Five files at two a page come as 2, 2 and 1. The third reply has no nextPageToken, value() turns
// that into an empty string, and the loop ends with pages at 3.
TEST_F(DriveApiTest, ListPagesFollowNextPageToken) {
  for (int i = 0; i < 5; ++i) put_file("f" + std::to_string(i), "x");
  auto c = client();
  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  do {
    httplib::Params p{{"q", "'root' in parents"}, {"pageSize", "2"}};
    // The first request carries no token. Later ones repeat the same q, because a token is refused
    // with another query.
    if (!token.empty()) p.emplace("pageToken", token);
    auto r = c.Get("/drive/v3/files", p, auth());
    ASSERT_TRUE(r && r->status == 200);
    auto j = body(r);
    for (const auto& f : j["files"]) seen.push_back(f["name"]);
    token = j.value("nextPageToken", "");
    ++pages;
  } while (!token.empty());
  EXPECT_EQ(pages, 3);
  // The names are compared unsorted on purpose: this also catches an item repeated or skipped at a
  // page border, or pages served out of order.
  EXPECT_EQ(seen, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
}

TEST_F(DriveApiTest, RefusesMissingOrExpiredTokens) {
  auto c = client();
  // No auth() here, so the request has no Authorization header at all.
  auto r = c.Get("/drive/v3/about?fields=user");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(reason(r), "authError");
  // Shows that the token works before the clock moves; without it the last 401 could have another
  // cause.
  ASSERT_EQ(c.Get("/drive/v3/about?fields=user", auth())->status, 200);
  // Moves the emulator's clock through the offset its clock callback adds, so an hour passes
  // without waiting. The same token_ is then refused.
  advance(std::chrono::seconds(3600));
  EXPECT_EQ(c.Get("/drive/v3/about?fields=user", auth())->status, 401);
}

// Follows one file through create, move, copy, trash and permanent deletion. The steps build on
// each other: the copy shows the parent set by the move, and the deletion of b removes the file
// because the move left it there.
TEST_F(DriveApiTest, FileLifecycleThroughTheApi) {
  auto c = client();
  auto a = put_folder("a");
  auto b = put_folder("b");
  std::string a_id = a["id"], b_id = b["id"];

  // A modifiedTime sent by the client is kept instead of being replaced by the current time. The
  // file has no content, and its size is the string "0", as the API writes 64-bit numbers as
  // strings.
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
  // The patch body named only the name, so properties it does not mention must survive.
  EXPECT_EQ(body(r)["appProperties"]["k"], "v");

  // The request gives no parents, so the copy lands in the source's present folder, b, under an id
  // of its own.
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
  // The answer is 404 rather than a file marked as trashed: deleting the folder removed its
  // content for good.
  r = c.Get(("/drive/v3/files/" + id).c_str(), auth());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(reason(r), "notFound");

  // The folder to add exists, so the 404 is about the unknown file id.
  r = c.Patch("/drive/v3/files/nope?addParents=" + a_id, auth(), "{}", "application/json");
  EXPECT_EQ(r->status, 404);
  // Parents move only through addParents/removeParents, as at the provider.
  r = c.Patch("/drive/v3/files/" + a_id, auth(), json{{"parents", {b_id}}}.dump(), "application/json");
  // Folder b is already deleted at this point, yet the answer is 403 and not 404: the refusal
  // concerns the field, not the folder it names.
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(reason(r), "fieldNotWritable");
}

TEST_F(DriveApiTest, SimpleAndMultipartUploadsStoreContent) {
  auto c = client();
  // A media upload carries no metadata, so the type comes from the request's Content-Type. The
  // expected checksum is the MD5 of the five bytes "hello".
  auto r = c.Post("/upload/drive/v3/files?uploadType=media&fields=md5Checksum,mimeType", auth(), "hello",
                  "text/plain");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)["md5Checksum"], "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(body(r)["mimeType"], "text/plain");

  // The line break before a boundary belongs to the boundary, not to the part. The stored content
  // must be the six bytes "binary" with no CR LF at the end.
  std::string multipart =
      "--XX\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{\"name\": \"m.bin\"}\r\n"
      "--XX\r\nContent-Type: application/octet-stream\r\n\r\nbinary\r\n--XX--\r\n";
  r = c.Post("/upload/drive/v3/files?uploadType=multipart", auth(), multipart, "multipart/related; boundary=XX");
  ASSERT_EQ(r->status, 200) << r->body;
  std::string id = body(r)["id"];
  EXPECT_EQ(body(r)["name"], "m.bin");
  EXPECT_EQ(cloud_->drive().content(id), "binary");

  // Patching through the upload path replaces the content under the same id. Creation counted as
  // version 1, so this second write gives "2".
  r = c.Patch(("/upload/drive/v3/files/" + id + "?uploadType=media&fields=size,version").c_str(), auth(), "v2",
              "text/plain");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["size"], "2");
  EXPECT_EQ(body(r)["version"], "2");
}

// Walks the stored sum against a limit of 10 bytes: 6, a refused 12, 2 after the replacement, 10,
// a refused 11, 8 after the removal, and 10 again. Reaching the limit exactly is allowed.
TEST_F(DriveApiTest, StorageQuotaRefusesContentBeyondTheLimit) {
  // The limit is an option given at construction, so the fixture's emulator is stopped and
  // replaced. The new options lack the fixture's clock, so advance() would have no effect in this
  // test. TearDown stops the replacement.
  cloud_->stop();
  FakeCloudOptions o;
  o.drive.quota_limit = 10;
  cloud_ = std::make_unique<FakeCloud>(o);
  cloud_->start();
  // The old token came from the emulator just replaced, so the new one has to issue its own.
  // client() also reads the base URL when called and must come after start().
  token_ = cloud_->oauth().issue_access_token();
  auto c = client();
  ASSERT_EQ(c.Post("/upload/drive/v3/files?uploadType=media", auth(), "123456", "text/plain")->status, 200);
  auto r = c.Post("/upload/drive/v3/files?uploadType=media", auth(), "123456", "text/plain");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(reason(r), "storageQuotaExceeded");
  // Still "6": the refused upload added nothing to the sum.
  EXPECT_EQ(body(c.Get("/drive/v3/about?fields=storageQuota", auth()))["storageQuota"]["usage"], "6");
  // The kept sum follows a smaller content and a deletion.
  const std::string id = body(c.Get("/drive/v3/files?fields=files(id)", auth()))["files"][0]["id"];
  // The refused upload left no file, so files[0] is the six-byte one. Its old size has to be taken
  // off before the new one is added.
  ASSERT_EQ(c.Patch(("/upload/drive/v3/files/" + id + "?uploadType=media").c_str(), auth(), "12", "text/plain")->status,
            200);
  EXPECT_EQ(body(c.Get("/drive/v3/about?fields=storageQuota", auth()))["storageQuota"]["usage"], "2");
  EXPECT_EQ(c.Post("/upload/drive/v3/files?uploadType=media", auth(), "12345678", "text/plain")->status, 200);
  EXPECT_EQ(c.Post("/upload/drive/v3/files?uploadType=media", auth(), "1", "text/plain")->status, 403);
  cloud_->drive().remove(id);
  EXPECT_EQ(body(c.Get("/drive/v3/about?fields=storageQuota", auth()))["storageQuota"]["usage"], "8");
  EXPECT_EQ(c.Post("/upload/drive/v3/files?uploadType=media", auth(), "12", "text/plain")->status, 200);
}

// Trashing a folder trashes what is inside it (not explicitly), in gets,
// lists and the change feed; untrashing it restores what was not trashed on
// its own.
TEST_F(DriveApiTest, TrashingAFolderTrashesWhatIsInside) {
  // The tree is top holding sub and b.txt, with a.txt inside sub, so a.txt is two levels below the
  // folder that gets trashed.
  auto top = put_folder("top");
  auto sub = put_folder("sub", top["id"]);
  auto a = put_file("a.txt", "a", sub["id"]);
  auto b = put_file("b.txt", "b", top["id"]);
  cloud_->drive().update(b["id"], {{"trashed", true}});  // trashed on its own first
  std::string top_id = top["id"], sub_id = sub["id"];
  // Taken after b.txt was trashed, so that this change stays out of the feed checked below.
  std::string token = cloud_->drive().start_page_token();
  auto c = client();
  // Asking for exactly these two fields lets the whole reply be compared with the object made by
  // flags().
  auto state = [&](const json& f) {
    return body(c.Get("/drive/v3/files/" + f["id"].get<std::string>(), {{"fields", "trashed,explicitlyTrashed"}},
                      auth()));
  };
  // An ASSERT needs a function that returns nothing, and it leaves just this lambda: after a
  // failure the test itself goes on.
  auto trash = [&](bool trashed) {
    auto r = c.Patch("/drive/v3/files/" + top_id + "?fields=trashed", auth(), json{{"trashed", trashed}}.dump(),
                     "application/json");
    ASSERT_EQ(r->status, 200) << r->body;
  };
  auto flags = [](bool trashed, bool explicitly) {
    return json{{"trashed", trashed}, {"explicitlyTrashed", explicitly}};
  };
  auto listed = [&](const std::string& q) {
    return names(body(c.Get("/drive/v3/files", {{"q", q}, {"fields", "files(name)"}}, auth())));
  };

  trash(true);
  // Expected state of each item after top is trashed and after it is restored. Items trashed
  // through top have explicitlyTrashed false; b.txt keeps both flags true throughout, as its own
  // trashing is not undone with the folder's.
  struct Case {
    const json* file;
    json trashed, restored;
  } cases[] = {
      {&top, flags(true, true), flags(false, false)},
      {&sub, flags(true, false), flags(false, false)},
      {&a, flags(true, false), flags(false, false)},
      {&b, flags(true, true), flags(true, true)},
  };
  for (const auto& tc : cases) EXPECT_EQ(state(*tc.file), tc.trashed) << (*tc.file)["name"];
  EXPECT_EQ(listed("trashed = false and '" + sub_id + "' in parents"), std::vector<std::string>{});
  // The query goes by the effective state: a.txt was never trashed itself but matches through its
  // ancestor.
  EXPECT_EQ(listed("trashed = true and '" + sub_id + "' in parents"), std::vector<std::string>{"a.txt"});
  // One change for each item whose state changed (b.txt was trashed already).
  auto changes = cloud_->drive().changes(token, 100)["changes"];
  std::vector<std::string> changed;
  for (const auto& ch : changes) {
    changed.push_back(ch["file"]["name"]);
    EXPECT_EQ(ch["file"]["trashed"], true);
  }
  // Compared in order: the folder comes first, then what is inside, each parent before its child.
  EXPECT_EQ(changed, (std::vector<std::string>{"top", "sub", "a.txt"}));

  token = cloud_->drive().start_page_token();
  trash(false);
  for (const auto& tc : cases) EXPECT_EQ(state(*tc.file), tc.restored) << (*tc.file)["name"];
  EXPECT_EQ(listed("trashed = false and '" + sub_id + "' in parents"), std::vector<std::string>{"a.txt"});
  // The same three items change back; b.txt stays trashed and so adds no entry.
  EXPECT_EQ(cloud_->drive().changes(token, 100)["changes"].size(), 3u);
  // Moving an item into a trashed folder trashes it; moving it out restores it.
  trash(true);
  // The target sub is itself trashed only through top, so the inherited state has to pass down to
  // a newly arrived item, without marking it as explicit.
  auto d = put_file("d.txt", "d");
  auto r = c.Patch("/drive/v3/files/" + d["id"].get<std::string>() + "?addParents=" + sub_id +
                       "&removeParents=root&fields=trashed,explicitlyTrashed",
                   auth(), "{}", "application/json");
  EXPECT_EQ(body(r), flags(true, false));
}

// A file has one parent: adding one without removing the present one is refused.
TEST_F(DriveApiTest, AFileKeepsOneParent) {
  std::string a = put_folder("a")["id"], b = put_folder("b")["id"];
  std::string id = put_file("f.txt", "f", a)["id"];
  // "root" is accepted as an alias in requests, but replies carry the real id, so the expected
  // values need it.
  std::string root = cloud_->drive().root_id();
  auto c = client();
  // The cases run on one file and must keep their order, as each starts from the parents the
  // previous one left: a, a, a, b, b, root. What counts is the number of parents afterwards:
  // adding b to a file already in b leaves one and passes, while swapping root for a and b would
  // make two.
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> parents;  // afterwards
  } cases[] = {
      {"addParents=" + b, 403, {a}},
      {"addParents=" + b + "," + a, 403, {a}},
      {"addParents=" + b + "&removeParents=" + a, 200, {b}},  // a move
      {"addParents=" + b, 200, {b}},                          // its parent already
      {"addParents=root&removeParents=" + b, 200, {root}},
      {"addParents=" + a + "," + b + "&removeParents=root", 403, {root}},
  };
  for (const auto& tc : cases) {
    auto r = c.Patch("/drive/v3/files/" + id + "?" + tc.query + "&fields=parents", auth(), "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.query << " " << r->body;
    if (tc.status == 403) {
      EXPECT_EQ(reason(r), "cannotAddParent") << tc.query;
      EXPECT_EQ(body(r)["error"]["message"], "Increasing the number of parents is not allowed.");
    }
    // Read from the store after refusals too: a refused request must apply nothing, not even its
    // removeParents, as the last case shows with root still in place.
    EXPECT_EQ(cloud_->drive().get(id)["parents"], json(tc.parents)) << tc.query;
  }
  // Creating or copying into two folders is refused the same way.
  auto r = c.Post("/drive/v3/files", auth(), json{{"name", "two"}, {"parents", {a, b}}}.dump(), "application/json");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(reason(r), "cannotAddParent");
  r = c.Post("/drive/v3/files/" + id + "/copy", auth(), json{{"parents", {a, b}}}.dump(), "application/json");
  EXPECT_EQ(r->status, 403);
  // An item without a parent (shared with the user from elsewhere) may be given one.
  std::string orphan = put_file("o.txt", "o")["id"];
  // The third argument lists parents to add and the fourth parents to remove, so this leaves the
  // file with none.
  cloud_->drive().update(orphan, json::object(), {}, {"root"});
  r = c.Patch("/drive/v3/files/" + orphan + "?addParents=" + b + "&fields=parents", auth(), "{}", "application/json");
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)["parents"], json::array({b}));
  // A legacy item in two folders (made from elsewhere) may move from one to
  // another, but not gain a third.
  std::string legacy = put_file("l.txt", "l", a)["id"];
  // The direct store call is not held to the one-parent limit that the HTTP request meets, which
  // is how the test gets a file with two parents.
  cloud_->drive().update(legacy, json::object(), {b});
  std::string c_id = put_folder("c")["id"];
  // Two parents before and two after, so the number does not grow and the move passes. The
  // remaining parent stays first and the new one follows it. The next request would go from two to
  // three.
  r = c.Patch("/drive/v3/files/" + legacy + "?addParents=" + c_id + "&removeParents=" + a + "&fields=parents", auth(),
              "{}", "application/json");
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)["parents"], json::array({b, c_id}));
  r = c.Patch("/drive/v3/files/" + legacy + "?addParents=" + a, auth(), "{}", "application/json");
  EXPECT_EQ(r->status, 403);
}

TEST_F(DriveApiTest, MultipartUploadTakesTheMediaTypeWhenTheMetadataHasNone) {
  // The type in the metadata wins. Without one, the media part's Content-Type is used, with its
  // header name matched in any case and parameters such as charset cut off; with neither, the type
  // is application/octet-stream.
  struct Case {
    json meta;
    std::string media_headers;
    std::string expected;
  } cases[] = {
      {{{"name", "a.csv"}}, "Content-Type: text/csv\r\n", "text/csv"},
      {{{"name", "b.csv"}}, "content-type: text/csv; charset=UTF-8\r\n", "text/csv"},
      {{{"name", "c.txt"}, {"mimeType", "text/plain"}}, "Content-Type: text/csv\r\n", "text/plain"},
      {{{"name", "d.bin"}}, "", "application/octet-stream"},
  };
  for (const auto& tc : cases) {
    // With empty media_headers the part starts directly with the blank line that ends its headers,
    // which is a valid part without any.
    std::string multipart = "--XX\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + tc.meta.dump() +
                            "\r\n--XX\r\n" + tc.media_headers + "\r\n1,2\r\n--XX--\r\n";
    auto r = client().Post("/upload/drive/v3/files?uploadType=multipart&fields=id,mimeType", auth(), multipart,
                           "multipart/related; boundary=XX");
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body(r)["mimeType"], tc.expected) << tc.meta;
    EXPECT_EQ(cloud_->drive().content(body(r)["id"]), "1,2");
  }
}

TEST_F(DriveApiTest, MadeUpOrStalePageTokensAnswer400) {
  // Three files and two drives, so that a page size of 1 leaves more to list and both first
  // replies carry a nextPageToken.
  for (int i = 0; i < 3; ++i) put_file("f" + std::to_string(i), "x");
  for (const char* name : {"D1", "D2"}) cloud_->drive().create_drive({{"name", name}});
  auto c = client();
  std::string files_token =
      body(c.Get("/drive/v3/files", {{"q", "'root' in parents"}, {"pageSize", "1"}}, auth()))["nextPageToken"];
  std::string drives_token = body(c.Get("/drive/v3/drives", {{"pageSize", "1"}}, auth()))["nextPageToken"];
  // Besides made-up strings, the table takes real tokens to the wrong place: another query,
  // another endpoint, or with a character appended. The sizes lie just outside the range, such as
  // 1001 for files, where the first test uses 1000. Location must name the parameter at fault.
  struct Case {
    std::string path;
    httplib::Params params;
    std::string location;
  } cases[] = {
      {"/drive/v3/files", {{"q", "'root' in parents"}, {"pageToken", "made-up"}}, "pageToken"},
      {"/drive/v3/files", {{"q", "'root' in parents"}, {"pageToken", cloud_->drive().root_id()}}, "pageToken"},
      {"/drive/v3/files", {{"q", "trashed = false"}, {"pageToken", files_token}}, "pageToken"},  // another query's
      {"/drive/v3/files", {{"q", "'root' in parents"}, {"pageToken", files_token + "x"}}, "pageToken"},
      {"/drive/v3/drives", {{"pageToken", "made-up"}}, "pageToken"},
      {"/drive/v3/drives", {{"pageToken", files_token}}, "pageToken"},
      {"/drive/v3/changes", {{"pageToken", "made-up"}}, "pageToken"},
      {"/drive/v3/changes", {{"pageToken", "99999"}}, "pageToken"},
      {"/drive/v3/files", {{"pageSize", "1001"}}, "pageSize"},
      {"/drive/v3/files", {{"pageSize", "0"}}, "pageSize"},
      {"/drive/v3/drives", {{"pageSize", "101"}}, "pageSize"},
      {"/drive/v3/changes", {{"pageToken", "1"}, {"pageSize", "abc"}}, "pageSize"},
  };
  for (const auto& tc : cases) {
    auto r = c.Get(tc.path, tc.params, auth());
    ASSERT_TRUE(r);
    // Params is sorted by key and pageSize sorts before pageToken and q, so begin() puts the value
    // under test into the failure message.
    EXPECT_EQ(r->status, 400) << tc.path << " " << tc.params.begin()->second;
    EXPECT_EQ(reason(r), "invalid") << tc.path;
    EXPECT_EQ(body(r)["error"]["errors"][0]["location"], tc.location) << tc.path;
  }
  // The refusals did not use up the genuine tokens. The files token was issued for pages of 1 and
  // works here without a pageSize, so it is bound to the query but not to the page size.
  EXPECT_EQ(c.Get("/drive/v3/files", {{"q", "'root' in parents"}, {"pageToken", files_token}}, auth())->status, 200);
  EXPECT_EQ(c.Get("/drive/v3/drives", {{"pageToken", drives_token}}, auth())->status, 200);
  // A token of an earlier run of the emulator is stale.
  DriveStore other({}, [] { return std::chrono::system_clock::now(); });
  EXPECT_THROW(other.list("'root' in parents", 1, files_token), DriveError);
}

// Unpacks a whole gzip body in pieces of up to 4096 bytes. Input that is cut short or not gzip
// fails the check at the end, and whatever was unpacked by then is still returned.
std::string gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window and the added 16 makes zlib accept a gzip wrapper only, so a bare
  // zlib stream fails. The zeroed z_stream selects the default allocators and must be set up
  // before this call.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Z_OK means progress with more to come. The end of the stream gives Z_STREAM_END, and input
  // that runs out early gives Z_BUF_ERROR, so the loop ends in both cases.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// JSON replies are gzipped when the client asks as the Drive API wants it
// (Accept-Encoding and "gzip" in the user agent); media never is.
TEST_F(DriveApiTest, JsonRepliesAreGzippedWhenTheClientAsks) {
  std::string content(3000, 'a');
  std::string id = put_file("t.txt", content)["id"];
  auto c = client();
  // Leaves the body as it was sent; otherwise httplib could unpack it and the test would not see
  // the gzip bytes.
  c.set_decompress(false);
  const httplib::Headers asks = {{"Accept-Encoding", "gzip"}, {"User-Agent", "Ruvela for Desktop (gzip)"}};
  const std::string meta = "/drive/v3/files/" + id + "?fields=*";
  // Both headers have to agree. gzip may stand anywhere in the list with a positive weight, while
  // q=0 counts as a refusal, and the user agent must mention gzip as well.
  struct Case {
    std::string path;
    httplib::Headers headers;
    bool gzipped;
  } cases[] = {
      {meta, asks, true},
      {meta, {{"Accept-Encoding", "deflate, gzip;q=0.5, br"}, {"User-Agent", "x (gzip)"}}, true},
      {meta, {{"Accept-Encoding", "gzip;q=0"}, {"User-Agent", "x (gzip)"}}, false},
      {meta, {{"Accept-Encoding", "gzip"}, {"User-Agent", "no token"}}, false},
      {meta, {{"Accept-Encoding", "br"}, {"User-Agent", "x (gzip)"}}, false},
      {"/drive/v3/files/nope?fields=id", asks, true},  // error bodies too
      {"/drive/v3/files/" + id + "?alt=media", asks, false},
  };
  for (const auto& tc : cases) {
    auto r = c.Get(tc.path, auth(tc.headers));
    ASSERT_TRUE(r) << tc.path;
    // A header that is absent reads as an empty string, so this also proves that plain replies
    // have no Content-Encoding.
    EXPECT_EQ(r->get_header_value("Content-Encoding"), tc.gzipped ? "gzip" : "") << tc.path;
    std::string plain = tc.gzipped ? gunzip(r->body) : r->body;
    if (tc.path.find("alt=media") != std::string::npos) {
      EXPECT_EQ(plain, content);
    } else {
      EXPECT_TRUE(json::accept(plain)) << tc.path;
    }
  }
}

}  // namespace
}  // namespace ruvela::fakecloud
