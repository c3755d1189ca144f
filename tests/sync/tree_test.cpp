// The selective-sync tree's rules: how one edit spreads down to the loaded
// descendants and up to the ancestors (TreeNodes), and the path checks.

#include "sync/tree.h"

#include <gtest/gtest.h>

#include <map>

namespace ruvela::sync {
namespace {

constexpr NodeID kBase = SpecialNodeID::MAIN;
constexpr int EXT = SyncFlag::EXT;

// The loaded tree every case starts from:
//
//   MAIN (7: pegged, downloading new children)
//   ├── A    folder 3     ├── a1 file 3, a2 folder 3 └── a21 file 3
//   ├── B    folder 0     ├── b1 file 0, b2 folder 2 (download only)
//   ├── C    folder 5     ├── c1 file 3, c2 file 0 (pegged: its own choices)
//   └── M    folder 3+EXT mounted at /elsewhere/M └── m1 file 3
struct Loaded {
  NodeID id;
  std::optional<NodeID> parent;
  CloudType type;
  int flags;
  std::optional<std::string> location = std::nullopt;
};
const std::vector<Loaded> kTree = {
    {kBase, std::nullopt, CloudType::FOLDER, 7},
    {1, kBase, CloudType::FOLDER, 3},
    {11, 1, CloudType::BLOB, 3},
    {12, 1, CloudType::FOLDER, 3},
    {121, 12, CloudType::BLOB, 3},
    {2, kBase, CloudType::FOLDER, 0},
    {21, 2, CloudType::BLOB, 0},
    {22, 2, CloudType::FOLDER, 2},
    {3, kBase, CloudType::FOLDER, 5},
    {31, 3, CloudType::BLOB, 3},
    {32, 3, CloudType::BLOB, 0},
    {4, kBase, CloudType::FOLDER, 3 | EXT, "/elsewhere/M"},
    {41, 4, CloudType::BLOB, 3},
};

struct Edit {
  NodeID node;
  SyncOption option;
};

struct Case {
  const char* name;
  std::vector<Edit> edits;
  // Effective flags that differ from the current ones afterwards; every
  // other node has no unsaved change.
  std::map<NodeID, int> changed;
};

const std::vector<Case> kCases = {
    // The download-only child keeps its setting; the base stays pegged.
    {"sync an unsynced folder", {{2, SyncOption::SYNC}}, {{2, 3}, {21, 3}}},
    // Unsyncing reaches every loaded descendant; C (pegged) keeps the base pegged.
    {"unsync a synced folder", {{1, SyncOption::UNSYNC}}, {{1, 0}, {11, 0}, {12, 0}, {121, 0}}},
    // Saving unsyncs the whole subtree, so the view shows the download-only child unsynced too.
    {"unsync reaches a download-only child", {{2, SyncOption::UNSYNC}}, {{22, 0}}},
    {"a pegged folder whose children all unsync unsyncs", {{31, SyncOption::UNSYNC}}, {{31, 0}, {3, 0}}},
    {"a pegged folder whose children all sync syncs", {{32, SyncOption::SYNC}}, {{32, 3}, {3, 3}}},
    {"the parent of a mixed folder is pegged", {{11, SyncOption::UNSYNC}}, {{11, 0}, {1, 5}}},
    {"download only on a folder", {{2, SyncOption::DOWNLOAD}}, {{2, 2}, {21, 2}}},
    // From the base, download only reaches folders, and leaves two-way folders alone.
    {"download only on the base", {{kBase, SyncOption::DOWNLOAD}}, {{2, 2}, {3, 2}}},
    // A mounted node stays mounted; its cloud parent's changes do not reach it.
    {"a mounted node set to sync keeps its place", {{4, SyncOption::SYNC}}, {}},
    {"unsyncing the base's children leaves the mounted node", {{1, SyncOption::UNSYNC}, {3, SyncOption::UNSYNC}},
     {{1, 0}, {11, 0}, {12, 0}, {121, 0}, {3, 0}, {31, 0}}},
    {"a mounted node unsynced", {{4, SyncOption::UNSYNC}}, {{4, 0}, {41, 0}}},
    {"setting the current option back clears the change", {{1, SyncOption::UNSYNC}, {1, SyncOption::SYNC}}, {}},
};

class TreeNodesTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    for (const auto& n : kTree) nodes.add(n.id, n.parent, n.type, n.flags, n.location);
  }
  TreeNodes nodes;
};

TEST_P(TreeNodesTest, EditSpreadsDownAndUp) {
  const auto& c = GetParam();
  for (const auto& e : c.edits) nodes.set_sync_option(e.node, e.option);
  for (const auto& n : kTree) {
    const auto row = nodes.get(n.id);
    ASSERT_TRUE(row) << n.id;
    const auto it = c.changed.find(n.id);
    if (it == c.changed.end()) {
      EXPECT_EQ(row->new_sync_flags, std::nullopt) << "node " << n.id;
    } else {
      EXPECT_EQ(row->new_sync_flags, std::optional(it->second)) << "node " << n.id;
    }
  }
  // The mounted node stays detached whatever happens around it (unsynced,
  // it is mounted no more).
  if (!c.changed.count(4)) EXPECT_EQ(nodes.get(4)->parent_id, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, TreeNodesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (auto& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The report of one edit lists the node first, then what changed with it.
TEST(TreeNodes, ReportsEveryChangedNodeAndRemovesDescendants) {
  TreeNodes nodes;
  for (const auto& n : kTree) nodes.add(n.id, n.parent, n.type, n.flags, n.location);
  const auto reported = nodes.set_sync_option(2, SyncOption::SYNC);
  ASSERT_GE(reported.size(), 3u);
  EXPECT_EQ(reported[0], (ReportedNode{2, SyncOption::SYNC, std::nullopt}));
  EXPECT_EQ(reported[1], (ReportedNode{21, SyncOption::SYNC, std::nullopt}));
  EXPECT_EQ(reported.back().node_id, kBase);
  EXPECT_EQ(reported.back().option, SyncOption::PARTIAL);

  // Mounting a node detaches it and reports its place.
  const auto mounted = nodes.set_location(12, "/mnt/a2", SyncMode::TWO_WAY);
  EXPECT_EQ(mounted[0], (ReportedNode{12, SyncOption::SYNC, "/mnt/a2"}));
  EXPECT_EQ(nodes.get(12)->parent_id, std::nullopt);
  EXPECT_EQ(nodes.get(12)->new_sync_flags, 3 | EXT);

  nodes.remove(1);
  for (NodeID gone : {1, 11, 12, 121}) EXPECT_FALSE(nodes.has(gone)) << gone;
  EXPECT_TRUE(nodes.has(2));
}

// A change that the database now holds is no longer a change.
TEST(TreeNodes, CurrentStateCatchingUpDropsTheChange) {
  TreeNodes nodes;
  for (const auto& n : kTree) nodes.add(n.id, n.parent, n.type, n.flags, n.location);
  nodes.set_sync_option(2, SyncOption::SYNC);
  nodes.set_current(2, 3, std::nullopt);
  EXPECT_EQ(nodes.get(2)->new_sync_flags, std::nullopt);
  EXPECT_EQ(nodes.get(21)->new_sync_flags, std::optional(3));
  EXPECT_EQ(nodes.with_new_flags().size(), 1u);
}

TEST(TreeRules, OptionsResolutionAndPaths) {
  struct OptionCase {
    int flags;
    SyncOption option;
  };
  for (const auto& c : std::vector<OptionCase>{{0, SyncOption::UNSYNC},
                                               {1, SyncOption::UPLOAD},
                                               {2, SyncOption::DOWNLOAD},
                                               {3, SyncOption::SYNC},
                                               {5, SyncOption::PARTIAL},
                                               {7, SyncOption::PARTIAL},
                                               {11, SyncOption::SYNC}}) {
    EXPECT_EQ(_sync_option(c.flags), c.option) << c.flags;
  }
  using R = std::pair<std::optional<int>, std::optional<std::string>>;
  EXPECT_EQ(_resolve_new_sync_flags(3, std::nullopt, 3, std::nullopt), R());
  EXPECT_EQ(_resolve_new_sync_flags(11, "/x", 11, std::nullopt), R());
  EXPECT_EQ(_resolve_new_sync_flags(11, "/x", 11, "/y"), R(11, "/y"));
  EXPECT_EQ(_resolve_new_sync_flags(3, std::nullopt, 0, std::nullopt), R(0, std::nullopt));

  const std::vector<std::string> bases = {"/home/u/Drive", "/data/Other"};
  EXPECT_THROW(check_path_overlap("/home/u/Drive", bases), OverlappingPathError);
  EXPECT_THROW(check_path_overlap("/home/u/Drive/Docs/x", bases), OverlappingPathError);
  EXPECT_NO_THROW(check_path_overlap("/home/u/Drive2", bases));
  EXPECT_NO_THROW(check_path_overlap("/home/u", bases));
  EXPECT_THROW(check_path_overlap("/home/u", bases, true), OverlappingPathError);
  EXPECT_THROW(check_path_overlap("relative/path", bases), InvalidPathError);
  try {
    check_path_overlap("/data", bases, true);
    ADD_FAILURE() << "no error";
  } catch (const OverlappingPathError& e) {
    EXPECT_EQ(e.message(), kPathContainsSynced);
    EXPECT_EQ(e.to_json()["path"], "/data");
  }
}

}  // namespace
}  // namespace ruvela::sync
