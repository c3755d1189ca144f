#include "sync/status.h"

#include "sync_fixture.h"

namespace ruvela::sync::testing {
namespace {

class StatusTest : public SyncFixture {
 protected:
  // Lets the shell's followers take what was published.
  static async::Awaitable<void> settle() {
    for (int i = 0; i < 5; ++i) co_await async::sleep(0);
  }
  // Docs/f (a synced file on disk) and Docs/d/g (a synced file in a synced folder).
  void add_items() {
    file_ = synced_file("f");
    const auto d = db_->add_synced_item(root_id_, {"d", fs::FileType::DIR, 0, 0, "2/2"}, folder("d")).node_id;
    db_->add_synced_item(d, {"g", fs::FileType::REG, 1.0, 5, "3/3"},
                         {"g", "g", CloudType::BLOB, 1.0, 5, std::nullopt, "abc"});
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }
  NodeID file_ = 0;
};

// File status walks the pending works first, then the synced items; the
// application status follows the syncer's activity and prompts, below the
// system's offline and paused states.
TEST_F(StatusTest, FileAndApplicationStatusFollowWorksPromptsAndTheSystem) {
  on_loop([this]() -> async::Awaitable<void> {
    add_items();
    auto shell = system_->shell();
    co_await settle();
    const std::vector<std::pair<std::string, Status>> idle = {
        {root_.string(), Status::SYNCED}, {at("f"), Status::SYNCED},     {at("d/g"), Status::SYNCED},
        {at("nope"), Status::UNKNOWN},    {at("d/nope/x"), Status::UNKNOWN}, {(dir_ / "elsewhere").string(), Status::UNKNOWN}};
    for (const auto& [path, status] : idle) EXPECT_EQ(shell->get_status(path), status) << path;
    EXPECT_EQ(shell->get_app_status(), AppStatus::SYNCED);

    // A new folder being uploaded: everything below it is syncing.
    supervisor_->get_changer_work(root_id_)->new_op(LocalAdd{.name = "new"});
    auto* changer = supervisor_->get_changer_work(file_);
    changer->new_op(LocalModify{});
    co_await settle();
    EXPECT_EQ(shell->get_status(at("new/x/y")), Status::SYNCING);
    EXPECT_EQ(shell->get_status(at("f")), Status::SYNCING);
    EXPECT_EQ(shell->get_status(at("d/g")), Status::SYNCED);
    EXPECT_EQ(shell->get_app_status(), AppStatus::SYNCING);
    EXPECT_EQ(shell->tray_icon(), "syncing");

    dynamic_cast<NodeWork*>(changer)->add_prompt(
        Prompt::create(MissingOriginInfoPrompt, {{"origin_path", at("f")}}, file_));
    co_await settle();
    EXPECT_EQ(shell->get_status(at("f")), Status::ERROR);
    EXPECT_EQ(shell->get_status(at("new/x")), Status::SYNCING);
    EXPECT_EQ(shell->get_app_status(), AppStatus::ERROR);
    EXPECT_EQ(shell->tray_icon(), "alert");

    system_->set_online(false);
    co_await settle();
    EXPECT_EQ(shell->get_app_status(), AppStatus::OFFLINE);
    EXPECT_EQ(shell->tray_icon(), "offline");
    system_->set_online(true);
    co_await system_->set_paused(true);
    co_await settle();
    EXPECT_EQ(shell->get_app_status(), AppStatus::PAUSED);
    EXPECT_EQ(shell->tray_icon(), "paused");
  });
}

// The status of a node: synced while its file exists, an error once it is
// gone or its base folder is paused, unknown without a cloud node.
TEST_F(StatusTest, NodeStatusAsksTheDiskAndTheBaseFolder) {
  on_loop([this]() -> async::Awaitable<void> {
    add_items();
    StatusService service(*syncer_);
    EXPECT_EQ(service.get_base_paths(), std::vector<std::string>{root_.string()});
    EXPECT_EQ(co_await service.get_status_by_node_id(file_), Status::SYNCED);
    EXPECT_EQ(co_await service.get_status_by_node_id(9999), Status::UNKNOWN);
    std::filesystem::remove(root_ / "f");
    EXPECT_EQ(co_await service.get_status_by_node_id(file_), Status::ERROR);
    supervisor_->unwatch(root_.string());
    EXPECT_TRUE(service.is_origin_paused(file_));
    EXPECT_EQ(co_await service.get_status_by_node_id(file_), Status::ERROR);
  });
}

// A synced item gets "View on web"; a path outside every base folder only
// "Sync"; an unknown path inside one no menu. Actions never fail.
TEST_F(StatusTest, ContextMenusAndActions) {
  on_loop([this]() -> async::Awaitable<void> {
    add_items();
    auto shell = system_->shell();
    const auto outside = shell->get_context_menu((dir_ / "elsewhere").string());
    CO_ASSERT_TRUE(outside.has_value());
    EXPECT_EQ(utils::to_json_value(*outside),
              nlohmann::ordered_json::parse(R"({"title": "Ruvela", "items": [{"title": "Sync", "action": "add_to_ruvela"}]})"));
    const auto synced = shell->get_context_menu(at("d/g"));
    CO_ASSERT_TRUE(synced.has_value());
    CO_ASSERT_EQ(synced->items.size(), 1u);
    EXPECT_EQ(synced->items[0].action, "open_cloud");
    EXPECT_FALSE(shell->get_context_menu(at("nope")));
    for (const char* action : {"open_cloud", "open_share_dialog", "add_to_ruvela", "no_such"}) {
      shell->do_action(at("d/g"), action);
      shell->do_action((dir_ / "elsewhere").string(), action);
    }
    co_return;
  });
}

}  // namespace
}  // namespace ruvela::sync::testing
