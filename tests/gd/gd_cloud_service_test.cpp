// The Drive cloud service against the provider emulator: base nodes, the
// change feed turning changes made elsewhere into cloud nodes and updates,
// moves between parents, trash, a refused feed token, folder listings, and
// the local names of Google-format documents.

#include "gd/gd_cloud_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "async/loop_fixture.h"
#include "cloud/endpoints.h"
#include "fakecloud/fake_cloud.h"
#include "fakecloud/launch.h"
#include "net/curl_http_client.h"
#include "net/uri.h"
#include "support/temp_dir.h"
#include "sync/account_auth.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
#include "sync/syncer.h"
#include "sync/syncer_system.h"
#include "sync/transfers.h"
#include "sync/prompts.h"
#include "sync/sync_fixture.h"
#include "fs/naming.h"
#include "gd/gd_links.h"
#include "utils/media_types.h"

namespace ruvela::gd {
namespace {

using sync::CloudNodeChoice;
using sync::NodeID;
using sync::SpecialNodeID;
using sync::Update;
using sync::UpdateKind;
using sync::Updates;

class GDTestSyncer : public sync::Syncer {
 public:
  using Syncer::Syncer;
  std::string_view kind_name() const override { return "GDTestSyncer"; }
};

const work::TemplateMap& gd_templates() {
  static work::TemplateMap map = [] {
    work::TemplateMap m;
    m.concrete_class<sync::CloudService, GDCloudService>();
    return m;
  }();
  return map;
}

// Drive's cloud service with the local works that cloud changes start held
// at a gate, so a test sees which works the intake asked for.
const work::TemplateMap& gated_gd_templates() {
  using sync::testing::Gated;
  static work::TemplateMap map = [] {
    work::TemplateMap m;
    m.concrete_class<sync::CloudService, GDCloudService>();
    m.concrete_class<sync::AddLocalItem, Gated<sync::AddLocalItem>>();
    m.concrete_class<sync::MoveLocalItem, Gated<sync::MoveLocalItem>>();
    m.concrete_class<sync::RemoveLocalItem, Gated<sync::RemoveLocalItem>>();
    m.concrete_class<sync::RenameLocalItem, Gated<sync::RenameLocalItem>>();
    m.concrete_class<sync::ModifyLocalReg, Gated<sync::ModifyLocalReg>>();
    return m;
  }();
  return map;
}

class GDCloudServiceTest : public async::testing::LoopTest {
 protected:
  GDCloudServiceTest() : LoopTest(false) {}
  virtual const work::TemplateMap* templates() const { return &gd_templates(); }

  virtual fakecloud::FakeCloudOptions cloud_options() const { return {}; }

  void SetUp() override {
    cloud_ = std::make_unique<fakecloud::FakeCloud>(cloud_options());
    cloud_->start();
    cloud::set_endpoints(cloud::parse_endpoints(fakecloud::endpoints_json(cloud_->base_url()).dump(), "test endpoints"));
    register_gd_oauth();
    LoopTest::SetUp();
    ticker_ = std::thread([this] {
      while (!stop_) {
        clock_.advance(0.5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    on_loop([this]() -> async::Awaitable<void> {
      http_ = std::make_shared<net::CurlHTTPClient>();
      auto* kind = cloud::OAuth2ClientKind::for_cloud("gd");
      const auto start = kind->login_uri();
      const auto code = cloud_->oauth().authorize(net::parse_query(start.uri.substr(start.uri.find('?') + 1)));
      auto exchange = kind->get_api_key(*http_, kind->default_api_id, kind->default_api_secret, kind->redirect_uri,
                                        cloud::ConcealedStr(code), kind->take_verifier(start.state), 1);
      auto tokens = co_await std::move(exchange);
      sync::SyncerSystemConfig config;
      config.app_data_path = (dir_ / "app").string();
      config.watcher_factory = [](fs::FSWatcherListener& listener) -> std::unique_ptr<fs::FSWatcher> {
        return std::make_unique<sync::testing::FakeWatcher>(listener);
      };
      config.http_client = http_;
      system_ = std::make_unique<sync::SyncerSystem>(config);
      system_->register_provider("gd", [this](sync::SyncerSystem& system,
                                              const sync::Account& a) -> std::shared_ptr<sync::Syncer> {
        return std::make_shared<GDTestSyncer>(system, a, templates());
      });
      system_->start();
      sync::Account account;
      account.cloud = "gd";
      account.id = "acct";
      account.email = "tester@example.com";
      syncer_ = system_->build_syncer(sync::with_api_key(account, tokens.key));
      auto booting = syncer_->boot();
      co_await std::move(booting);
      // The syncer's load step started the provider's cloud service.
      service_ = std::dynamic_pointer_cast<GDCloudService>(syncer_->get_var(sync::CLOUD));
      updates_ = std::make_unique<work::Hub::Subscription>(service_->subscribe_to_updates());
      auto setting_up = service_->wait_to_setup();
      co_await std::move(setting_up);
    });
  }

  void TearDown() override {
    on_loop([this]() -> async::Awaitable<void> {
      auto halting = system_->halt();
      co_await std::move(halting);
      updates_.reset();
      service_.reset();
      syncer_.reset();
      system_.reset();
      http_.reset();
    });
    stop_ = true;
    ticker_.join();
    LoopTest::TearDown();
    cloud_->stop();
  }

  sync::SyncDB& db() { return *syncer_->get_var(sync::SYNC_DB); }
  std::string root_id() { return cloud_->drive().root_id(); }

  // Polls once and gathers the updates published until `done` holds.
  Updates poll_until(std::function<bool(const Updates&)> done) {
    return on_loop([this, done]() -> async::Awaitable<Updates> {
      Updates seen;
      service_->trigger_poll_changes();
      for (int i = 0; i < 200 && !done(seen); ++i) {
        while (auto item = updates_->next_nowait()) {
          for (const auto& u : *item->as<Updates>()) seen.push_back(u);
        }
        if (done(seen)) break;
        auto idle = service_->wait_to_idle();
        co_await std::move(idle);
        service_->trigger_poll_changes();
        auto pause = async::sleep(0.5);
        co_await std::move(pause);
      }
      co_return seen;
    });
  }

  // Lists the main folder; the updates published until its listing ended.
  Updates list_main(bool interactive) {
    return on_loop([this, interactive]() -> async::Awaitable<Updates> {
      service_->refresh_children(SpecialNodeID::MAIN, interactive);
      Updates seen;
      for (int i = 0; i < 200 && !find(seen, UpdateKind::ChildrenRefresh, "My Drive"); ++i) {
        auto waiting = updates_->next();
        auto item = co_await std::move(waiting);
        for (const auto& u : *item.as<Updates>()) seen.push_back(u);
      }
      co_return seen;
    });
  }

  // Polls until the feed of the main folder has its first token stored.
  Updates poll_until_watched() {
    return poll_until([this](const Updates&) {
      return syncer_->get_var(sync::LIVE_DB)->get_change_token(root_id()).has_value();
    });
  }

  static const Update* find(const Updates& updates, UpdateKind kind, const std::string& name) {
    for (const auto& u : updates) {
      if (u.kind == kind && u.cl_node_choice && u.cl_node_choice->cl_name == name) return &u;
    }
    return nullptr;
  }

  ruvela::testing::TempDir dir_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::thread ticker_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<net::CurlHTTPClient> http_;
  std::unique_ptr<sync::SyncerSystem> system_;
  std::shared_ptr<sync::Syncer> syncer_;
  std::shared_ptr<GDCloudService> service_;
  std::unique_ptr<work::Hub::Subscription> updates_;
};

TEST_F(GDCloudServiceTest, ChangesMadeElsewhereBecomeNodesAndUpdates) {
  // The base nodes: the real root id under MAIN, the two pseudo-folders.
  auto main = on_loop([this]() -> async::Awaitable<std::optional<sync::CloudNode>> {
    co_return db().get_cl_node(SpecialNodeID::MAIN);
  });
  ASSERT_TRUE(main);
  EXPECT_EQ(main->cl_id, root_id());
  EXPECT_EQ(main->cl_name, "My Drive");
  on_loop([this]() -> async::Awaitable<void> {
    EXPECT_EQ(db().get_cl_node(SpecialNodeID::SHARED)->cl_name, "Shared with me");
    EXPECT_EQ(db().get_cl_node(SpecialNodeID::TEAM)->cl_id, "TEAM");
    service_->polling_add(root_id());
    co_return;
  });
  // The first pass only stores where the feed stands.
  auto first = poll_until_watched();
  EXPECT_TRUE(first.empty());

  auto& drive = cloud_->drive();
  const auto docs = drive.create({{"name", "Docs"}, {"parents", {root_id()}}, {"mimeType", FOLDER_MIMETYPE}})["id"]
                        .get<std::string>();
  const auto file = drive.create({{"name", "a.txt"}, {"parents", {root_id()}}, {"mimeType", "text/plain"}}, "hello")["id"]
                        .get<std::string>();
  auto added = poll_until([](const Updates& u) {
    return find(u, UpdateKind::NodeAdd, "Docs") && find(u, UpdateKind::NodeAdd, "a.txt");
  });
  const auto* a = find(added, UpdateKind::NodeAdd, "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cl_node_choice->parent_id, SpecialNodeID::MAIN);
  EXPECT_EQ(a->cl_res->cl_checksum, "md5:5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(a->cl_res->cl_size, 5);

  // Moved into Docs: removed from the main folder, added under Docs.
  drive.update(file, nlohmann::json::object(), {docs}, {root_id()});
  auto moved = poll_until([](const Updates& u) {
    return find(u, UpdateKind::NodeRemove, "a.txt") && find(u, UpdateKind::NodeAdd, "a.txt");
  });
  const auto* removed = find(moved, UpdateKind::NodeRemove, "a.txt");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->cause, sync::kCauseParentGone);
  const auto* readded = find(moved, UpdateKind::NodeAdd, "a.txt");
  ASSERT_TRUE(readded);
  EXPECT_NE(readded->cl_node_choice->parent_id, SpecialNodeID::MAIN);

  // Trashed: the folder and what it holds are deleted from the engine's view.
  drive.update(docs, {{"trashed", true}});
  auto trashed = poll_until([](const Updates& u) { return find(u, UpdateKind::NodeRemove, "Docs"); });
  EXPECT_EQ(find(trashed, UpdateKind::NodeRemove, "Docs")->cause, sync::kCauseDeleted);
  on_loop([this, docs]() -> async::Awaitable<void> {
    EXPECT_FALSE(syncer_->get_var(sync::LIVE_DB)->has_resource(docs));
    co_return;
  });
}

// The backup root is the folder of that name directly in the
// application-data space; one made there elsewhere is found through the feed,
// and a folder of the same name in My Drive is an ordinary folder.
TEST_F(GDCloudServiceTest, TheBackupRootIsFoundInTheApplicationDataSpace) {
  on_loop([this]() -> async::Awaitable<void> {
    EXPECT_FALSE(db().get_backup_root_node_id());
    service_->polling_add(root_id());
    co_return;
  });
  poll_until_watched();
  auto& drive = cloud_->drive();
  drive.create({{"name", "Ruvela Backup"}, {"parents", {root_id()}}, {"mimeType", FOLDER_MIMETYPE}});
  const std::string backup =
      drive.create({{"name", "Ruvela Backup"}, {"parents", {"appDataFolder"}}, {"mimeType", FOLDER_MIMETYPE}})["id"];
  poll_until([this](const Updates& u) {
    return find(u, UpdateKind::NodeAdd, "Ruvela Backup") && db().get_backup_root_node_id().has_value();
  });
  on_loop([this, backup]() -> async::Awaitable<void> {
    const auto node = db().get_backup_root_node_id();
    EXPECT_TRUE(node);
    if (node) EXPECT_EQ(db().get_cl_node(*node)->cl_id, backup);
    co_return;
  });
}

TEST_F(GDCloudServiceTest, ARefusedFeedTokenStartsOverInsteadOfRetrying) {
  on_loop([this]() -> async::Awaitable<void> {
    service_->polling_add(root_id());
    co_return;
  });
  poll_until_watched();
  // The journal is cleared first: a pass still running from the wait above
  // may meet the reset at once, and its refusal must be counted.
  cloud_->journal().clear();
  cloud_->drive().reset_change_feed();
  const int passes = service_->poll_passes();
  poll_until([this, passes](const Updates&) { return service_->poll_passes() >= passes + 3; });
  int refused = 0;
  for (const auto& e : cloud_->journal().entries()) {
    if (e.path == "/drive/v3/changes" && e.status == 400) ++refused;
  }
  EXPECT_EQ(refused, 1);
  // New changes flow again from the fresh token.
  cloud_->drive().create({{"name", "after.txt"}, {"parents", {root_id()}}, {"mimeType", "text/plain"}}, "x");
  auto after = poll_until([](const Updates& u) { return find(u, UpdateKind::NodeAdd, "after.txt"); });
  EXPECT_TRUE(find(after, UpdateKind::NodeAdd, "after.txt"));
}

// The feed is reset between two pages of one pass: the changes of the lost
// page are not in the new feed, so the folders are listed again, and the live
// database then holds exactly what a fresh listing of the cloud gives.
TEST_F(GDCloudServiceTest, AFeedResetMidPassIsMadeGoodByAResync) {
  auto& drive = cloud_->drive();
  auto create = [&](const std::string& name, const std::string& parent, bool folder = false) {
    nlohmann::json meta{{"name", name}, {"parents", {parent}}};
    meta["mimeType"] = folder ? FOLDER_MIMETYPE : "text/plain";
    return drive.create(meta, folder ? std::nullopt : std::optional<std::string>("x"))["id"].get<std::string>();
  };
  const auto a = create("A", root_id(), true);
  const auto b = create("B", a, true);
  const auto gone = create("gone.txt", a);
  const auto moving = create("moving.txt", a);
  const auto renamed = create("old.txt", b);
  // Listed once: the engine knows the three folders.
  const auto list = [this](NodeID node) {
    on_loop([this, node]() -> async::Awaitable<void> {
      service_->refresh_children(node, true);
      auto& ldb = *syncer_->get_var(sync::LIVE_DB);
      const auto cl_id = db().get_cl_node(node)->cl_id;
      for (int i = 0; i < 400 && !ldb.get_refresh_time(cl_id); ++i) {
        auto pause = async::sleep(0.5);
        co_await std::move(pause);
      }
    });
  };
  list(SpecialNodeID::MAIN);
  const auto node_of = [this](const std::string& cl_id) {
    return on_loop([this, cl_id]() -> async::Awaitable<NodeID> { co_return db().get_cl_node_choices(cl_id).at(0).node_id; });
  };
  list(node_of(a));
  list(node_of(b));
  on_loop([this]() -> async::Awaitable<void> {
    service_->polling_add(root_id());
    co_return;
  });
  poll_until_watched();

  // A first page of 1000 changes, then the ones the reset loses.
  for (int i = 0; i < 1000; ++i) create(fmt::format("f{:04}.txt", i), a);
  drive.remove(gone);
  drive.update(moving, nlohmann::json::object(), {b}, {a});
  drive.update(renamed, {{"name", "new.txt"}});
  const auto late = create("late", b, true);
  fakecloud::FaultRule reset;
  reset.method = "GET";
  reset.path = "/drive/v3/changes";
  reset.trigger = fakecloud::FaultTrigger::kNth;
  reset.n = 2;
  reset.action = fakecloud::FaultAction::kResetChanges;
  cloud_->faults().add(reset);
  // Settled: the resync is over, and the nodes follow the cloud (the deleted
  // file has none, the moved one sits under B only).
  const auto settled = [&, this] {
    auto& ldb = *syncer_->get_var(sync::LIVE_DB);
    if (!ldb.has_resource(late) || ldb.get_resync_time(root_id()) || !db().get_cl_node_choices(gone).empty()) {
      return false;
    }
    const auto choices = db().get_cl_node_choices(moving);
    return !choices.empty() && std::all_of(choices.begin(), choices.end(), [&](const auto& c) {
      return db().get_cl_node(*c.parent_id)->cl_id == b;
    });
  };
  EXPECT_TRUE(on_loop([&, this]() -> async::Awaitable<bool> {
    service_->trigger_poll_changes();
    for (int i = 0; i < 2000 && !settled(); ++i) {
      auto pause = async::sleep(0.5);
      co_await std::move(pause);
    }
    co_return settled();
  }));

  // Each folder the engine knows holds what the cloud lists, no more, no less.
  for (const auto& folder : {root_id(), a, b}) {
    std::set<std::pair<std::string, std::string>> cloud;
    std::string token;
    do {
      auto page = drive.list(fmt::format("'{}' in parents and trashed = false", folder), 1000, token);
      for (const auto& f : page.files) cloud.emplace(f["id"].get<std::string>(), f["name"].get<std::string>());
      token = page.next_page_token.value_or("");
    } while (!token.empty());
    auto known = on_loop([this, folder]() -> async::Awaitable<std::set<std::pair<std::string, std::string>>> {
      std::set<std::pair<std::string, std::string>> out;
      const auto children = syncer_->get_var(sync::LIVE_DB)->get_children(folder);
      for (const auto& res : children.value()) out.emplace(res.cl_id, res.cl_name);
      co_return out;
    });
    EXPECT_EQ(known, cloud) << folder;
  }
  EXPECT_EQ(cloud_->faults().rules().front().fired, 1);
}

// A grant revoked at the provider: the feed's calls fail with InvalidToken
// and the account asks the user, once, to sign in again.
TEST_F(GDCloudServiceTest, ARevokedGrantAsksTheUserToSignInAgain) {
  on_loop([this]() -> async::Awaitable<void> {
    service_->polling_add(root_id());
    co_return;
  });
  poll_until_watched();
  cloud_->oauth().revoke_all();
  const auto prompts = [this] {
    return on_loop([this]() -> async::Awaitable<std::size_t> {
      co_return syncer_->get_var(sync::SUPERVISOR)->get_prompts(sync::ReauthenticationPrompt).size();
    });
  };
  // The access token the service holds is refused, and so is its refresh.
  on_loop([this]() -> async::Awaitable<void> {
    service_->trigger_poll_changes();
    for (int i = 0; i < 400 && syncer_->get_var(sync::SUPERVISOR)->get_prompts(sync::ReauthenticationPrompt).empty();
         ++i) {
      auto pause = async::sleep(0.5);
      co_await std::move(pause);
    }
  });
  EXPECT_EQ(prompts(), 1u);
}

TEST_F(GDCloudServiceTest, ListingAFolderAddsUpdatesAndRemovesChildren) {
  // Only the listing may see the changes: the feed would report the
  // deletion with its own cause when it came first (a busy machine).
  on_loop([this]() -> async::Awaitable<void> {
    service_->pause_polling();
    co_return;
  });
  auto& drive = cloud_->drive();
  drive.create({{"name", "one"}, {"parents", {root_id()}}, {"mimeType", "text/plain"}}, "1");
  const auto two = drive.create({{"name", "two"}, {"parents", {root_id()}}, {"mimeType", "text/plain"}}, "2")["id"]
                       .get<std::string>();
  auto listed = list_main(true);
  EXPECT_TRUE(find(listed, UpdateKind::NodeAdd, "one"));
  EXPECT_TRUE(find(listed, UpdateKind::NodeAdd, "two"));
  drive.remove(two);
  auto again = list_main(false);
  EXPECT_TRUE(find(again, UpdateKind::NodeUpdate, "one"));
  ASSERT_TRUE(find(again, UpdateKind::NodeRemove, "two"));
  EXPECT_EQ(find(again, UpdateKind::NodeRemove, "two")->cause, sync::kCauseNotListed);
}

// Starred items: a listing gives every starred item a node (with the folders
// above it) and the starred set; the feed then follows unstarring and removal.
TEST_F(GDCloudServiceTest, StarredItemsAreListedAndFollowed) {
  auto& drive = cloud_->drive();
  auto create = [&](const std::string& name, const std::string& parent, bool folder = false) {
    nlohmann::json meta{{"name", name}, {"parents", {parent}}, {"mimeType", folder ? FOLDER_MIMETYPE : "text/plain"}};
    return drive.create(meta)["id"].get<std::string>();
  };
  const auto deep = create("deep.txt", create("Y", create("X", root_id(), true), true));
  const auto top = create("top.txt", root_id());
  create("plain.txt", root_id());
  drive.update(deep, {{"starred", true}});
  drive.update(top, {{"starred", true}});
  work::Hub::Subscription starred;
  on_loop([&, this]() -> async::Awaitable<void> {
    starred = service_->subscribe_to_starred_items_updates();
    service_->polling_add(root_id());
    co_return;
  });
  poll_until_watched();
  // Gathers starred updates until one of `kind` came.
  const auto gather = [&, this](StarredUpdateKind kind, bool poll) {
    return on_loop([&, kind, poll]() -> async::Awaitable<StarredUpdates> {
      StarredUpdates seen;
      if (poll) service_->trigger_poll_changes();
      for (int i = 0; i < 400; ++i) {
        while (auto item = starred.next_nowait()) {
          for (const auto& u : *item->as<StarredUpdates>()) seen.push_back(u);
        }
        if (std::any_of(seen.begin(), seen.end(), [&](const auto& u) { return u.kind == kind; })) break;
        auto pause = async::sleep(0.5);
        co_await std::move(pause);
      }
      co_return seen;
    });
  };
  on_loop([this]() -> async::Awaitable<void> {
    service_->refresh_starred_items();
    service_->refresh_starred_items();  // joins the running listing
    co_return;
  });
  auto listed = gather(StarredUpdateKind::StarredItemsRefresh, false);
  std::set<std::string> added;
  for (const auto& u : listed) {
    if (u.kind == StarredUpdateKind::StarredNodeAdd) added.insert(u.cl_node_choice->cl_id);
  }
  EXPECT_EQ(added, (std::set<std::string>{deep, top}));
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const auto& u) { return u.kind == StarredUpdateKind::StarredItemsRefresh; }),
            1);
  on_loop([&, this]() -> async::Awaitable<void> {
    EXPECT_EQ(db().get_cloud_path(db().get_cl_node_choices(deep).at(0).node_id), "My Drive/X/Y/deep.txt");
    EXPECT_EQ(db().get_starred_cl_node_choices().size(), 2u);
    co_return;
  });

  drive.update(top, {{"starred", false}});
  auto unstarred = gather(StarredUpdateKind::StarredNodeRemove, true);
  ASSERT_FALSE(unstarred.empty());
  EXPECT_EQ(unstarred.back().cause, kCauseUnstarred);
  drive.update(deep, {{"trashed", true}});
  auto removed = gather(StarredUpdateKind::StarredNodeRemove, true);
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(removed.back().cause, kCauseStarredRemoved);
  on_loop([&, this]() -> async::Awaitable<void> {
    EXPECT_TRUE(db().get_starred_cl_node_choices().empty());
    co_return;
  });
}

class GDFullCloudTest : public GDCloudServiceTest {
 protected:
  fakecloud::FakeCloudOptions cloud_options() const override {
    fakecloud::FakeCloudOptions o;
    o.drive.quota_limit = 1000;
    return o;
  }
};

// A full account: the upload fails with the quota error, the account asks
// once however many uploads hit it, uploads at least as large wait for the
// answer while smaller ones may still try, and "Retry" lets them all go again.
TEST_F(GDFullCloudTest, AFullCloudAsksOnceAndHoldsLargerUploadsUntilRetry) {
  const auto path = dir_ / "big.bin";
  std::ofstream(path, std::ios::binary) << std::string(2000, 'b');
  const auto info = *fs::get_file_info(path);
  EXPECT_TRUE(on_loop([&, this]() -> async::Awaitable<bool> {
    auto reader = std::make_shared<cloud::FileChunkedReader>(path.string(), info.size, info.mtime, "");
    try {
      // The service may refuse at the opening of the session already.
      auto opening = service_->create_add_upload_session(root_id(), "big.bin", info);
      auto session = co_await std::move(opening);
      auto uploading = service_->upload_reg(session, reader);
      co_await std::move(uploading);
    } catch (const cloud::StorageQuotaExceeded&) {
      co_return true;
    }
    co_return false;
  }));
  const auto prompts = [this] {
    return on_loop([this]() -> async::Awaitable<std::vector<std::shared_ptr<sync::Prompt>>> {
      co_return syncer_->get_var(sync::SUPERVISOR)->get_prompts(sync::InsufficientSpacePrompt);
    });
  };
  std::vector<async::Task<void>> uploads;
  on_loop([&, this]() -> async::Awaitable<void> {
    uploads.push_back(async::spawn(service_->handle_insufficient_space_error(2000)));
    uploads.push_back(async::spawn(service_->handle_insufficient_space_error(3000)));
    uploads.push_back(async::spawn(service_->has_sufficient_space(5000)));
    for (int i = 0; i < 400 && syncer_->get_var(sync::SUPERVISOR)->get_prompts(sync::InsufficientSpacePrompt).empty();
         ++i) {
      auto pause = async::sleep(0.5);
      co_await std::move(pause);
    }
    // A smaller file may still try.
    auto smaller = service_->has_sufficient_space(500);
    co_await std::move(smaller);
  });
  auto asked = prompts();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.front()->text("account"), "tester@example.com");
  EXPECT_TRUE(on_loop([&]() -> async::Awaitable<bool> {
    co_return std::none_of(uploads.begin(), uploads.end(), [](const auto& t) { return t.done(); });
  }));
  on_loop([&]() -> async::Awaitable<void> {
    asked.front()->choose("RETRY");
    for (auto& upload : uploads) {
      bool retried = false;
      try {
        auto waiting = upload.wait();
        co_await std::move(waiting);
      } catch (const work::Retry&) {
        retried = true;
      }
      EXPECT_TRUE(retried);
    }
  });
  EXPECT_TRUE(prompts().empty());
}

// The blob download into a temporary file against the emulator: resumed by
// range, complete leftovers cost no transfer, a service that ignores the
// range is never appended to, a shorter cloud file or wrong content deletes
// the temporary file, and a give-up after repeated mismatches keeps it.
TEST_F(GDCloudServiceTest, BlobDownloadsResumeVerifyAndNeverAppendAWholeBody) {
  const std::string content = [] {
    std::string s;
    for (int i = 0; s.size() < 3 * GDCloudService::kChunkSize + 123; ++i) s += fmt::format("line {}\n", i);
    return s;
  }();
  const auto id = cloud_->drive().create({{"name", "big.txt"}, {"parents", {root_id()}}}, content)["id"].get<std::string>();
  auto item = to_cl_file(*Resource::from_json(FileRes, cloud_->drive().get(id).dump()))._asCloudItem();
  const sync::HashAlgos algos{{"md5", sync::make_md5_hasher}};
  struct Case {
    const char* name;
    std::string leftover;  // the temporary file before ("" none)
    std::optional<fakecloud::FaultAction> fault;
    bool ignore_checksum;
    const char* outcome;       // "done", "range", "mismatch"
    std::int64_t media_bytes;  // bytes the emulator sent (-1: not checked)
  };
  const std::string wrong = std::string(1000, 'x');
  for (const auto& c : std::vector<Case>{
           {"fresh", "", std::nullopt, false, "done", static_cast<std::int64_t>(content.size())},
           {"resumed", content.substr(0, 1000), std::nullopt, false, "done",
            static_cast<std::int64_t>(content.size()) - 1000},
           {"complete leftover", content, std::nullopt, false, "done", 0},
           {"range ignored", content.substr(0, 1000), fakecloud::FaultAction::kIgnoreRange, false, "done",
            static_cast<std::int64_t>(content.size())},
           {"cloud now shorter", content + "more", std::nullopt, false, "range", -1},
           {"wrong leftover", wrong, std::nullopt, false, "mismatch", -1},
           {"wrong leftover kept", wrong, std::nullopt, true, "done", -1},
       }) {
    SCOPED_TRACE(c.name);
    const auto sub = dir_ / ".~download.ruveladl";
    std::filesystem::remove(sub);
    if (!c.leftover.empty()) std::ofstream(sub, std::ios::binary) << c.leftover;
    cloud_->faults().clear();
    if (c.fault) {
      fakecloud::FaultRule rule;
      rule.method = "GET";
      rule.path = "/drive/v3/files/" + id;
      rule.action = *c.fault;
      cloud_->faults().add(rule);
    }
    cloud_->journal().clear();
    std::int64_t counted = 0;
    const auto outcome = on_loop([&, this]() -> async::Awaitable<std::string> {
      sync::BlobDownload job;
      job.sub_path = sub.string();
      job.cl_item = item;
      job.ignore_checksum = c.ignore_checksum;
      job.on_bytes = [&](std::int64_t n) { counted += n; };
      try {
        auto downloading = sync::download_blob(*service_, job, algos);
        co_return (co_await std::move(downloading)) ? "done" : "interrupted";
      } catch (const cloud::RangeNotSatisfiable&) {
        co_return "range";
      } catch (const cloud::ChecksumMismatchError&) {
        co_return "mismatch";
      }
    });
    EXPECT_EQ(outcome, c.outcome);
    if (std::string(c.outcome) == "done") {
      std::ifstream in(sub, std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got == content, !c.ignore_checksum);
    } else {
      EXPECT_FALSE(std::filesystem::exists(sub));  // nothing half-right is kept
    }
    if (c.media_bytes >= 0) {
      int media_requests = 0;
      for (const auto& e : cloud_->journal().entries()) media_requests += e.path == "/drive/v3/files/" + id;
      // A body that ignored the range is left unread and asked for again.
      EXPECT_EQ(media_requests, c.media_bytes > 0 ? (c.fault ? 2 : 1) : 0);
      EXPECT_EQ(counted, static_cast<std::int64_t>(content.size()) + (c.fault ? 1000 : 0));
    }
  }
}

// Uploads through remembered sessions: a final reply lost after the service
// applied the upload is settled by resuming the remembered session (its
// status), never by a second file; a session the service forgot is dropped
// and the next try opens a new one; a changed file never resumes an old one.
TEST_F(GDCloudServiceTest, UploadsThroughRememberedSessionsAreNeverDuplicated) {
  const auto path = dir_ / "up.bin";
  std::ofstream(path, std::ios::binary) << std::string(300000, 'u');
  auto info = *fs::get_file_info(path);
  const auto slot = sync::SessionSlot::for_add(root_id(), "up.bin");
  const auto upload = [&, this]() {
    return on_loop([&, this]() -> async::Awaitable<std::string> {
      auto reader = std::make_shared<cloud::FileChunkedReader>(path.string(), info.size, info.mtime, "");
      try {
        auto uploading = sync::upload_through_session(
            *service_, slot, reader, info.size, info.mtime,
            [&, this]() -> async::Awaitable<std::optional<sync::UploadSession>> {
              auto opening = service_->create_add_upload_session(root_id(), "up.bin", info);
              co_return co_await std::move(opening);
            });
        auto res = co_await std::move(uploading);
        co_return res ? res->cl_id : "none";
      } catch (const cloud::UploadSessionExpired&) {
        co_return "expired";
      } catch (const std::exception& e) {
        co_return std::string("failed: ") + e.what();
      }
    });
  };
  const auto remembered = [&, this] {
    return on_loop([&, this]() -> async::Awaitable<bool> {
      co_return syncer_->get_var(sync::LIVE_DB)->get_cl_extras(slot.cl_id, slot.key).has_value();
    });
  };
  const auto files_named = [this](const std::string& name) {
    return cloud_->drive().list(fmt::format("name = '{}' and trashed = false", name), 100, "").files.size();
  };
  fakecloud::FaultRule lost;
  lost.method = "PUT";
  lost.path = "/upload/drive/v3/files";
  lost.trigger = fakecloud::FaultTrigger::kEvery;
  lost.action = fakecloud::FaultAction::kApplyThenDrop;
  cloud_->faults().add(lost);
  const auto first = upload();
  EXPECT_GE(cloud_->faults().rules().front().fired, 1);
  cloud_->faults().clear();
  if (first.starts_with("failed")) {
    EXPECT_TRUE(remembered());  // kept for the next try
    const auto second = upload();
    EXPECT_FALSE(second.starts_with("failed")) << second;
  }
  EXPECT_EQ(files_named("up.bin"), 1u);
  EXPECT_FALSE(remembered());

  // A session the service no longer knows.
  std::ofstream(path, std::ios::binary) << std::string(300001, 'v');
  info = *fs::get_file_info(path);
  fakecloud::FaultRule forget;
  forget.method = "PUT";
  forget.path = "/upload/drive/v3/files";
  forget.action = fakecloud::FaultAction::kForgetUpload;
  cloud_->faults().add(forget);
  EXPECT_EQ(upload(), "expired");
  EXPECT_EQ(cloud_->faults().rules().front().fired, 1);
  EXPECT_FALSE(remembered());
  EXPECT_NE(upload().substr(0, 6), "failed");
  EXPECT_EQ(files_named("up.bin"), 2u);  // a second new file was asked for, and made once
}

// A shared drive has its own feed: once its root is listed under "Shared
// drives" and followed (as the syncer's boot does), files made in it
// elsewhere become nodes under that root.
TEST_F(GDCloudServiceTest, ASharedDriveFeedIsFollowedOnItsOwn) {
  auto& drive = cloud_->drive();
  const auto team = drive.create_drive({{"name", "Team One"}})["id"].get<std::string>();
  on_loop([this]() -> async::Awaitable<void> {
    service_->refresh_children(SpecialNodeID::TEAM, true);
    co_return;
  });
  auto listed = poll_until([](const Updates& u) { return find(u, UpdateKind::NodeAdd, "Team One"); });
  ASSERT_TRUE(find(listed, UpdateKind::NodeAdd, "Team One"));
  const auto root_node = find(listed, UpdateKind::NodeAdd, "Team One")->cl_node_choice->node_id;
  on_loop([this, team]() -> async::Awaitable<void> {
    service_->polling_add(team);
    co_return;
  });
  poll_until([this, team](const Updates&) {
    return syncer_->get_var(sync::LIVE_DB)->get_change_token(team).has_value();
  });
  drive.create({{"name", "plan.txt"}, {"parents", {team}}, {"mimeType", "text/plain"}}, "p");
  auto added = poll_until([](const Updates& u) { return find(u, UpdateKind::NodeAdd, "plan.txt"); });
  const auto* plan = find(added, UpdateKind::NodeAdd, "plan.txt");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->cl_node_choice->parent_id, root_node);
}

// Names from the cloud that no disk entry can have become usable ones before
// any path is made of them.
TEST_F(GDCloudServiceTest, CloudNamesBecomeUsableLocalNames) {
  struct Case {
    std::string name;
    sync::CloudType type;
    std::string local;
  };
  const std::string long_name(300, 'n');
  // The export option lives in the sync database: read on the loop.
  const auto local_name = [this](const sync::CloudItem& item) {
    return on_loop([this, item]() -> async::Awaitable<std::string> { co_return service_->get_local_name(item); });
  };
  on_loop([this]() -> async::Awaitable<void> {
    db().set_export_option(sync::ExportOption::OPEN_DOCUMENT);
    co_return;
  });
  for (const auto& c : std::vector<Case>{
           {"", sync::CloudType::BLOB, "_"},
           {".", sync::CloudType::FOLDER, "_"},
           {"..", sync::CloudType::FOLDER, "__"},
           {"a/b", sync::CloudType::BLOB, "a_b"},
           {std::string("x\0y", 3), sync::CloudType::BLOB, "x_y"},
           {"../../etc/passwd", sync::CloudType::GOOGLE, ".._.._etc_passwd.odt"},
       }) {
    sync::CloudItem item;
    item.cl_name = c.name;
    item.cl_type = c.type;
    if (c.type == sync::CloudType::GOOGLE) item.cl_mime_type = "application/vnd.google-apps.document";
    EXPECT_EQ(local_name(item), c.local) << c.name;
  }
  sync::CloudItem item;
  item.cl_name = long_name + ".txt";
  item.cl_type = sync::CloudType::BLOB;
  const auto local = local_name(item);
  EXPECT_LE(local.size(), fs::kMaxNameBytes);
  EXPECT_TRUE(local.ends_with(".txt"));
}

// Drive ids of a synced tree "Sync" with folders A and B.
struct SyncedTree {
  std::string top, a, b;
  std::filesystem::path local;
};

class GDCloudIntakeTest : public GDCloudServiceTest {
 protected:
  const work::TemplateMap* templates() const override { return &gated_gd_templates(); }
  void SetUp() override {
    gate_ = std::make_unique<sync::testing::Gate>();
    sync::testing::gate = gate_.get();
    GDCloudServiceTest::SetUp();
  }
  void TearDown() override {
    on_loop([]() -> async::Awaitable<void> {
      sync::testing::gate->open.set();
      co_return;
    });
    GDCloudServiceTest::TearDown();
    sync::testing::gate = nullptr;
  }
  std::vector<std::string> runs() {
    return on_loop([]() -> async::Awaitable<std::vector<std::string>> { co_return sync::testing::gate->runs; });
  }

  // Makes the tree in the cloud and on disk, with `files` (name → content) in
  // A, records it as a finished sync left it (synced both ways) and starts
  // following the feed. Answers the Drive ids of the files by name.
  std::map<std::string, std::string> make_tree(SyncedTree& tree, const std::map<std::string, std::string>& files) {
    auto& drive = cloud_->drive();
    auto folder = [&](const std::string& name, const std::string& parent) {
      return drive.create({{"name", name}, {"parents", {parent}}, {"mimeType", FOLDER_MIMETYPE}})["id"]
          .get<std::string>();
    };
    tree.top = folder("Sync", root_id());
    tree.a = folder("A", tree.top);
    tree.b = folder("B", tree.top);
    tree.local = dir_ / "Sync";
    std::filesystem::create_directories(tree.local / "A");
    std::filesystem::create_directories(tree.local / "B");
    std::map<std::string, std::string> ids;
    for (const auto& [name, content] : files) {
      ids[name] = drive.create({{"name", name}, {"parents", {tree.a}}, {"mimeType", "text/plain"}}, content)["id"];
      std::ofstream(tree.local / "A" / name) << content;
    }
    on_loop([&, this]() -> async::Awaitable<void> {
      auto& db = this->db();
      auto info = [](const std::filesystem::path& p) { return *fs::get_file_info(p); };
      auto item = [&](const std::string& id) {
        return to_cl_file(*Resource::from_json(FileRes, drive.get(id).dump()))._asCloudItem();
      };
      const auto top_node = db.add_synced_item(SpecialNodeID::MAIN, sync::FSItem::build(tree.local.string(), info(tree.local)),
                                               item(tree.top), std::nullopt, {.fs_flags = sync::FSFlag::TOP});
      const auto a_node =
          db.add_synced_item(top_node.node_id, sync::FSItem::build("A", info(tree.local / "A")), item(tree.a));
      db.add_synced_item(top_node.node_id, sync::FSItem::build("B", info(tree.local / "B")), item(tree.b));
      for (const auto& [name, id] : ids) {
        db.add_synced_item(a_node.node_id, sync::FSItem::build(name, info(tree.local / "A" / name)), item(id));
      }
      syncer_->get_var(sync::SUPERVISOR)->watch(tree.local.string());
      service_->polling_add(root_id());
      co_return;
    });
    poll_until_watched();
    return ids;
  }

  std::unique_ptr<sync::testing::Gate> gate_;
};


TEST_F(GDCloudIntakeTest, EditsMadeElsewhereBecomeTheRightLocalWorks) {
  SyncedTree tree;
  const auto ids = make_tree(tree, {{"moved.txt", "m"}, {"renamed.txt", "r"}, {"edited.txt", "e"},
                                     {"trashed.txt", "t"}, {"deleted.txt", "d"}, {"kept.txt", "k"}});
  auto& drive = cloud_->drive();
  drive.update(ids.at("moved.txt"), nlohmann::json::object(), {tree.b}, {tree.a});
  drive.update(ids.at("renamed.txt"), {{"name", "renamed2.txt"}});
  drive.update(ids.at("edited.txt"), nlohmann::json::object(), {}, {}, std::string("new content"));
  drive.update(ids.at("trashed.txt"), {{"trashed", true}});
  drive.remove(ids.at("deleted.txt"));
  drive.create({{"name", "new.txt"}, {"parents", {tree.a}}, {"mimeType", "text/plain"}}, "n");
  // The works asked for, by the name of the file they are about.
  const auto asked = [this] {
    return on_loop([this]() -> async::Awaitable<std::multimap<std::string, std::string>> {
      std::multimap<std::string, std::string> out;
      for (const auto& run : sync::testing::gate->runs) {
        const auto kind = run.substr(0, run.find(':'));
        const auto digits = run.substr(run.find('=') + 1);
        const NodeID node = std::stoll(digits.substr(0, digits.find_first_not_of("0123456789")));
        auto cl = db().get_cl_node(node);
        out.emplace(cl ? cl->cl_name : "?", kind);
      }
      co_return out;
    });
  };
  poll_until([](const Updates&) { return sync::testing::gate->runs.size() >= 6; });
  const std::multimap<std::string, std::string> expected{
      {"moved.txt", "MoveLocalItem"},     {"renamed.txt", "RenameLocalItem"}, {"edited.txt", "ModifyLocalReg"},
      {"trashed.txt", "RemoveLocalItem"}, {"deleted.txt", "RemoveLocalItem"}, {"new.txt", "AddLocalItem"}};
  EXPECT_EQ(asked(), expected);
}

TEST(GDCloudNames, GoogleDocumentsTakeTheExtensionOfTheirExportForm) {
  register_gd_media_types();
  using sync::ExportOption;
  struct Case {
    const char* type;
    ExportOption option;
    const char* type_out;
  };
  for (const auto& c : std::vector<Case>{
           {"application/vnd.google-apps.spreadsheet", ExportOption::OPEN_DOCUMENT,
            "application/x-vnd.oasis.opendocument.spreadsheet"},
           {"application/vnd.google-apps.spreadsheet", ExportOption::MS_OFFICE,
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
           {"application/vnd.google-apps.spreadsheet", ExportOption::LINK, "application/vnd.ruvela.link.drive.sheet"},
           {"application/vnd.google-apps.form", ExportOption::MS_OFFICE, "application/vnd.ruvela.link.drive.form"},
           {"application/vnd.google-apps.shortcut", ExportOption::OPEN_DOCUMENT, "application/vnd.ruvela.link.drive.link"},
       }) {
    EXPECT_EQ(export_mime_type(c.type, c.option), c.type_out);
  }
  EXPECT_EQ(utils::extensions_for("application/x-vnd.oasis.opendocument.spreadsheet").front(), "ods");
  EXPECT_EQ(utils::extensions_for("application/vnd.ruvela.link.drive.form").front(), "gdform");

  // Parents: a shared item without a visible parent stands under "Shared with me".
  auto shared = Resource::from_json(FileRes, R"({"id": "s", "name": "s", "mimeType": "text/plain", "shared": true,
      "ownedByMe": false})");
  EXPECT_EQ(to_cl_file(*shared).cl_parent_ids, std::vector<std::string>{"SHARED"});
  auto drive_root = Resource::from_json(FileRes, R"({"id": "d1", "name": "x", "mimeType": "application/vnd.google-apps.folder", "driveId": "d1"})");
  EXPECT_EQ(to_cl_file(*drive_root).cl_parent_ids, std::vector<std::string>{"TEAM"});
  auto doc = Resource::from_json(FileRes, R"({"id": "g", "name": "Plan", "mimeType": "application/vnd.google-apps.shortcut", "parents": ["p", "q"]})");
  const auto item = to_cl_file(*doc);
  EXPECT_EQ(item.cl_type, sync::CloudType::GOOGLE);
  EXPECT_EQ(item.cl_parent_ids.size(), 2u);
  EXPECT_FALSE(item.cl_size);
  EXPECT_TRUE(is_link_name("Plan.gdlink"));
  EXPECT_FALSE(is_link_name("Plan.gdx"));
  EXPECT_FALSE(read_link(R"({"file_id": "../about", "url": "u"})"));
  EXPECT_EQ(read_link(link_content({"abc_1", "u", "e"}))->file_id, "abc_1");
}

}  // namespace
}  // namespace ruvela::gd
