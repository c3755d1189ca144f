// The syncer system and the syncer's state machine, file works' error
// recovery, prompts on node works and the notice feed. A provider kind "tt"
// that exists only here drives them.

#include <gtest/gtest.h>

#include "async/loop_fixture.h"
#include "cloud/errors.h"
#include "core/settings.h"
#include "fs/blocking.h"
#include "support/temp_dir.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
#include "sync/cloud_hooks.h"
#include "sync/lifecycle.h"
#include "sync/sync_main.h"
#include "sync/node_work.h"
#include "sync/notice_feed.h"
#include "sync/sync_preferences.h"
#include "sync/syncer_system.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/log_context.h"

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <set>

namespace ruvela::sync {
namespace {

using ruvela::testing::TempDir;

// ASSERT_EQ for coroutine bodies.
#define CO_ASSERT_EQ(a, b) \
  do {                     \
    EXPECT_EQ(a, b);       \
    if (!((a) == (b))) co_return; \
  } while (0)

// ---- the test provider ----

async::Event* boot_gate = nullptr;  // when set, Boot waits for it

class GatedBoot : public Boot {
 public:
  using Boot::Boot;

 protected:
  async::Awaitable<void> _do() override {
    if (boot_gate) co_await boot_gate->wait();
  }
};

class FailingLoad : public Load {
 public:
  using Load::Load;

 protected:
  async::Awaitable<void> _do() override {
    throw std::runtime_error("cannot open the account's files");
    co_return;
  }
};

const work::TemplateMap& plain_templates() {
  static work::TemplateMap map = [] {
    work::TemplateMap m;
    m.concrete_class<Boot, GatedBoot>();
    return m;
  }();
  return map;
}

const work::TemplateMap& failing_templates() {
  static work::TemplateMap map = [] {
    work::TemplateMap m(&plain_templates());
    m.concrete_class<Load, FailingLoad>();
    return m;
  }();
  return map;
}

class TestSyncer : public Syncer {
 public:
  using Syncer::Syncer;
  std::string_view kind_name() const override { return "TTSyncer"; }
};

Account account(const std::string& id, const std::string& cloud = "tt") {
  Account a;
  a.cloud = cloud;
  a.id = id;
  a.email = id + "@example.com";
  a.name = id;
  a.added_at = 1700000000;
  return a;
}

// ---- a flaky file work ----

struct FlakyParams {
  work::Param<int> failures;
  work::Param<std::string> error;  // "plain", "server", "timeout", "rate"
};
BOOST_DESCRIBE_STRUCT(FlakyParams, (), (failures, error))

int flaky_runs = 0;

class FlakyWork : public FileWorkOf<FlakyWork, FlakyParams> {
 public:
  static constexpr std::string_view kName = "FlakyWork";
  using FileWorkOf::FileWorkOf;

 protected:
  async::Awaitable<void> _do() override {
    ++flaky_runs;
    if (flaky_runs > *params_.failures) co_return;
    const std::string& kind = *params_.error;
    if (kind == "server") throw cloud::InternalServerError("500: backend error", 500);
    if (kind == "timeout") throw utils::NetworkTimeoutError("stalled for 60 s");
    if (kind == "rate") throw cloud::RateLimitExceeded("429: slow down", 429);
    if (kind == "expired") throw cloud::InvalidToken("401: token expired", 401);
    throw std::runtime_error("boom");
  }
};

class SyncerTest : public async::testing::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    flaky_runs = 0;
    boot_gate = nullptr;
    settings_ = std::make_shared<core::Settings>(dir_ / "settings.db");
    on_loop([this]() -> async::Awaitable<void> {
      SyncerSystemConfig config;
      config.app_data_path = dir_.path().string();
      config.settings = settings_;
      system_ = std::make_unique<CoreSyncerSystem>(config);
      system_->register_provider("tt", [](SyncerSystem& system, const Account& a) -> std::shared_ptr<Syncer> {
        const auto* templates = a.id.starts_with("broken") ? &failing_templates() : &plain_templates();
        return std::make_shared<TestSyncer>(system, a, templates);
      });
      system_->start();
      co_return;
    });
  }
  void TearDown() override {
    on_loop([this]() -> async::Awaitable<void> {
      co_await system_->halt();
      system_.reset();
    });
    LoopTest::TearDown();
  }

  // The account's main cloud folder synced at `path` as a base folder.
  static NodeID add_base_folder(Syncer& s, const std::string& path) {
    auto& db = *s.get_var(SYNC_DB);
    if (!db.get_cl_node(SpecialNodeID::MAIN)) {
      db.add_cl_node({"root", "My Drive", CloudType::FOLDER, 0, std::nullopt, std::nullopt, std::nullopt}, std::nullopt,
                     SpecialNodeID::MAIN);
    }
    return db.add_synced_item(SpecialNodeID::MAIN, {path, fs::FileType::DIR, 0, 0, "1/1"},
                              {"d" + path, "Docs", CloudType::FOLDER, 0, {}, {}, {}}, std::nullopt,
                              {.fs_flags = FSFlag::TOP})
        .node_id;
  }

  std::vector<SyncerState> states_of(work::Hub::Subscription& sub) {
    std::vector<SyncerState> out;
    while (auto item = sub.next_nowait()) out.push_back(item->as<SyncerStateChanged>()->new_state);
    return out;
  }

  TempDir dir_;
  std::shared_ptr<core::Settings> settings_;
  std::unique_ptr<SyncerSystem> system_;
};

TEST_F(SyncerTest, BootPauseResumeHaltAndWrongStates) {
  on_loop([this]() -> async::Awaitable<void> {
    EXPECT_EQ(system_->build_syncer(account("a", "zz")), nullptr);  // no provider for "zz"
    auto s = system_->build_syncer(account("a"));
    auto changes = s->hub().subscribe<SyncerStateChanged>();
    co_await s->boot();
    EXPECT_EQ(s->state(), SyncerState::SYNCING);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "data/tt-a.db"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "live/live-tt-a.db"));
    co_await s->pause();
    co_await s->pause();
    EXPECT_TRUE(s->is_paused());
    co_await s->resume();
    co_await s->resume();
    co_await s->halt();
    co_await s->halt();
    EXPECT_EQ(states_of(changes), (std::vector<SyncerState>{SyncerState::BOOTING, SyncerState::SYNCING,
                                                            SyncerState::PAUSED, SyncerState::RESUMING,
                                                            SyncerState::SYNCING, SyncerState::HALTING,
                                                            SyncerState::HALTED}));
    try {
      co_await s->boot();
      ADD_FAILURE() << "boot of a halted syncer";
    } catch (const SyncerStateError& e) {
      EXPECT_STREQ(e.what(), "Invalid syncer state: SyncerState.HALTED");
    }
    EXPECT_EQ(s->repr(), "TTSyncer(email=a@example.com)");
  });
}

TEST_F(SyncerTest, PauseDuringBootLeavesTheSyncerPaused) {
  on_loop([this]() -> async::Awaitable<void> {
    async::Event gate;
    boot_gate = &gate;
    auto s = system_->build_syncer(account("a"));
    auto changes = s->hub().subscribe<SyncerStateChanged>();
    auto booting = async::spawn(s->boot());
    while (s->state() != SyncerState::BOOTING) co_await changes.next();
    co_await s->pause();
    gate.set();
    co_await booting.wait();
    EXPECT_EQ(s->state(), SyncerState::PAUSED);
    boot_gate = nullptr;
  });
}

TEST_F(SyncerTest, HaltDuringSetupAbortsItAndForgetsTheAccount) {
  on_loop([this]() -> async::Awaitable<void> {
    settings_->add_account(account("new"));
    auto s = system_->build_syncer(account("new"));
    const auto disk_calls = fs::blocking_calls_on_loop();
    co_await s->setup();  // purges what an earlier setup left, on a worker
    EXPECT_EQ(fs::blocking_calls_on_loop(), disk_calls);
    EXPECT_EQ(s->state(), SyncerState::SETUP_STARTED);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "data/tt-new.db"));
    co_await s->halt();
    EXPECT_EQ(s->state(), SyncerState::HALTED);
    EXPECT_EQ(system_->get_syncer("new"), nullptr);
    EXPECT_FALSE(settings_->get_account("new"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data/tt-new.db"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data/tt-new.db-wal"));
  });
}

TEST_F(SyncerTest, CompletedSetupStoresTheAccountAndFollowsThePausedFlag) {
  on_loop([this]() -> async::Awaitable<void> {
    co_await system_->set_paused(true);
    auto s = system_->build_syncer(account("new"));
    co_await s->setup();
    co_await s->complete_setup();
    EXPECT_EQ(s->state(), SyncerState::PAUSED);
    EXPECT_TRUE(settings_->get_account("new"));
  });
}

TEST_F(SyncerTest, AFailedLoadIsKeptAsLoadFailedWhileTheOthersSync) {
  on_loop([this]() -> async::Awaitable<void> {
    auto broken = system_->build_syncer(account("broken"));
    auto good = system_->build_syncer(account("good"));
    co_await broken->boot();
    co_await good->boot();
    EXPECT_EQ(broken->state(), SyncerState::LOAD_FAILED);
    EXPECT_EQ(good->state(), SyncerState::SYNCING);
    EXPECT_EQ(system_->syncers().size(), 2u);

    auto updates = system_->hub().subscribe<PausedUpdate>();
    co_await system_->set_paused(true);
    co_await system_->set_paused(true);
    EXPECT_EQ(broken->state(), SyncerState::LOAD_FAILED);
    EXPECT_EQ(good->state(), SyncerState::PAUSED);
    EXPECT_TRUE(settings_->get_paused());
    EXPECT_TRUE(updates.next_nowait());
    EXPECT_FALSE(updates.next_nowait());  // the second call changed nothing

    // An unknown account is an error and changes nothing.
    settings_->add_account(account("good"));
    try {
      co_await system_->remove_syncer("nobody");
      ADD_FAILURE() << "removed an unknown account";
    } catch (const UnknownAccountError& e) {
      EXPECT_STREQ(e.what(), "No account with ID nobody is being synced.");
    }
    EXPECT_EQ(system_->syncers().size(), 2u);
    co_await system_->remove_syncer("good");
    EXPECT_EQ(good->state(), SyncerState::HALTED);
    EXPECT_FALSE(settings_->get_account("good"));
  });
}

// What the process logger received, with the context each record carried.
struct Captured {
  std::string message;
  std::optional<std::string> account_id;
  std::optional<std::string> email;
  std::optional<std::string> exc_text;
};
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Captured> records;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Captured c{std::string(msg.payload.data(), msg.payload.size()), {}, {}, {}};
    if (const auto* ctx = log::ScopedLogContext::current()) {
      c.account_id = ctx->account_id;
      c.email = ctx->email;
      c.exc_text = ctx->exc_text;
    }
    records.push_back(std::move(c));
  }
  void flush_() override {}
};

// With several accounts, every record of a syncer and its works names the
// account, and an error's text goes to the record's traceback, not its message.
TEST_F(SyncerTest, RecordsOfASyncerCarryItsAccountAndErrorsTheirTraceback) {
  auto sink = std::make_shared<CaptureSink>();
  const auto old_sinks = log::logger().sinks();
  const auto old_level = log::logger().level();
  log::set_sinks({sink});
  log::logger().set_level(spdlog::level::debug);
  on_loop([this]() -> async::Awaitable<void> {
    auto broken = system_->build_syncer(account("broken"));
    auto good = system_->build_syncer(account("good"));
    co_await broken->boot();
    co_await good->boot();
    co_await good->halt();
  });
  log::set_sinks(old_sinks);
  log::logger().set_level(old_level);

  std::set<std::string> good_messages;
  bool broken_error = false;
  for (const auto& r : sink->records) {
    if (r.message.find("email=good@") != std::string::npos || r.message.find("(email=broken@") != std::string::npos) {
      // A syncer's own records: its state changes and its lifecycle works.
      const bool is_good = r.message.find("good@") != std::string::npos;
      EXPECT_EQ(r.account_id, is_good ? "good" : "broken") << r.message;
      EXPECT_EQ(r.email, is_good ? "good@example.com" : "broken@example.com") << r.message;
    }
    if (r.account_id == "good") good_messages.insert(r.message.substr(0, r.message.find(' ')));
    if (r.account_id == "broken" && r.message.rfind("While running Load", 0) == 0) {
      broken_error = true;
      EXPECT_EQ(r.message.find("cannot open"), std::string::npos) << r.message;
      ASSERT_TRUE(r.exc_text);
      EXPECT_NE(r.exc_text->find("std::runtime_error: cannot open the account's files"), std::string::npos);
    }
    // Nothing of one account is written under another's.
    if (r.account_id == "good") {
      EXPECT_EQ(r.message.find("broken"), std::string::npos) << r.message;
    }
  }
  EXPECT_TRUE(broken_error);
  for (const char* expected : {"INIT", "RUN", "COMPLETE", "BOOTING", "SYNCING"}) {
    EXPECT_TRUE(good_messages.count(expected)) << expected;
  }
}

struct Recovery {
  const char* error;
  int failures;
  int prompts;  // error prompts shown before it succeeds
};

class FileWorkRecovery : public SyncerTest, public ::testing::WithParamInterface<Recovery> {};

TEST_P(FileWorkRecovery, TransientErrorsRetryForeverOthersPromptAfterFourFailures) {
  const auto c = GetParam();
  on_loop([this, c]() -> async::Awaitable<void> {
    auto s = system_->build_syncer(account("a"));
    co_await s->boot();
    auto prompts = s->hub().subscribe<PromptAdded>();
    auto feed = system_->notice_feed();
    const auto& supervisor = s->get_var(SUPERVISOR);
    auto w = supervisor->new_sub_work<FlakyWork>("x.txt", {.failures = c.failures, .error = std::string(c.error)});
    auto task = w->task();
    int shown = 0;
    for (;;) {
      if (!prompts.next_nowait()) {
        if (task.done()) break;
        co_await async::sleep(0.5);
        continue;
      }
      ++shown;
      co_await async::sleep(0.01);  // the feed follows the hub
      auto notices = feed->get_notices({NoticeType::ERROR});
      EXPECT_EQ(notices.size(), 1u);
      if (!notices.empty()) {
        EXPECT_EQ(notices[0].account_id, "a");
        EXPECT_EQ(notices[0].message,
                  std::string("An unexpected error occurred doing FlakyWork.\n The error message reads: ") +
                      (std::string(c.error) == "server" ? "500: backend error" : "boom"));
        EXPECT_TRUE(notices[0].is_retriable);
      }
      EXPECT_EQ(flaky_runs, 4 * shown);
      feed->retry_all();
    }
    EXPECT_TRUE(co_await task.wait());
    EXPECT_EQ(shown, c.prompts);
    EXPECT_EQ(flaky_runs, c.failures + 1);
    EXPECT_TRUE(feed->get_notices({NoticeType::ERROR}).empty());
  });
}

INSTANTIATE_TEST_SUITE_P(Errors, FileWorkRecovery,
                         ::testing::Values(Recovery{"plain", 3, 0}, Recovery{"plain", 4, 1},
                                           Recovery{"server", 8, 2}, Recovery{"timeout", 12, 0},
                                           Recovery{"rate", 12, 0}));

// A path under two nested base folders of two accounts belongs to the inner one.
TEST_F(SyncerTest, FindSyncerTakesTheInnermostBaseFolder) {
  on_loop([this]() -> async::Awaitable<void> {
    auto outer = system_->build_syncer(account("outer"));
    auto inner = system_->build_syncer(account("inner"));
    co_await outer->boot();
    co_await inner->boot();
    add_base_folder(*outer, "/data/Docs");
    add_base_folder(*inner, "/data/Docs/Inner");
    EXPECT_EQ(system_->get_base_paths().size(), 2u);
    EXPECT_EQ(system_->find_syncer("/data/Docs/Inner/a.txt"), inner);
    EXPECT_EQ(system_->find_syncer("/data/Docs/Inner"), inner);
    EXPECT_EQ(system_->find_syncer("/data/Docs/InnerX/a.txt"), outer);  // a name that only begins alike
    EXPECT_EQ(system_->find_syncer("/data/Docs"), outer);
    EXPECT_EQ(system_->find_syncer("/data/Other"), nullptr);
  });
}

// The account's cloud service as file works see it: what they asked.
class RecordingCloud : public CloudHooks {
 public:
  async::Awaitable<void> prompt_reauthenticate(std::string reason) override {
    reauthentications.push_back(reason);
    co_return;
  }
  async::Awaitable<void> handle_insufficient_space_error(std::int64_t size) override {
    full_at.push_back(size);
    throw work::Retry("Upstream syncing failed due to insufficient space in the cloud. Work has been retried by the user.");
    co_return;
  }
  async::Awaitable<void> delete_upload_session(std::string upload_uri) override {
    ended_sessions.push_back(upload_uri);
    co_return;
  }
  std::vector<std::string> reauthentications;
  std::vector<std::int64_t> full_at;
  std::vector<std::string> ended_sessions;
};

// An expired token asks the account's cloud service to sign in again, and the
// work runs again as soon as that is done, without backing off.
TEST_F(SyncerTest, AnExpiredTokenAsksTheCloudServiceToSignInAgain) {
  on_loop([this]() -> async::Awaitable<void> {
    auto s = system_->build_syncer(account("a"));
    co_await s->boot();
    auto cloud = std::make_shared<RecordingCloud>();
    s->set_var(CLOUD, std::shared_ptr<CloudHooks>(cloud));
    const auto start = async::now();
    auto w = s->get_var(SUPERVISOR)->new_sub_work<FlakyWork>("x.txt", {.failures = 2, .error = std::string("expired")});
    auto task = w->task();
    EXPECT_TRUE(co_await task.wait());
    EXPECT_EQ(cloud->reauthentications, (std::vector<std::string>{"has expired", "has expired"}));
    EXPECT_LT(async::to_seconds(async::now() - start), 1.0);
  });
}

// ---- the prompt routines of file works ----

struct RoutineParams {
  work::Param<std::string> routine;
  work::Param<NodeID> node;
};
BOOST_DESCRIBE_STRUCT(RoutineParams, (), (routine, node))

int routine_runs = 0;
std::optional<ConflictOutcome> conflict_outcome;

// Calls one routine on its first run and completes on the next.
class RoutineWork : public FileWorkOf<RoutineWork, RoutineParams> {
 public:
  static constexpr std::string_view kName = "RoutineWork";
  using FileWorkOf::FileWorkOf;
  std::optional<NodeID> _get_node_id() const override { return *params_.node; }

 protected:
  async::Awaitable<void> _do() override {
    if (routine_runs++ > 0) co_return;
    const std::string& r = *params_.routine;
    const NodeID node = *params_.node;
    if (r == "invalid_name") {
      auto asking = handle_download_invalid_filename(node, "bad_name");
      co_await std::move(asking);
    } else if (r == "cannot_download") {
      handle_cannot_download(node, "big.iso", std::string("too large"));
    } else if (r == "interrupted") {
      handle_download_interrupted(node);
    } else if (r == "full") {
      auto handling = handle_insufficient_space("F1", std::string("upload_session"), 4096, std::string("https://up/1"));
      co_await std::move(handling);
    } else if (r == "conflict") {
      auto item = group().get_var(SYNC_DB)->get_synced_item(node);
      auto resolving = resolve_conflict(ConflictCase::LOCAL_EDIT_CLOUD_DELETE, *item);
      conflict_outcome = co_await std::move(resolving);
    }
  }
};

TEST_F(SyncerTest, PromptRoutinesOfFileWorks) {
  on_loop([this]() -> async::Awaitable<void> {
    auto s = system_->build_syncer(account("a"));
    co_await s->boot();
    auto cloud = std::make_shared<RecordingCloud>();
    s->set_var(CLOUD, std::shared_ptr<CloudHooks>(cloud));
    auto& db = *s->get_var(SYNC_DB);
    auto& live = *s->get_var(LIVE_DB);
    const auto& supervisor = s->get_var(SUPERVISOR);
    db.add_cl_node({"root", "My Drive", CloudType::FOLDER, 0, std::nullopt, std::nullopt, std::nullopt}, std::nullopt,
                   SpecialNodeID::MAIN);
    const NodeID file = db.add_cl_node({"F1", "bad:name", CloudType::BLOB, 1.0, 3, std::nullopt, "c"},
                                       SpecialNodeID::MAIN)
                            .node_id;
    db.commit_choice(file, SyncFlag::DOWNLOAD);
    const auto run = [&](std::string routine, NodeID node) {
      routine_runs = 0;
      return supervisor->new_sub_work<RoutineWork>("x", {.routine = std::move(routine), .node = node})->task();
    };

    // A name the disk refuses: unsynced while the question waits; Retry syncs
    // it again with its former flags, Unsync drops the work.
    auto task = run("invalid_name", file);
    co_await async::sleep(0.05);
    EXPECT_EQ(db.get_cl_node(file)->sync_flags, SyncFlag::UNSYNCED);
    auto asked = supervisor->get_prompts(DownloadInvalidFilenamePrompt);
    CO_ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]->attr("name"), "bad_name");
    asked[0]->choose("RETRY");
    EXPECT_TRUE(co_await task.wait());
    EXPECT_EQ(routine_runs, 2);
    EXPECT_EQ(db.get_cl_node(file)->sync_flags, SyncFlag::DOWNLOAD);
    task = run("invalid_name", file);
    co_await async::sleep(0.05);
    supervisor->get_prompts(DownloadInvalidFilenamePrompt).at(0)->choose("UNSYNC");
    EXPECT_FALSE(co_await task.wait());
    EXPECT_EQ(db.get_cl_node(file)->sync_flags, SyncFlag::UNSYNCED);

    // Cannot download: a notice, and the work drops at once.
    task = run("cannot_download", SpecialNodeID::MAIN);
    EXPECT_FALSE(co_await task.wait());
    auto notices = supervisor->get_prompts(CannotDownloadInfoPrompt);
    CO_ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]->attr("reason"), "too large");

    // An interrupted download retries, unless the syncer paused.
    task = run("interrupted", SpecialNodeID::MAIN);
    EXPECT_TRUE(co_await task.wait());
    EXPECT_EQ(routine_runs, 2);

    // A full cloud: the session ends at the provider and is forgotten, then
    // the account's handler takes over (and here asks for a retry).
    FullCloudResource resource;
    resource.cl_id = "F1";
    resource.cl_name = "bad:name";
    resource.cl_type = CloudType::BLOB;
    resource.cl_parent_ids = {"root"};
    live.save_resource(resource);
    live.set_cl_extras("F1", "upload_session", "https://up/1");
    task = run("full", file);
    EXPECT_TRUE(co_await task.wait());
    EXPECT_EQ(cloud->ended_sessions, std::vector<std::string>{"https://up/1"});
    EXPECT_EQ(cloud->full_at, std::vector<std::int64_t>{4096});
    EXPECT_FALSE(live.get_cl_extras("F1", "upload_session"));
  });
}

// One conflict routine for every work: the stored resolution settles it at
// once, otherwise the case's prompt asks; both publish the record.
TEST_F(SyncerTest, TheConflictRoutineAsksOrFollowsThePreference) {
  on_loop([this]() -> async::Awaitable<void> {
    auto s = system_->build_syncer(account("a"));
    co_await s->boot();
    auto& db = *s->get_var(SYNC_DB);
    const auto& supervisor = s->get_var(SUPERVISOR);
    const NodeID top = add_base_folder(*s, "/data/Docs");
    const NodeID file = db.add_synced_item(top, {"edited.txt", fs::FileType::REG, 5.0, 5, "1/2"},
                                           {"e", "edited.txt", CloudType::BLOB, 5.0, 5, {}, "c"})
                            .node_id;
    auto records = s->hub().subscribe<SyncedItemConflicted>();
    const auto run = [&] {
      routine_runs = 0;
      conflict_outcome.reset();
      return supervisor->new_sub_work<RoutineWork>("edited.txt", {.routine = std::string("conflict"), .node = file})
          ->task();
    };

    // Always ask: the prompt's answer settles it, recorded as MANUAL.
    auto task = run();
    co_await async::sleep(0.05);
    auto asked = supervisor->get_prompts(LocalModifyCloudDeleteConflictPrompt);
    CO_ASSERT_EQ(asked.size(), 1u);
    asked[0]->choose("KEEP_LOCAL");
    EXPECT_TRUE(co_await task.wait());
    CO_ASSERT_EQ(conflict_outcome.has_value(), true);
    EXPECT_TRUE(conflict_outcome->keep_local);
    auto record = records.next_nowait();
    CO_ASSERT_EQ(record.has_value(), true);
    EXPECT_EQ(record->as<SyncedItemConflicted>()->resolution_mode, ConflictResolutionMode::MANUAL);
    EXPECT_EQ(record->as<SyncedItemConflicted>()->resolution_option, "KEEP_LOCAL");

    // A prompt cancelled (the item went away meanwhile) settles nothing.
    task = run();
    co_await async::sleep(0.05);
    supervisor->get_prompts(LocalModifyCloudDeleteConflictPrompt).at(0)->cancel();
    co_await async::sleep(0.05);
    EXPECT_FALSE(conflict_outcome);
    EXPECT_FALSE(records.next_nowait());

    // A stored resolution: no prompt, recorded as AUTOMATIC with the export option.
    s->get_sync_preferences()->save_conflict_resolution_option(
        {{ConflictCase::LOCAL_EDIT_CLOUD_DELETE, ConflictResolutionOption::KEEP_UNSYNC}});
    task = run();
    EXPECT_TRUE(co_await task.wait());
    CO_ASSERT_EQ(conflict_outcome.has_value(), true);
    EXPECT_FALSE(conflict_outcome->keep_local);
    EXPECT_TRUE(supervisor->get_prompts(LocalModifyCloudDeleteConflictPrompt).empty());
    record = records.next_nowait();
    CO_ASSERT_EQ(record.has_value(), true);
    const auto* r = record->as<SyncedItemConflicted>();
    EXPECT_EQ(r->resolution_mode, ConflictResolutionMode::AUTOMATIC);
    EXPECT_EQ(r->resolution_option, "KEEP_CLOUD");
    EXPECT_EQ(r->export_option, ExportOption::LINK);
  });
}

// A stored account of a cloud no provider serves is listed, not initialized,
// instead of vanishing from the account list.
TEST_F(SyncerTest, AStoredAccountOfNoProviderIsListedAsNotInitialized) {
  settings_->add_account(account("good"));
  settings_->add_account(account("odd", "zz"));
  SyncMainConfig config;
  config.system.app_data_path = dir_.path().string();
  config.system.settings = settings_;
  config.register_providers = [](SyncerSystem& system) {
    system.register_provider("tt", [](SyncerSystem& sys, const Account& a) -> std::shared_ptr<Syncer> {
      return std::make_shared<TestSyncer>(sys, a, &plain_templates());
    });
  };
  auto main = std::make_shared<SyncMain>(config);
  on_loop([main]() -> async::Awaitable<void> {
    main->start();
    auto listing = api::accounts::get_all();
    const auto accounts = co_await std::move(listing);
    CO_ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].id, "good");
    EXPECT_TRUE(accounts[0].initialized);
    EXPECT_EQ(accounts[1].id, "odd");
    EXPECT_FALSE(accounts[1].initialized);
    auto removal = main->system()->remove_syncer("odd");  // and it can be removed
    co_await std::move(removal);
    co_await main->halt();
  });
  EXPECT_FALSE(settings_->get_account("odd"));
}

TEST_F(SyncerTest, NoticesOfEachKindAnswerRetryAndDismissAll) {
  on_loop([this]() -> async::Awaitable<void> {
    auto s = system_->build_syncer(account("a"));
    co_await s->boot();
    const auto& supervisor = s->get_var(SUPERVISOR);
    auto feed = system_->notice_feed();
    auto missing = supervisor->add_prompt(
        Prompt::create(MissingOriginInfoPrompt, {{"origin_path", "/data/Docs"}}, SpecialNodeID::MAIN));
    // An equal prompt is the same prompt.
    EXPECT_EQ(supervisor->add_prompt(Prompt::create(MissingOriginInfoPrompt, {{"origin_path", "/data/Docs"}},
                                                    SpecialNodeID::MAIN)),
              missing);
    auto conflict = supervisor->add_prompt(
        Prompt::create(ModifyConflictPrompt, {{"name", "a.txt"}, {"cause", "cloud"}}, SpecialNodeID::MAIN));
    auto permission = supervisor->add_prompt(
        Prompt::create(LocalPermissionErrorPrompt, {{"action", "upload"}, {"path", "/data/Docs/x/a.txt"}}, 5));
    auto quota = supervisor->add_prompt(Prompt::create(InsufficientSpacePrompt, {{"account", "a"}, {"cloud", "gd"}}));
    EXPECT_TRUE(supervisor->has_prompt());
    co_await async::sleep(0.01);  // the feed follows the hub

    const auto errors = feed->get_notices({NoticeType::ERROR});
    CO_ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].message,
              "The base folder located at /data/Docs is missing. Please locate the base folder to continue syncing.");
    EXPECT_EQ(errors[0].options.size(), 3u);  // Unsync files, Retry, Dismiss: no chooser for Locate
    EXPECT_EQ(errors[0].options[0].text, "Unsync files");
    EXPECT_FALSE(errors[0].path);  // the node has no local item
    EXPECT_EQ(errors[1].message,
              "Cannot upload a.txt in /data/Docs/x. Please edit the file properties to allow Read and Write "
              "permissions.");
    const auto conflicts = feed->get_notices({NoticeType::CONFLICT});
    CO_ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0].message, "There is a later cloud edit of a.txt that is causing a conflict.");
    EXPECT_EQ(conflicts[0].conflict_case, ConflictCase::LOCAL_EDIT_CLOUD_EDIT);
    const auto actions = feed->get_notices({NoticeType::ACTION});
    CO_ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].message,
              "Unable to sync to Google Drive as storage quota has been exceeded. Please free up space before "
              "retrying.");

    EXPECT_THROW(feed->choose_option(conflict->id(), "RETRY"), std::invalid_argument);
    EXPECT_FALSE(conflict->finished());
    EXPECT_THROW(feed->choose_option(99999, "RETRY"), UnknownNoticeError);

    feed->retry_all();
    co_await async::sleep(0.01);
    EXPECT_EQ(missing->chosen()->id, "RETRY");
    EXPECT_EQ(permission->chosen()->id, "RETRY");
    EXPECT_EQ(quota->chosen()->id, "RETRY");
    EXPECT_FALSE(conflict->finished());  // conflicts offer no Retry

    auto info = supervisor->add_prompt(
        Prompt::create(CannotDownloadInfoPrompt, {{"fs_name", "b.bin"}, {"reason", std::nullopt}}, 7));
    EXPECT_EQ(info->get_headless_message(),
              "File b.bin has been restricted for download by the owner. Please gain the necessary permissions and "
              "retry.");
    co_await async::sleep(0.01);
    feed->dismiss_all();
    feed->choose_option(conflict->id(), "KEEP_CLOUD");
    co_await async::sleep(0.01);
    EXPECT_EQ(info->chosen()->id, "DISMISS");
    EXPECT_EQ(conflict->chosen()->text, "Keep cloud changes and download");
    EXPECT_TRUE(feed->get_notices({NoticeType::ERROR, NoticeType::CONFLICT, NoticeType::ACTION}).empty());
    EXPECT_FALSE(supervisor->has_prompt());
  });
}

TEST_F(SyncerTest, TemporaryDownloadNamesAndWhatTheyTell) {
  on_loop([]() -> async::Awaitable<void> {
    CloudItem item{"X1", "a.bin", CloudType::BLOB, 1600000000.0, 3, std::nullopt, "0123456789abcdef"};
    const auto calls = fs::blocking_calls_on_loop();
    auto naming = Syncer::get_dl_sub_name(item, "/tmp");
    const std::string name = co_await std::move(naming);
    EXPECT_EQ(name, ".~X1-abcdef.ruveladl");
    EXPECT_EQ(fs::blocking_calls_on_loop(), calls);  // the mount table is read on a worker
    const auto info = Syncer::get_dl_sub_info(name);
    CO_ASSERT_EQ(info.has_value(), true);
    EXPECT_EQ(info->cl_id, "X1");
    EXPECT_EQ(info->part_checksum_or_mtime, "abcdef");
    EXPECT_FALSE(info->is_stale("0123456789abcdef", 1.0));
    EXPECT_TRUE(info->is_stale("fedcba9876543210", 1.0));
    item.cl_checksum.reset();
    auto by_time = Syncer::get_dl_sub_name(item, "/tmp");
    EXPECT_EQ(co_await std::move(by_time), ".~X1-0000.0.ruveladl");
    EXPECT_TRUE(Syncer::is_dl_sub(".~X1-0000.0.ruveladl"));
    EXPECT_FALSE(Syncer::is_dl_sub("a.ruveladl.txt"));
    EXPECT_FALSE(Syncer::get_dl_sub_info(".~nodash.ruveladl"));
    EXPECT_EQ(float_text(0.1), "0.1");
    EXPECT_EQ(Endpoints::from_host("localhost:8080").error_report, "http://localhost:8080/error-report");
    EXPECT_EQ(Endpoints::from_host("example.org").connect, "https://connect.example.org/connect");
  });
}

}  // namespace
}  // namespace ruvela::sync

namespace ruvela::sync {
namespace {

// A changer that records the operations posted to it.
class RecordingChanger : public work::WorkOf<RecordingChanger, NoParams>, public Changer {
 public:
  static constexpr std::string_view kName = "RecordingChanger";
  using WorkOf::WorkOf;
  std::vector<std::size_t> ops;
  std::shared_ptr<work::Work> new_op(const Operation& op) override {
    ops.push_back(op.index());
    return nullptr;
  }

 protected:
  async::Awaitable<void> _do() override { co_await _wait_forever(); }
};

constexpr std::size_t kLocalRefresh = Operation(LocalRefresh{}).index();
constexpr std::size_t kCloudRefresh = Operation(CloudRefresh{}).index();

TEST_F(SyncerTest, PreferencesTakeEffectAtOnceAndRefuseUnknownValues) {
  on_loop([this]() -> async::Awaitable<void> {
    auto s = system_->build_syncer(account("a"));
    co_await s->boot();
    auto& db = *s->get_var(SYNC_DB);
    const auto& supervisor = s->get_var(SUPERVISOR);
    db.add_cl_node({"root", "My Drive", CloudType::FOLDER, 0, std::nullopt, std::nullopt, std::nullopt}, std::nullopt,
                   SpecialNodeID::MAIN);
    const auto folder = [](std::string id) {
      return CloudItem{id, id, CloudType::FOLDER, 0, std::nullopt, std::nullopt, std::nullopt};
    };
    const auto top = [](std::string path) { return FSItem{path, fs::FileType::DIR, 0, 0, "1/1"}; };
    const NodeID docs = db.add_synced_item(SpecialNodeID::MAIN, top("/data/Docs"), folder("d"), std::nullopt,
                                           {.fs_flags = FSFlag::TOP})
                            .node_id;
    const NodeID inner = db.add_synced_item(SpecialNodeID::MAIN, top("/data/Docs/Inner"), folder("i"), std::nullopt,
                                            {.fs_flags = FSFlag::TOP})
                             .node_id;
    db.add_synced_item(SpecialNodeID::MAIN, top("/data/Idle"), folder("x"), std::nullopt, {.fs_flags = FSFlag::TOP});
    // Only the first two roots have pending work (a changer).
    std::vector<std::shared_ptr<RecordingChanger>> changers;
    for (const NodeID id : {docs, inner}) {
      auto w = std::dynamic_pointer_cast<RecordingChanger>(supervisor->start_sub_work<RecordingChanger>({}));
      supervisor->register_changer(id, w);
      changers.push_back(w);
    }
    const auto ops_seen = [&] {
      std::vector<std::size_t> all;
      for (auto& c : changers) {
        all.insert(all.end(), c->ops.begin(), c->ops.end());
        c->ops.clear();
      }
      return all;
    };

    auto prefs = s->get_sync_preferences();
    EXPECT_EQ(prefs->get_export_option(), ExportOption::LINK);
    EXPECT_EQ(prefs->get_ignore_rules(), "");
    EXPECT_TRUE(prefs->get_conflict_resolution_option().empty());
    EXPECT_EQ(prefs->get_conflict_resolution_option_for_case(ConflictCase::LOCAL_EDIT_UNSYNC),
              ConflictResolutionOption::ALWAYS_ASK);

    prefs->save_export_option(ExportOption::LINK);  // absent counts as different
    EXPECT_EQ(ops_seen(), (std::vector<std::size_t>{kCloudRefresh, kCloudRefresh}));
    prefs->save_export_option(ExportOption::LINK);
    EXPECT_TRUE(ops_seen().empty());

    prefs->save_conflict_resolution_option({{ConflictCase::LOCAL_EDIT_CLOUD_EDIT, ConflictResolutionOption::KEEP_LOCAL}});
    EXPECT_EQ(ops_seen(), (std::vector<std::size_t>{kLocalRefresh, kLocalRefresh}));
    prefs->save_conflict_resolution_option({});  // back to asking: nothing to resolve
    EXPECT_TRUE(ops_seen().empty());
    EXPECT_TRUE(prefs->get_conflict_resolution_option().empty());

    // Ignore rules apply at once, relative to the base folder holding the path.
    EXPECT_FALSE(supervisor->is_ignored("/data/Docs/build", true));
    prefs->save_ignore_rules("build/\n/Inner.txt\n");
    EXPECT_EQ(ops_seen(), (std::vector<std::size_t>{kLocalRefresh, kLocalRefresh}));
    EXPECT_TRUE(supervisor->is_ignored("/data/Docs/build", true));
    EXPECT_FALSE(supervisor->is_ignored("/data/Docs/build", false));
    EXPECT_TRUE(supervisor->is_ignored("/data/Docs/Inner/Inner.txt", false));  // anchored at the nested root
    EXPECT_FALSE(supervisor->is_ignored("/elsewhere/build", true));            // outside every base folder
    EXPECT_EQ(supervisor->find_location("/data/Docs/Inner/a/b"), std::make_pair(inner, std::string("a/b")));

    // Values outside the allowed ones are refused before anything is stored.
    EXPECT_THROW(SyncPreferences::parse_export_option("PDF"), InvalidPreferenceError);
    EXPECT_THROW(SyncPreferences::parse_conflict_resolution({{"LOCAL_EDIT_CLOUD_EDIT", "NEVER"}}),
                 InvalidPreferenceError);
    EXPECT_THROW(SyncPreferences::parse_conflict_resolution({{"SOMETIMES", "KEEP_LOCAL"}}), InvalidPreferenceError);
    EXPECT_EQ(SyncPreferences::parse_conflict_resolution({{"LOCAL_EDIT_UNSYNC", "KEEP_UNSYNC"}}),
              (ConflictResolutionMap{{ConflictCase::LOCAL_EDIT_UNSYNC, ConflictResolutionOption::KEEP_UNSYNC}}));
    EXPECT_EQ(prefs->get_export_option(), ExportOption::LINK);
  });
}

}  // namespace
}  // namespace ruvela::sync
