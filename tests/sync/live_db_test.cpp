// The live database: resources and their parent links, the children refresh
// watermark, extras, acts, and the schema upgrades.

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "sync/db/live_db.h"

namespace ruvela::sync {
namespace {

using nlohmann::ordered_json;
using ruvela::testing::TempDir;

// Checks the live database through its own calls on a real database file. The helpers build
// resources with fixed values, so a whole stored record can be compared with what was saved. The
// fixture installs the schema, then opens the file, and its tests write through that one handle
// and read back what later saves, refreshes and deletes left. The upgrade test stands apart: it
// makes a file at each older schema version, upgrades it and compares it with a fresh one.
CloudResource res(std::string id, std::string name = "") {
  CloudResource r;
  r.props = ordered_json{{"id", id}, {"kind", "drive#file"}, {"nested", {{"a", 1}}}};
  r.cl_id = id;
  r.cl_name = name.empty() ? id : name;
  r.cl_type = CloudType::BLOB;
  r.cl_mtime = 3.5;
  r.cl_size = 7;
  return r;
}

// Both base parts are filled from the same `res(id)`, so `_asCloudResource()` of the stored record
// must equal `res(id)`. The parent ids are added here, in the order given.
FullCloudResource full(std::string id, std::vector<std::string> parents) {
  FullCloudResource f;
  static_cast<ResourceProps&>(f) = res(id);
  static_cast<CloudItem&>(f) = res(id);
  f.cl_parent_ids = std::move(parents);
  return f;
}

std::vector<std::string> ids(const std::vector<CloudResource>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.cl_id);
  return out;
}

// The installer must run before `LiveDB` opens the file, since it creates the schema. `db_` is
// declared after `dir_`, so it is destroyed first and the database closes before its directory
// object goes.
class LiveDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "live-gd-acc.db";
    LiveDBInstaller(path_).install();
    db_ = std::make_unique<LiveDB>(path_);
  }
  TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<LiveDB> db_;
};

// The parents go from p1, p2 to p3, p1: p2's link must vanish, p1's must survive, and the list
// must read back in the order last given.
TEST_F(LiveDBTest, ResourcesKeepPropsAndExactlyTheirLatestParents) {
  db_->save_resource(full("f", {"p1", "p2"}));
  db_->set_cl_extras("f", "upload-session", ordered_json{{"url", "u"}});
  auto got = db_->get_full_resource("f");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, full("f", {"p1", "p2"}));
  EXPECT_EQ(got->_asCloudResource(), res("f"));

  // A new parent list replaces the links but keeps the row's extras.
  db_->save_resource(full("f", {"p3", "p1"}));
  EXPECT_EQ(db_->get_full_resource("f")->cl_parent_ids, (std::vector<std::string>{"p3", "p1"}));
  EXPECT_FALSE(db_->get_resource("f", "p2"));
  EXPECT_TRUE(db_->get_resource("f", "p3"));
  EXPECT_EQ(db_->get_cl_extras("f", "upload-session"), (ordered_json{{"url", "u"}}));

  EXPECT_FALSE(db_->get_full_resource("missing"));
  EXPECT_FALSE(db_->has_resource("missing"));
  EXPECT_THROW(db_->set_cl_extras("missing", "k", 1), db::DBError);  // extras belong to a stored resource
}

// A refresh must drop stale links without losing those made while the listing ran. The highest
// link row id, read before the listing, tells them apart: old is at or below it and unlisted, so
// it is unlinked; new-unlisted is above it, so it stays.
TEST_F(LiveDBTest, ChildrenRefreshKeepsLinksMadeDuringTheListing) {
  EXPECT_EQ(db_->get_children("folder"), std::nullopt);  // never listed
  // With no link yet there is no highest row id, so 0 stands in: no existing link then counts as
  // older than the listing.
  db_->save_children("folder", {}, 100.0, db_->get_max_children_rowid("folder").value_or(0));
  EXPECT_EQ(db_->get_children("folder"), std::vector<CloudResource>{});  // listed, empty

  db_->save_resource(full("old", {"folder"}));
  db_->save_resource(full("kept", {"folder"}));
  // This must be read before the listing starts. Read later, it would cover new-unlisted too, and
  // the refresh would unlink it as stale.
  const auto watermark = db_->get_max_children_rowid("folder").value_or(0);
  // While the listing runs, the change feed links two more children.
  db_->save_resource(full("new-listed", {"folder"}));
  db_->save_resource(full("new-unlisted", {"folder"}));
  const auto others =
      db_->save_children("folder", {res("kept", "Kept v2"), res("new-listed"), res("fresh")}, 200.0, watermark);

  // The result names the children kept without being listed. new-listed also lies above the
  // watermark, but the listing had it, so it is left out.
  EXPECT_EQ(ids(others), std::vector<std::string>{"new-unlisted"});
  const auto children = db_->get_children("folder");
  ASSERT_TRUE(children);
  auto sorted = ids(*children);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"fresh", "kept", "new-listed", "new-unlisted"}));
  // The listing also updates stored resources: kept was saved under its id as name and now has the
  // listed one. The lookup is case-sensitive.
  EXPECT_EQ(db_->get_child_with_name("folder", "Kept v2")->cl_id, "kept");
  EXPECT_FALSE(db_->get_child_with_name("folder", "kept v2"));
  EXPECT_EQ(db_->get_refresh_time("folder"), 200.0);
  EXPECT_TRUE(db_->has_resource("old"));  // unlinked, not deleted
  EXPECT_FALSE(db_->get_resource("old", "folder"));
}

TEST_F(LiveDBTest, DeletingAResourceTakesItsLinksExtrasAndRefreshRow) {
  db_->save_resource(full("dir", {"root"}));
  db_->save_children("dir", {res("child")}, 5.0, 0);
  db_->set_cl_extras("dir", "k", "v");
  db_->delete_resource("dir");
  EXPECT_FALSE(db_->has_resource("dir"));
  // dir had the only extras entry, so the whole table must be empty. The next count covers dir as
  // a child, which is its link to root.
  EXPECT_EQ(db_->cl_extras.count(), 0);
  EXPECT_EQ(db_->cl_parents.count({{"cl_id", "dir"}}), 0);
  EXPECT_EQ(db_->get_refresh_time("dir"), std::nullopt);
  EXPECT_TRUE(db_->has_resource("child"));
}

TEST_F(LiveDBTest, TokensExtrasAndStaleRefreshes) {
  EXPECT_FALSE(db_->get_change_token("top"));
  db_->set_change_token("top", "t1");
  db_->set_change_token("top", "t2");
  EXPECT_EQ(db_->get_change_token("top"), "t2");

  db_->save_resource(full("Drive_A", {}));
  db_->set_cl_extras("Drive_A", utils::to_text(CloudExtra::DX_CL_PATH_KEY), "/a/b");
  // Extras are stored as JSON text, so a string keeps its quotes in the column; code reading the
  // column directly must decode it.
  EXPECT_EQ(db_->cl_extras.select_one("value", {{"key", "path"}})->as<std::string>(), "\"/a/b\"");
  db_->set_resync_time(50.0, "Drive_A");
  EXPECT_EQ(db_->get_resync_time("Drive_A"), 50.0);
  db_->clear_resync_time("Drive_A");
  EXPECT_EQ(db_->get_resync_time("Drive_A"), std::nullopt);

  db_->save_children("drive_a!1", {}, 10.0, 0);
  // In an SQL LIKE pattern `_` matches any one character, so an unescaped DRIVE_A would match this
  // id too. Its time is as old as that of drive_a!1, so only the name can rule it out.
  db_->save_children("DRIVEXA!2", {}, 10.0, 0);
  db_->save_children("drive_a!3", {}, 60.0, 0);
  // Letters in any case; '_' only as itself; only refreshes older than the time.
  EXPECT_EQ(db_->get_stale_refreshed_id(50.0, "DRIVE_A"), "drive_a!1");
  EXPECT_EQ(db_->get_stale_refreshed_id(5.0, "drive_a"), std::nullopt);
  // Two rows remain: DRIVEXA!2 is old enough but has the wrong name, and drive_a!3 has the right
  // name but its 60 is not below 50.
  db_->delete_cl_refreshes_entry("drive_a!1");
  EXPECT_EQ(db_->get_stale_refreshed_id(50.0, "drive_a"), std::nullopt);
}

// An act kind with fields of its own. They are stored as parts, so the keys written by `get_parts`
// must be the ones the factory in the test reads back.
class ShareAct : public Act {
 public:
  ShareAct(std::optional<double> did_at, double generated_at, std::string cl_id, std::string role)
      : Act(ActType::INCOMING_SHARE, did_at, generated_at), cl_id(std::move(cl_id)), role(std::move(role)) {}
  std::string cl_id, role;
  std::vector<ActPart> get_parts() const override { return {{PartKey::CLOUD_ID, cl_id}, {PartKey::ROLE, role}}; }
};

TEST_F(LiveDBTest, ActsComeBackAsTheirKindsNewestFirst) {
  // The factory starts with empty fields and fills them from the stored parts, reading null
  // content as empty text. Without it, `get_act` could not know to build a `ShareAct`, and the
  // cast below would fail.
  register_act_kind(ActType::INCOMING_SHARE, [](ActType, std::optional<double> did_at, double generated_at,
                                                const std::vector<ActPart>& parts) {
    auto act = std::make_shared<ShareAct>(did_at, generated_at, "", "");
    for (const auto& p : parts) {
      if (p.part_key == PartKey::CLOUD_ID) act->cl_id = p.part_content.value_or("");
      if (p.part_key == PartKey::ROLE) act->role = p.part_content.value_or("");
    }
    return act;
  });
  std::vector<std::int64_t> download_ids;
  // Odd numbers are downloads, so `download_ids[k]` belongs to i = 2k + 1: 15 downloads, from c1
  // to c29.
  for (int i = 0; i < 30; ++i) {
    const RawAct act(i % 2 ? ActType::DOWNLOAD : ActType::UPLOAD, std::nullopt, 1000.0 + i,
                     {{PartKey::CLOUD_ID, "c" + std::to_string(i)}, {PartKey::LOCAL_PATH, std::nullopt}});
    const auto id = db_->add_act(act);
    if (i % 2) download_ids.push_back(id);
  }
  const auto share_id = db_->add_act(ShareAct(12.0, 13.0, "shared-1", "reader"));

  // Paging goes back from an id that is itself left out. `download_ids[8]` is c17, so 8 older
  // downloads remain, c15 down to c1, fewer than the limit of 10.
  const auto page = db_->get_acts(10, download_ids[8], {ActType::DOWNLOAD});
  ASSERT_EQ(page.size(), 8u);
  for (std::size_t i = 0; i < page.size(); ++i) {
    EXPECT_EQ(page[i]->id, download_ids[7 - i]);
    EXPECT_EQ(page[i]->act_type, ActType::DOWNLOAD);
  }
  // A part with null content comes back as null, neither dropped nor turned into empty text.
  EXPECT_EQ(page[0]->get_parts(), (std::vector<ActPart>{{PartKey::CLOUD_ID, "c15"}, {PartKey::LOCAL_PATH, std::nullopt}}));
  EXPECT_EQ(db_->get_acts(10, std::nullopt, {ActType::DOWNLOAD, ActType::UPLOAD}).size(), 10u);
  EXPECT_TRUE(db_->get_acts(10).empty());  // no type, no acts

  const auto share = std::dynamic_pointer_cast<const ShareAct>(db_->get_act(share_id));
  ASSERT_TRUE(share);
  EXPECT_EQ(share->id, share_id);
  EXPECT_EQ(share->role, "reader");
  EXPECT_EQ(share->did_at, 12.0);
  EXPECT_EQ(share->generated_at, 13.0);
  EXPECT_EQ(db_->get_act(share_id + 100), nullptr);
  EXPECT_TRUE(db_->has_act("shared-1"));
  EXPECT_FALSE(db_->has_act("shared-2"));
}

TEST(LiveDBUpgrade, OldVersionsReachTheCurrentSchemaAndPathsReadLowerCase) {
  TempDir dir;
  LiveDBInstaller fresh(dir / "fresh.db");
  fresh.install();
  // Rows with null sql, such as SQLite's automatic indexes, have no text to compare. Sorting by
  // name keeps the order of creation out of the comparison.
  const auto schema = [](LiveDB& db) {
    std::vector<std::string> sql;
    for (const auto& row : db.get_all("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name")) {
      sql.push_back(row.get<std::string>(0));
    }
    return sql;
  };
  for (int version = 1; version < LiveDB::kVersion; ++version) {
    SCOPED_TRACE(version);
    const auto path = dir / ("v" + std::to_string(version) + ".db");
    {
      // The inner scope closes the old file before the installer opens it for the upgrade.
      LiveDBInstaller old(path);
      old.init_schema(version);
      old.save_resource(full("r", {}));
      if (version >= 2) {
        // The upgrade must lower the accented letter too, which SQLite's built-in lower() leaves
        // alone by default. The sharing link must keep its case, so the change has to pick its
        // rows by key.
        old.set_cl_extras("r", "path", "/Photos/Été");
        old.set_cl_extras("r", "sharing_link", "https://x/AbC");
      }
    }
    LiveDBInstaller(path).install();
    LiveDB db(path);
    EXPECT_EQ(schema(db), schema(fresh));
    if (version >= 2) {
      EXPECT_EQ(db.get_cl_extras("r", "path"), "/photos/été");
      EXPECT_EQ(db.get_cl_extras("r", "sharing_link"), "https://x/AbC");
    }
  }
  EXPECT_EQ(LiveDB::file_path("/d", "dx", "9"), std::filesystem::path("/d/live/live-dx-9.db"));
}

}  // namespace
}  // namespace ruvela::sync
