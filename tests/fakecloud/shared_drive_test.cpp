// Shared drives: listing and fetching them, their items (seen only by callers
// that support shared drives), and one change feed per drive.

#include "fakecloud_fixture.h"

namespace ruvela::fakecloud {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// Drives are made through the emulator's own control route, items through the fixture, and
// everything is read back through the Drive API. The static helpers reduce a reply to a list of
// names or ids, so one expectation can compare a whole page.
class SharedDriveTest : public FakeCloudFixture {
 protected:
  // An API call; answers the parsed body after checking the status.
  json call(const std::string& path, httplib::Params params, int status = 200) {
    // A failed connection gives an empty result, so it is recorded and answered with null before
    // anything is dereferenced. EXPECT is used because ASSERT needs a void function. A wrong
    // status is recorded too, but the body is still returned, which lets callers look into the
    // error of an expected 404.
    auto r = client().Get(path, params, auth());
    EXPECT_TRUE(r) << path;
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << path << " " << r->body;
    return body(r);
  }

  // The id answered serves twice: it names the drive, and it is also the id of the drive's root
  // folder. Tests therefore pass it as driveId and as a parent for new items.
  std::string make_drive(const std::string& name) {
    auto r = client().Post("/fakecloud/drives", json{{"name", name}}.dump(), "application/json");
    EXPECT_EQ(r->status, 200) << r->body;
    return body(r)["id"];
  }

  // The list must contain the member, and each entry a name, so a request that narrows its fields
  // has to keep both. Sorting makes the result independent of the order in which the server lists.
  static Names names_of(const json& list, const char* member = "files") {
    Names out;
    for (const auto& f : list[member]) out.push_back(f["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The ids (or drive ids) the entries of a change page are about, in order.
  static Names subjects(const json& page) {
    // Nothing is sorted here, because the order of a feed is part of what the tests check. A
    // changed file gives its bare id, a removed one "-" and the id, and a changed drive "drive:"
    // and the drive's id.
    Names out;
    for (const auto& c : page["changes"]) {
      out.push_back(c["changeType"] == "drive" ? "drive:" + c["driveId"].get<std::string>()
                                               : (c["removed"] == true ? "-" : "") + c["fileId"].get<std::string>());
    }
    return out;
  }
};

TEST_F(SharedDriveTest, DrivesAreListedPageByPageAndFetched) {
  std::vector<std::string> ids;
  for (const char* name : {"D0", "D1", "D2"}) ids.push_back(make_drive(name));
  Names seen;
  std::string token;
  int pages = 0;
  // Three drives at two a page give D0 and D1, then D2 alone. The limit of five pages ends the
  // loop if the server keeps answering a token.
  do {
    httplib::Params p{{"pageSize", "2"}, {"fields", "nextPageToken,drives(id,name,createdTime)"}};
    if (!token.empty()) p.emplace("pageToken", token);
    json page = call("/drive/v3/drives", p);
    for (const auto& d : page["drives"]) {
      seen.push_back(d["name"]);
      EXPECT_TRUE(d.contains("createdTime"));
    }
    // The last page has no nextPageToken. The empty default then ends the loop, and it is also why
    // the first request is sent without a pageToken.
    token = page.value("nextPageToken", "");
    ++pages;
  } while (!token.empty() && pages < 5);
  EXPECT_EQ(pages, 2);
  // The names are compared unsorted, so a drive repeated or skipped at the page boundary fails
  // here, as does a change of order.
  EXPECT_EQ(seen, (Names{"D0", "D1", "D2"}));
  EXPECT_EQ(call("/drive/v3/drives", {})["drives"].size(), 3u);  // 10 a page by default

  // The whole object is compared, so the field mask must also drop everything that was not asked
  // for. The slash picks one member out of the nested capabilities.
  EXPECT_EQ(call("/drive/v3/drives/" + ids[1], {{"fields", "id,name,capabilities/canAddChildren"}}),
            (json{{"id", ids[1]}, {"name", "D1"}, {"capabilities", {{"canAddChildren", true}}}}));
  json missing = call("/drive/v3/drives/0Anope", {}, 404);
  EXPECT_EQ(missing["error"]["errors"][0]["reason"], "notFound");

  // Renamed and removed from elsewhere.
  EXPECT_EQ(client().Patch("/fakecloud/drives/" + ids[1], json{{"name", "Renamed"}}.dump(), "application/json")->status,
            200);
  EXPECT_EQ(call("/drive/v3/drives/" + ids[1], {})["name"], "Renamed");
  // The root folder has the drive's id, so a rename of the drive must show through the files call
  // as well.
  EXPECT_EQ(call("/drive/v3/files/" + ids[1], {{"supportsAllDrives", "true"}})["name"], "Renamed");
  EXPECT_EQ(client().Delete("/fakecloud/drives/" + ids[1])->status, 204);
  call("/drive/v3/drives/" + ids[1], {}, 404);
  EXPECT_EQ(call("/drive/v3/drives", {})["drives"].size(), 2u);
}

TEST_F(SharedDriveTest, ItemsAreSeenOnlyByCallersThatSupportSharedDrives) {
  // The drive holds folder F, F holds x.txt, and mine.txt lies outside the drive. The cases below
  // differ in which of these three a caller gets to see.
  std::string d = make_drive("Team");
  auto folder = put_folder("F", d);
  auto file = put_file("x.txt", "team data", folder["id"]);
  put_file("mine.txt", "m");
  std::string folder_id = folder["id"], id = file["id"];
  // An item in a shared drive carries driveId and has no ownedByMe. The move at the end of the
  // test turns this round.
  EXPECT_EQ(file["driveId"], d);
  EXPECT_FALSE(file.contains("ownedByMe"));
  const std::string in_folder = "'" + folder_id + "' in parents";

  // Two switches interact in these cases. With supportsAllDrives alone, a list succeeds but leaves
  // the drive's items out; with includeItemsFromAllDrives as well, they appear; the second without
  // the first is refused with 400. Fetching by id needs only the first and otherwise answers 404.
  // Corpus "drive" and driveId must be given together.
  struct Case {
    std::string what;
    std::string path;
    httplib::Params params;
    int status;
    Names names;  // listed, for lists
  } cases[] = {
      {"get without support", "/drive/v3/files/" + id, {}, 404, {}},
      {"get", "/drive/v3/files/" + id, {{"supportsAllDrives", "true"}}, 200, {}},
      {"get, deprecated name", "/drive/v3/files/" + id, {{"supportsTeamDrives", "true"}}, 200, {}},
      {"download without support", "/drive/v3/files/" + id, {{"alt", "media"}}, 404, {}},
      {"list without items of all drives", "/drive/v3/files", {{"q", in_folder}, {"supportsAllDrives", "true"}}, 200,
       {}},
      {"list", "/drive/v3/files",
       {{"q", in_folder}, {"supportsAllDrives", "true"}, {"includeItemsFromAllDrives", "true"}}, 200, {"x.txt"}},
      {"list without support", "/drive/v3/files", {{"q", in_folder}, {"includeItemsFromAllDrives", "true"}}, 400, {}},
      {"user corpus", "/drive/v3/files", {{"q", "trashed = false"}}, 200, {"mine.txt"}},
      {"user corpus with all drives", "/drive/v3/files",
       {{"q", "trashed = false"}, {"supportsAllDrives", "true"}, {"includeItemsFromAllDrives", "true"}}, 200,
       {"F", "mine.txt", "x.txt"}},
      {"drive corpus", "/drive/v3/files",
       {{"corpora", "drive"}, {"driveId", d}, {"supportsAllDrives", "true"}, {"includeItemsFromAllDrives", "true"}},
       200, {"F", "x.txt"}},
      {"all drives corpus", "/drive/v3/files",
       {{"corpora", "allDrives"}, {"supportsAllDrives", "true"}, {"includeItemsFromAllDrives", "true"}}, 200,
       {"F", "mine.txt", "x.txt"}},
      {"drive corpus without driveId", "/drive/v3/files",
       {{"corpora", "drive"}, {"supportsAllDrives", "true"}, {"includeItemsFromAllDrives", "true"}}, 400, {}},
      {"driveId without drive corpus", "/drive/v3/files",
       {{"driveId", d}, {"supportsAllDrives", "true"}, {"includeItemsFromAllDrives", "true"}}, 400, {}},
      {"drive corpus without items of all drives", "/drive/v3/files",
       {{"corpora", "drive"}, {"driveId", d}, {"supportsAllDrives", "true"}}, 400, {}},
      {"unknown drive", "/drive/v3/files",
       {{"corpora", "drive"}, {"driveId", "0Anope"}, {"supportsAllDrives", "true"},
        {"includeItemsFromAllDrives", "true"}},
       404, {}},
      {"unknown corpus", "/drive/v3/files", {{"corpora", "everything"}}, 400, {}},
  };
  for (const auto& tc : cases) {
    json j = call(tc.path, tc.params, tc.status);
    // Names are compared only for lists that succeed; the other cases leave the column empty and
    // are judged by their status, which call() has already checked.
    if (tc.status == 200 && tc.path == "/drive/v3/files") EXPECT_EQ(names_of(j), tc.names) << tc.what;
  }
  // The parents were asked for but must be missing from the answer, since a drive's root folder
  // has none.
  json root = call("/drive/v3/files/" + d, {{"supportsAllDrives", "true"}, {"fields", "id,name,driveId,parents"}});
  EXPECT_EQ(root, (json{{"id", d}, {"name", "Team"}, {"driveId", d}}));
  // A download answers the raw bytes, while call() parses its reply, so this request is sent
  // directly.
  auto r = client().Get("/drive/v3/files/" + id + "?alt=media&supportsAllDrives=true", auth());
  EXPECT_EQ(r->body, "team data");

  // Writes: without support the drive's folders do not exist.
  auto c = client();
  r = c.Post("/drive/v3/files?fields=driveId", auth(), json{{"name", "n"}, {"parents", {folder_id}}}.dump(),
             "application/json");
  EXPECT_EQ(r->status, 404);
  r = c.Post("/drive/v3/files?fields=driveId&supportsAllDrives=true", auth(),
             json{{"name", "n"}, {"parents", {folder_id}}}.dump(), "application/json");
  EXPECT_EQ(r->status, 200);
  // The request named only a parent folder; the new file takes its drive from there.
  EXPECT_EQ(body(r)["driveId"], d);
  // Both calls must leave x.txt as it was, because the move below still needs it in its folder.
  EXPECT_EQ(c.Patch("/drive/v3/files/" + id, auth(), json{{"name", "y"}}.dump(), "application/json")->status, 404);
  EXPECT_EQ(c.Delete("/drive/v3/files/" + id, auth())->status, 404);
  // Moved to My Drive it leaves the drive.
  r = c.Patch("/drive/v3/files/" + id + "?addParents=root&removeParents=" + folder_id +
                  "&supportsAllDrives=true&fields=driveId,ownedByMe,parents",
              auth(), "{}", "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  // The alias root is answered as the real id of the root folder. The exact comparison also shows
  // that driveId is gone, although it was asked for.
  EXPECT_EQ(body(r), (json{{"ownedByMe", true}, {"parents", {cloud_->drive().root_id()}}}));
}

TEST_F(SharedDriveTest, EachSharedDriveHasItsOwnChangeFeed) {
  std::string d1 = make_drive("One"), d2 = make_drive("Two");
  // An empty drive id stands for the user's own feed, here and in page().
  auto start = [&](const std::string& drive) {
    httplib::Params p{{"supportsAllDrives", "true"}};
    if (!drive.empty()) p.emplace("driveId", drive);
    return call("/drive/v3/changes/startPageToken", p)["startPageToken"].get<std::string>();
  };
  // All fields are requested, so a member missing from an entry was left out by the feed and not
  // by a field mask.
  auto page = [&](const std::string& drive, const std::string& token, bool include) {
    httplib::Params p{{"pageToken", token}, {"supportsAllDrives", "true"}, {"fields", "*"}};
    if (!drive.empty()) p.emplace("driveId", drive);
    if (include) p.emplace("includeItemsFromAllDrives", "true");
    return call("/drive/v3/changes", p);
  };
  // All three tokens are taken before the first edit, since a feed reports only what comes after
  // its token.
  std::string user = start(""), t1 = start(d1), t2 = start(d2);

  std::string a = put_file("a", "1", d1)["id"];
  std::string b = put_file("b", "2", d2)["id"];
  std::string c = put_file("c", "3")["id"];
  // These edits go straight to the store, so no support switches are involved and the feeds alone
  // are under test.
  cloud_->drive().update(a, {{"name", "a2"}});
  cloud_->drive().update_drive(d2, {{"name", "Deux"}});
  cloud_->drive().remove(a);

  // Creation, rename and removal stay three separate entries, even though the file is gone by the
  // time the feed is read.
  EXPECT_EQ(subjects(page(d1, t1, false)), (Names{a, a, "-" + a}));
  EXPECT_EQ(subjects(page(d2, t2, false)), (Names{b, d2}));  // the root folder took the new name
  // Without items of all drives, the rename of the second drive is hidden from the user's feed as
  // well.
  EXPECT_EQ(subjects(page("", user, false)), (Names{c}));
  // The user's log has the user's own files and the drives themselves; the
  // drives' files are in their own logs only, as Drive keeps them.
  EXPECT_EQ(subjects(page("", user, true)), (Names{c, "drive:" + d2}));
  // Entry 0 is the creation of c, so the drive's rename is entry 1.
  json drive_change = page("", user, true)["changes"][1];
  EXPECT_EQ(drive_change["drive"]["name"], "Deux");
  EXPECT_FALSE(drive_change.contains("fileId"));

  // Every feed has tokens of its own.
  json end1 = page(d1, t1, false);
  EXPECT_TRUE(page(d1, end1["newStartPageToken"], false)["changes"].empty());
  put_file("later", "", d1);
  EXPECT_EQ(page(d1, end1["newStartPageToken"], false)["changes"].size(), 1u);
  // The file just added to the first drive must not show up in the second drive's feed.
  EXPECT_EQ(page(d2, page(d2, t2, false)["newStartPageToken"], false)["changes"].size(), 0u);

  // A file moved from My Drive into a drive leaves the user's log (as a
  // removal) and enters the drive's.
  const std::string user_end = page("", user, true)["newStartPageToken"];
  // Both ends are read before the move, so each feed below holds the move and nothing else.
  const std::string d1_end = page(d1, t1, false)["newStartPageToken"];
  // A single update puts the drive's root in place of the root of My Drive as the parent of c.
  cloud_->drive().update(c, json::object(), {d1}, {cloud_->drive().root_id()});
  EXPECT_EQ(subjects(page("", user_end, true)), (Names{"-" + c}));
  EXPECT_EQ(subjects(page(d1, d1_end, false)), (Names{c}));

  // Refusals: an unknown drive, a drive asked for without support, a token the feed never issued.
  call("/drive/v3/changes/startPageToken", {{"driveId", "0Anope"}, {"supportsAllDrives", "true"}}, 404);
  // This drive exists, yet a caller without support gets the same 404 as for an unknown one.
  call("/drive/v3/changes/startPageToken", {{"driveId", d1}}, 404);
  call("/drive/v3/changes", {{"pageToken", t1}, {"driveId", d1}}, 404);
  call("/drive/v3/changes", {{"pageToken", "9999"}, {"driveId", d1}, {"supportsAllDrives", "true"}}, 400);
  // The token is a valid one, so the 400 comes from asking for all drives' items without declaring
  // support.
  call("/drive/v3/changes", {{"pageToken", user}, {"includeItemsFromAllDrives", "true"}}, 400);
}

}  // namespace
}  // namespace ruvela::fakecloud
