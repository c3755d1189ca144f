/*
 * Runs the sync engine against a cloud emulator in this process and a temporary folder, lets a
 * test change either side, waits until the engine has nothing left to do, and compares the two
 * trees. engine_as_daemon() picks where the engine runs: on this process's loop with an observed
 * watcher, or as a separate process. In both cases accounts, notices and status go through the
 * control socket. SetUp() starts the emulator, the thread that moves the test clock, then the
 * engine; TearDown() ends the engine before the clock and the emulator. Waits combine the
 * emulator's request journal with the watcher log or, for a daemon, a hash of the local tree,
 * because one quiet moment does not prove that work is over.
 */
#include "scenario/scenario_harness.h"

#include <sstream>

#include "fakecloud/launch.h"
#include "support/daemon_processes.h"
#include "support/stand_in_crontab.h"
#include "utils/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>

#include <fmt/format.h>

#include "async/bridge.h"
#include "cloud/endpoints.h"
#include "core/settings.h"
#include "fakecloud/crypto.h"
#include "fakecloud/launch.h"
#include "fs/inotify_watcher.h"
#include "fs/naming.h"
#include "gd/gd_syncer.h"
#include "headless/commands.h"
#include "headless/ipc.h"
#include "net/curl_http_client.h"
#include "net/uri.h"
#include "sync/cloud_service.h"
#include "sync/db/sync_db.h"
#include "sync/local_intake.h"
#include "sync/supervisor.h"
#include "sync/sync_main.h"
#include "sync/syncer.h"
#include "sync/syncer_system.h"
#include "utils/log.h"

namespace ruvela::scenario {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kFolderType = "application/vnd.google-apps.folder";

// The production watcher, observed: every event for the synced tree goes to
// the engine first and is then logged; events of the harness's barrier folder
// (watched by the same inotify instance, so ordered with the others) only
// mark the barrier.
class ObservedWatcher final : public fs::FSWatcher, private fs::FSWatcherListener {
 public:
  ObservedWatcher(fs::FSWatcherListener& engine, std::string barrier_dir, std::shared_ptr<WatcherLog> log)
      : FSWatcher(engine),
        barrier_dir_(std::move(barrier_dir)),
        log_(std::move(log)),
        inner_(fs::create_fs_watcher(static_cast<fs::FSWatcherListener&>(*this))) {}

  void watch(const std::string& origin) override { inner_->watch(origin); }
  void unwatch(const std::string& origin) override { inner_->unwatch(origin); }
  bool exists(const std::string& path) const override { return inner_->exists(path); }

 protected:
  void _start() override {
    // The barrier folder is added on every start, by the watcher itself. The engine does not know
    // of it and watches only its own origins through watch().
    inner_->start();
    inner_->watch(barrier_dir_);
  }
  void _stop() override { inner_->stop(); }

 private:
  void on_event(const fs::FSEvent& event) override {
    // Returning here keeps barrier names from the engine and also out of the log, so a barrier
    // does not count as activity() and cannot make a wait see its own doing.
    if (event.origin == barrier_dir_) {
      if (event.path) log_->barrier_seen(*event.path);
      return;
    }
    // The engine comes before the log, so an event that count() includes has already been handed
    // to the engine.
    listener().on_event(event);
    log_->record(event);
  }
  void on_overflow(const std::vector<std::string>& origins) override {
    std::vector<std::string> synced;
    // The barrier folder is taken out of the list. If it was the only origin that overflowed, the
    // engine is not told at all, as nothing it syncs was affected.
    for (const auto& o : origins) {
      if (o != barrier_dir_) synced.push_back(o);
    }
    if (!synced.empty()) listener().on_overflow(synced);
  }
  void on_watch_limit(const std::string& origin, const std::vector<std::string>& unwatched,
                      long max_user_watches) override {
    if (origin != barrier_dir_) listener().on_watch_limit(origin, unwatched, max_user_watches);
  }
  void check_base_paths() override { listener().check_base_paths(); }

  std::string barrier_dir_;
  std::shared_ptr<WatcherLog> log_;
  // Declared last because its creation passes this object as the listener: the barrier path and
  // the log exist before it and outlive it.
  std::unique_ptr<fs::FSWatcher> inner_;
};

std::string short_md5(const std::string& md5) { return md5.substr(0, 8); }

// Gives "D" for an entry without a hash and, for a file, the type with the first eight digits,
// such as "R 0cc175b9".
std::string describe(const TreeEntry& e) { return e.md5.empty() ? e.type : e.type + " " + short_md5(e.md5); }

// Puts a backslash before quotes and backslashes, so that a name can stand between single quotes
// in a search query: it's becomes it\'s. Without this the quote would end the name early.
std::string query_quote(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Requests that poll or keep the account signed in, made whether or not
// anything changes.
bool is_background_request(const fakecloud::JournalEntry& e) {
  // The first three paths must match in full, while rfind(prefix, 0) == 0 tests for a beginning.
  // Whatever does not match here, such as an upload or a listing, counts as activity().
  return e.path == "/drive/v3/changes" || e.path == "/drive/v3/changes/startPageToken" ||
         e.path == "/drive/v3/about" || e.path.rfind("/o/oauth2/", 0) == 0 || e.path.rfind("/oauth2/", 0) == 0;
}

}  // namespace

// The first pass reports paths that are missing in the cloud or differ, the second only those
// missing locally, so a path is reported at most once. An empty result means equal trees.
std::vector<std::string> tree_differences(const Tree& local, const Tree& cloud) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : local) {
    auto it = cloud.find(path);
    if (it == cloud.end()) {
      out.push_back(fmt::format("only local: {} ({})", path, describe(entry)));
    } else if (!(it->second == entry)) {
      out.push_back(fmt::format("differs: {} local {} cloud {}", path, describe(entry), describe(it->second)));
    }
  }
  for (const auto& [path, entry] : cloud) {
    if (!local.count(path)) out.push_back(fmt::format("only cloud: {} ({})", path, describe(entry)));
  }
  return out;
}

// ---- WatcherLog ----

void WatcherLog::record(const fs::FSEvent& event) {
  std::lock_guard lk(m_);
  events_.push_back(event);
}

std::vector<fs::FSEvent> WatcherLog::events() const {
  std::lock_guard lk(m_);
  // The copy is made under the lock, so the caller can go through it while further events are
  // recorded.
  return events_;
}

std::size_t WatcherLog::count() const {
  std::lock_guard lk(m_);
  return events_.size();
}

void WatcherLog::barrier_seen(const std::string& name) {
  {
    std::lock_guard lk(m_);
    // Names stay in the set, so a barrier that is reported before wait_barrier() begins to wait is
    // still found.
    barriers_.insert(name);
  }
  cv_.notify_all();
}

bool WatcherLog::wait_barrier(const std::string& name, std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  // The condition is tested before the first sleep and after each wake-up; the result is false
  // only if the name is still absent when the limit has passed.
  return cv_.wait_for(lk, limit, [&] { return barriers_.count(name) > 0; });
}

// ---- set-up ----

void ScenarioTest::SetUp() {
  // RUVELA_SCENARIO_DEBUG=1 (or 2) shows the engine's debug log.
  if (const char* debug = std::getenv("RUVELA_SCENARIO_DEBUG")) log::set_debug_level(std::atoi(debug));
  root_ = dir_ / "Drive";
  barrier_dir_ = dir_ / "barrier";
  // The desktop trash of this test, not the user's.
  if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
  stdfs::create_directories(dir_ / "data-home");
  ::setenv("XDG_DATA_HOME", (dir_ / "data-home").c_str(), 1);
  stdfs::create_directories(root_);
  stdfs::create_directories(barrier_dir_);
  cloud_ = std::make_unique<fakecloud::FakeCloud>();
  // The emulator must run before the next step, which puts its base URL into the endpoints that
  // the engine's requests go to.
  cloud_->start();
  cloud::set_endpoints(cloud::parse_endpoints(fakecloud::endpoints_json(cloud_->base_url()).dump(), "scenario"));
  LoopTest::SetUp();
  if (engine_as_daemon()) {
    // The daemon's delays run kDaemonClockRate times faster than real time;
    // the test clock follows (a little slower, never faster).
    ticker_ = std::thread([this] {
      while (!stop_ticker_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Each step adds 0.01 s times the rate after a sleep of at least 10 ms. The sleep may last
        // longer but not shorter, which is why this clock can fall behind the daemon's but does
        // not overtake it.
        clock_.advance(0.01 * kDaemonClockRate);
      }
    });
    const auto socket = (dir_ / "ruvela.sock").string();
    ::setenv("RUVELA_SOCKET_PATH", socket.c_str(), 1);
    // set_endpoints() above reaches this process only; the daemon is given the same endpoints as a
    // file.
    fakecloud::write_endpoints_file((dir_ / "endpoints.json").string(), cloud_->base_url());
    start_daemon();
    // An ASSERT in start_daemon() only leaves that function, so the failure has to be looked for
    // here before an account is added to a daemon that is not running.
    if (HasFatalFailure()) return;
    if (add_account_in_setup()) add_account();
    // With a daemon, set-up ends here: sync_main_, syncer_ and server_ stay empty, and the watcher
    // log gets no events. Methods that use them need the engine in this process.
    return;
  }
  // Time runs on, a tenth of a second a step, only while the loop has nothing
  // to do and the emulator is answering nothing: a settle time of seconds
  // costs milliseconds, and a request takes next to no test time.
  // A request held for more than a second of real time (its client went
  // away mid-body, and the handler waits for the rest) no longer stops
  // the clock: the engine's own time-outs must be able to run.
  ticker_ = std::thread([this] {
    // Holds the last moment at which no request was in flight. While one is being answered the
    // clock stands still, and after a second of that it moves again in the same steps.
    auto busy_since = std::chrono::steady_clock::now();
    while (!stop_ticker_) {
      const auto now = std::chrono::steady_clock::now();
      if (cloud_->journal().in_flight() == 0) {
        busy_since = now;
        // A wait of 30 s of test time takes 300 of these steps, at least 60 ms of sleeping in real
        // time.
        clock_.advance(0.1);
      } else if (now - busy_since > std::chrono::seconds(1)) {
        clock_.advance(0.1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  settings_ = std::make_shared<core::Settings>(dir_ / "settings.db");
  on_loop([this]() -> async::Awaitable<void> {
    http_ = std::make_shared<net::CurlHTTPClient>();
    sync::SyncMainConfig config;
    config.system.app_data_path = (dir_ / "app").string();
    config.system.settings = settings_;
    config.system.http_client = http_;
    config.system.headless = true;
    // The path and the log pointer are captured by value, so every watcher the engine creates
    // through this factory reports to the same log, also after syncing was stopped and resumed.
    config.system.watcher_factory = [barrier = barrier_dir_.string(),
                                     log = log_](fs::FSWatcherListener& engine) -> std::unique_ptr<fs::FSWatcher> {
      return std::make_unique<ObservedWatcher>(engine, barrier, log);
    };
    config.register_providers = [](sync::SyncerSystem& system) { gd::register_gd(system); };
    sync_main_ = std::make_shared<sync::SyncMain>(config);
    sync_main_->start();
    // The start is awaited here, so the engine is up before the control socket below accepts a
    // command; sync_ready can therefore answer true without a check.
    auto starting = sync_main_->wait_started();
    co_await std::move(starting);
  });
  // The control socket, served in this process on a private path; the
  // client side (ipc_ruvela) finds it through RUVELA_SOCKET_PATH.
  const auto socket = (dir_ / "ruvela.sock").string();
  ::setenv("RUVELA_SOCKET_PATH", socket.c_str(), 1);
  server_ = std::make_unique<headless::IpcServer>(socket);
  headless::CommandContext context;
  context.core = [] { return std::shared_ptr<core::CoreMain>(); };
  context.sync_ready = [] { return true; };
  // A quit command does nothing here, because the engine shares the test's process and is halted
  // by TearDown().
  context.quit = [] {};
  // Commands are registered before the server starts, so the first client already finds them.
  headless::register_commands(*server_, std::move(context));
  server_->start();
  if (add_account_in_setup()) add_account();
}

// Signs in as a user would: asks for the login URL, lets the emulator consent, and hands the code
// back through the socket. With the engine in this process it then finds the new syncer and places
// the main folder through the supervisor. Failures are fatal assertions, which end this function
// but not its caller.
void ScenarioTest::add_account(bool wait_idle, bool place_main) {
  const auto url = headless::ipc_ruvela({{"command", "get_login_url"}, {"cloud", "gd"}}, 60);
  ASSERT_TRUE(url && url->is_string()) << (url ? url->dump() : "no reply");
  // The browser's part: the emulator consents at once and hands out the code.
  const auto uri = url->get<std::string>();
  // Only the part after the question mark is parsed, as the consent step needs the parameters of
  // the login URL: "x?a=1&b=2" gives a and b.
  const auto code = cloud_->oauth().authorize(net::parse_query(uri.substr(uri.find('?') + 1)));
  nlohmann::ordered_json request{{"command", "add_account"}, {"cloud", "gd"}, {"auth_code", code}};
  // The supervisor of a daemon cannot be called from here, so the folder has to travel with the
  // request. This is also why place_main must be true for a daemon.
  if (engine_as_daemon()) request["path"] = root_.string();
  const auto added = headless::ipc_ruvela(request, 120);
  ASSERT_TRUE(added) << "no reply to add_account";
  ASSERT_EQ(*added, "Account tester@example.com successfully added!");
  if (engine_as_daemon()) {
    ASSERT_TRUE(place_main) << "a daemon's main folder is placed with the account";
    if (wait_idle) {
      ASSERT_TRUE(sync_until_idle());
    }
    return;
  }
  // Where the main folder goes is not asked by the command line yet; the
  // engine's own set-up of a base folder places it at local_root().
  const bool placed = on_loop([this, place_main]() -> async::Awaitable<bool> {
    const auto syncers = sync_main_->system()->syncers();
    if (syncers.size() != 1) {
      // ADD_FAILURE with a false result takes the place of an ASSERT, whose plain return is not
      // allowed in a coroutine. The result is asserted after the loop has finished.
      ADD_FAILURE() << syncers.size() << " syncers";
      co_return false;
    }
    syncer_ = syncers.front();
    if (syncer_->state() != sync::SyncerState::SYNCING) {
      ADD_FAILURE() << "syncer " << utils::to_text(syncer_->state());
      co_return false;
    }
    // syncer_ is already set at this point, so a caller that declines the main folder can still
    // work with the syncer and place the folder itself.
    if (!place_main) co_return true;
    auto supervisor = syncer_->get_var(sync::SUPERVISOR);
    auto setting_up = supervisor->setup_tree(sync::SpecialNodeID::MAIN, root_.string(), true);
    co_await std::move(setting_up);
    supervisor->refresh_roots();
    co_return true;
  });
  ASSERT_TRUE(placed);
  if (wait_idle) {
    ASSERT_TRUE(sync_until_idle());
  }
}

void ScenarioTest::TearDown() {
  if (engine_as_daemon()) {
    stop_daemon();
    // RUVELA_SCENARIO_KEEP=DIR keeps the daemon's HOME (its logs database,
    // with RUVELA_SCENARIO_DEBUG its debug log too) for a look afterwards.
    if (const char* keep = std::getenv("RUVELA_SCENARIO_KEEP"); keep && *keep) {
      // The error code keeps a failed copy from throwing: keeping the files is a help and does not
      // decide the test. The copy comes after stop_daemon(), when the daemon no longer writes to
      // them.
      std::error_code ec;
      stdfs::copy(daemon_home(), keep, stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing, ec);
    }
  }
  // The socket closes first, so that no command reaches an engine that is being halted.
  if (server_) server_->stop();
  on_loop([this]() -> async::Awaitable<void> {
    // Empty with a daemon, and also when set-up ended early; then there is nothing to halt.
    // Otherwise the halt is awaited before the pointers are dropped, and they are dropped on the
    // loop where the objects were made.
    if (sync_main_) {
      auto halting = sync_main_->halt();
      co_await std::move(halting);
    }
    syncer_.reset();
    sync_main_.reset();
    http_.reset();
  });
  server_.reset();
  ::unsetenv("RUVELA_SOCKET_PATH");
  if (old_data_home_) {
    ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  // The clock runs until the engine is gone, since a halt that waits for test time could not end
  // with the clock stopped. The emulator stays up even longer, so last requests still get an
  // answer.
  stop_ticker_ = true;
  ticker_.join();
  LoopTest::TearDown();
  settings_.reset();
  cloud_->stop();
}

// ---- the local side ----

void ScenarioTest::local_write(const std::string& rel, const std::string& content) {
  std::ofstream out(local_path(rel), std::ios::binary | std::ios::trunc);
  out << content;
  // Closing before the check flushes the buffer, so a write that fails only at that point, as on a
  // full disk, is noticed too.
  out.close();
  ASSERT_TRUE(out) << "cannot write " << rel;
}

// Writes the same content into the same file and moves its modification time by the given seconds,
// counted from the old time and not from now. The engine thus sees a write and a new time, but an
// unchanged hash.
void ScenarioTest::local_touch(const std::string& rel, double seconds) {
  const auto path = local_path(rel);
  // Has to be read before the open below, which empties the file.
  const std::string content = local_read(rel);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << rel;
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << rel;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // The time is set before the close, so the close-after-write the watcher
  // reports already shows it.
  timespec times[2];
  // Only whole seconds remain: a file at 100.7 s moved by 2 gets 102.0 s, and moved by 0.5 gets
  // 100.0 s, because the cast drops the fraction and the nanoseconds are cleared.
  times[0].tv_sec = times[1].tv_sec = st.st_mtim.tv_sec + static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

void ScenarioTest::local_mkdir(const std::string& rel) { stdfs::create_directory(local_path(rel)); }

void ScenarioTest::local_rename(const std::string& from, const std::string& to) {
  stdfs::rename(local_path(from), local_path(to));
}

void ScenarioTest::local_remove(const std::string& rel) { stdfs::remove_all(local_path(rel)); }

std::string ScenarioTest::local_read(const std::string& rel) const {
  return ruvela::testing::read_file(local_path(rel));
}

// ---- the cloud side ----

std::string ScenarioTest::cloud_root_id() const { return cloud_->drive().root_id(); }

// Walks down from the root with one listing for each part of the path, so "a/b.txt" takes two. An
// empty path gives the root's id, and the first part that is not found gives no value. Trashed
// items are not found. Where siblings share a name, which Drive allows, the first one listed is
// taken.
std::optional<std::string> ScenarioTest::cloud_id(const std::string& rel) const {
  std::string id = cloud_root_id();
  for (const auto& part : stdfs::path(rel)) {
    const auto page = cloud_->drive().list(
        fmt::format("'{}' in parents and trashed = false and name = '{}'", id, query_quote(part.string())), 1000, "");
    if (page.files.empty()) return std::nullopt;
    id = page.files.front()["id"].get<std::string>();
  }
  return id;
}

namespace {

// "a/b.txt" gives "a", and "b.txt" gives an empty string, which cloud_id() resolves to the root
// folder.
std::string parent_rel(const std::string& rel) { return stdfs::path(rel).parent_path().string(); }
std::string leaf(const std::string& rel) { return stdfs::path(rel).filename().string(); }

}  // namespace

// Unlike cloud_write(), this does not look for an item of the same name first; it asks for a new
// folder each time. The parent must exist already, or the call throws.
std::string ScenarioTest::cloud_mkdir(const std::string& rel) {
  const auto parent = cloud_id(parent_rel(rel));
  if (!parent) throw std::runtime_error("no cloud folder for " + rel);
  return cloud_->drive()
      .create({{"name", leaf(rel)}, {"parents", {*parent}}, {"mimeType", kFolderType}})["id"]
      .get<std::string>();
}

std::string ScenarioTest::cloud_write(const std::string& rel, const std::string& content) {
  if (auto id = cloud_id(rel)) {
    // An existing file is updated under its id with empty metadata, so the engine meets a changed
    // file and not a new one that replaced it.
    cloud_->drive().update(*id, nlohmann::json::object(), {}, {}, content);
    return *id;
  }
  const auto parent = cloud_id(parent_rel(rel));
  if (!parent) throw std::runtime_error("no cloud folder for " + rel);
  return cloud_->drive()
      .create({{"name", leaf(rel)}, {"parents", {*parent}}, {"mimeType", "text/plain"}}, content)["id"]
      .get<std::string>();
}

void ScenarioTest::cloud_rename(const std::string& rel, const std::string& new_name) {
  // value() throws when the path does not exist, so a mistyped path ends the test here and not in
  // a later comparison. The other changes below rely on the same.
  cloud_->drive().update(cloud_id(rel).value(), {{"name", new_name}});
}

void ScenarioTest::cloud_move(const std::string& rel, const std::string& new_parent_rel) {
  const auto id = cloud_id(rel).value();
  // Both ids are looked up before the update, because afterwards the old path no longer leads to
  // the item. The update then gets the new parent and the old one in a single change.
  const auto old_parent = cloud_id(parent_rel(rel)).value();
  cloud_->drive().update(id, nlohmann::json::object(), {cloud_id(new_parent_rel).value()}, {old_parent});
}

void ScenarioTest::cloud_trash(const std::string& rel) {
  // The item keeps its id and content, but cloud_id() and cloud_tree() no longer see it, since
  // both list only what is not in the trash. cloud_remove() deletes it without that stage.
  cloud_->drive().update(cloud_id(rel).value(), {{"trashed", true}});
}

void ScenarioTest::cloud_remove(const std::string& rel) { cloud_->drive().remove(cloud_id(rel).value()); }

std::string ScenarioTest::cloud_read(const std::string& rel) const {
  return cloud_->drive().content(cloud_id(rel).value());
}

// ---- the engine as a daemon ----

void ScenarioTest::start_daemon() {
  const auto home = daemon_home();
  ruvela::testing::write_stand_in_crontab(home / "bin");
  std::vector<std::string> env = {
      "HOME=" + home.string(),
      "RUVELA_SOCKET_PATH=" + (dir_ / "ruvela.sock").string(),
      "RUVELA_ENDPOINTS_FILE=" + (dir_ / "endpoints.json").string(),
      fmt::format("RUVELA_CLOCK_RATE={}", kDaemonClockRate),
      "XDG_DATA_HOME=" + (dir_ / "data-home").string(),
      "PATH=" + (home / "bin").string() + ":/usr/bin:/bin",
      // A killed daemon's memory is not a leak.
      "ASAN_OPTIONS=detect_leaks=0",
  };
  if (std::getenv("RUVELA_SCENARIO_DEBUG")) env.push_back("RUVELA_DEBUG=1");
  std::vector<std::string> args = {RUVELA_BINARY, "start"};
  std::vector<char*> av, ev;
  // The arrays point into the strings of args and env, so neither vector may change from here
  // until the spawn. The null pointer ends each array.
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const auto log = (dir_ / "daemon-start.log").string();
  // Appending keeps the output of an earlier start when crash_daemon() starts the daemon again.
  // Standard error is joined to it next, which works only after descriptor 1 has been opened.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, RUVELA_BINARY, &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0) << "cannot run " << RUVELA_BINARY;
  // The process waited for is the one that runs the start command, and it must end with 0. The
  // daemon outlives it, so its pid is looked up by the socket path below, and exactly one must be
  // found.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the daemon did not start: " << ruvela::testing::read_file(log);
  const auto pids = daemon_pids();
  ASSERT_EQ(pids.size(), 1u) << "daemon processes of this test";
  daemon_pid_ = pids.front();
}

std::vector<pid_t> ScenarioTest::daemon_pids() const {
  return ruvela::testing::daemon_pids((dir_ / "ruvela.sock").string());
}

void ScenarioTest::stop_daemon() {
  if (daemon_pids().empty()) return;
  // The reply is not looked at; what counts is that the process ends. A daemon that is still there
  // after 20 s of real time fails the test and is killed, so that it does not outlive it.
  command({{"command", "quit"}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!daemon_pids().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const int pid : daemon_pids()) {
    ADD_FAILURE() << "the daemon did not end within 20 s of quit";
    ::kill(pid, SIGKILL);
  }
}

// Ends the daemon without any chance to tidy up, runs while_down, and starts it again on the same
// HOME and folder. Changes made in while_down happen with no engine watching, so the new one has
// to discover them by itself.
void ScenarioTest::crash_daemon(const std::function<void()>& while_down) {
  ASSERT_TRUE(engine_as_daemon());
  ::kill(daemon_pid_, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!daemon_pids().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed daemon is still there";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Its first thread may be listed as ended while the others still hold its
  // files, the control socket's lock among them: the new daemon would find
  // that lock taken. Gone means the lock is free.
  const auto lock_path = (dir_ / "ruvela.sock.lock").string();
  for (;;) {
    // Opened without O_CREAT, so a missing lock file counts as free and none is left behind by the
    // check.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) break;
    // The lock is tried without blocking; if it is obtained, the close releases it at once so that
    // the new daemon can take it. Both loops share the one deadline of 30 s.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed daemon still holds the socket's lock";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (while_down) while_down();
  start_daemon();
}

// Folds the path, inode, size and modification time of each entry into one number, used only to
// compare two moments. The inode reveals a file that was replaced by one of equal size and time.
// Names that local_tree() leaves out are included, so a download that is still growing shows as a
// change.
std::size_t ScenarioTest::local_signature() const {
  std::size_t h = 0;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root_, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // An entry that vanished since it was listed is skipped; its absence alters the result anyway.
    // lstat looks at a link itself and not at its target.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto item = fmt::format("{}|{}|{}|{}|{}", it->path().string(), st.st_ino, st.st_size, st.st_mtim.tv_sec,
                                  st.st_mtim.tv_nsec);
    h = h * 1099511628211ULL ^ std::hash<std::string>()(item);
  }
  return h;
}

// Idle, seen from outside: the status is "SYNCED", and for `quiet` seconds
// of test time (longer than the longest wait between two change-feed passes
// and than the delays before an upload) the emulator saw no request other
// than polling and the local tree did not change.
std::string ScenarioTest::daemon_busy_reason(double quiet) {
  const auto before = std::make_pair(activity(), local_signature());
  // The condition cannot become true, so this is a plain wait of `quiet` seconds of test time.
  wait_until([] { return false; }, quiet);
  const auto status = command({{"command", "get_app_status"}});
  if (!status || !status->is_string()) return "no answer to get_app_status";
  if (*status != "SYNCED") return "status " + status->get<std::string>();
  // The watcher log stays empty with a daemon, so activity() holds requests alone, and the
  // signature covers the local side. Asking for the status does not disturb the comparison,
  // because it goes over the socket and not to the emulator.
  if (std::make_pair(activity(), local_signature()) != before) return "activity went on";
  return "";
}

// ---- waiting ----

void ScenarioTest::watcher_barrier() {
  if (engine_as_daemon()) return;  // the daemon's watcher is its own
  // Real time: the kernel and the watcher's threads, not the engine. A
  // watcher started again (syncing resumed) may not watch the barrier folder
  // yet when the first name is written: another name is written then.
  for (int attempt = 0; attempt < 15; ++attempt) {
    // The counter gives a new name to each attempt and each call, so a late report of an earlier
    // name cannot end this wait. Once the name is reported, the events queued before it have
    // passed through the observed watcher. At most 15 attempts of 2 s are made, 30 s in all.
    const std::string name = fmt::format("b{}", ++barrier_count_);
    ruvela::testing::write_file(barrier_dir_ / name, "");
    if (log_->wait_barrier(name, std::chrono::seconds(2))) return;
  }
  FAIL() << "the watcher did not report the barrier folder's names";
}

// Counts the requests that matter and the watcher events. Only equality between two moments is of
// use: 12 before and 12 after means that nothing was added in between.
std::size_t ScenarioTest::activity() const {
  std::size_t requests = 0;
  for (const auto& e : cloud_->journal().entries()) {
    if (!is_background_request(e)) ++requests;
  }
  return requests + log_->count();
}

std::string ScenarioTest::busy_reason(double round) {
  // One round on the loop: the intake caught up, no changer registered, and
  // a change-feed pass triggered now ended with neither busy again. A round
  // whose engine never gets there in real time (RUVELA_ROUND_REAL_LIMIT
  // seconds, 300 unless set; the soak sets less) fails the wait.
  const auto limit = now() + round;
  double real_limit = 300.0;
  // atof gives 0 for text that is not a number, so an unusable value leaves the 300 s in place,
  // while "60" lowers the limit to 60.
  if (const char* set = std::getenv("RUVELA_ROUND_REAL_LIMIT"); set && std::atof(set) > 0) real_limit = std::atof(set);
  return async::run([this, limit]() -> async::Awaitable<std::string> {
           auto supervisor = syncer_->get_var(sync::SUPERVISOR);
           auto fs = syncer_->get_var(sync::FS);
           auto cloud = std::dynamic_pointer_cast<sync::CloudService>(syncer_->get_var(sync::CLOUD));
           // Names the first thing that still has work, local events before changers, and is empty
           // when there is none. It is asked again after each pause, as one can feed the other.
           const auto busy = [&]() -> std::string {
             if (const auto pending = fs->pending_events()) {
               return fmt::format("the local intake has {} event(s) to handle", pending);
             }
             if (!supervisor->is_idle()) return "changer works are registered";
             return "";
           };
           std::string reason;
           for (;;) {
             while (!(reason = busy()).empty()) {
               if (clock_.elapsed() > limit) co_return reason;
               auto pause = async::sleep(0.25);
               co_await std::move(pause);
             }
             // The counter is read before the trigger, so a pass that ends quickly is not missed.
             // The loop below then waits for the count to move.
             const int passes = cloud->poll_passes();
             cloud->trigger_poll_changes();
             while (cloud->poll_passes() == passes) {
               if (clock_.elapsed() > limit) co_return std::string("no change-feed pass ran");
               auto pause = async::sleep(0.25);
               co_await std::move(pause);
             }
             // Bounded by the round: a cloud service that waits for the user
             // (signing in again) is idle only once the prompt between
             // rounds is answered.
             auto idle = async::spawn([cloud] { return cloud->wait_to_idle(); });
             while (!idle.done()) {
               if (clock_.elapsed() > limit) {
                 idle.cancel();
                 co_return std::string("the cloud service is not idle");
               }
               auto pause = async::sleep(0.25);
               co_await std::move(pause);
             }
             // The cloud intake takes what the pass published before the loop
             // is idle again, which is when the test clock moves on.
             auto settle = async::sleep(0.25);
             co_await std::move(settle);
             // Only a pass that brought no new work ends the round well. Otherwise everything
             // starts over from the top, still under the same limit.
             if ((reason = busy()).empty()) co_return reason;
           }
         })
      .result(real_limit);
}

// Works alike for both kinds of engine, since only the socket path decides who answers. An empty
// result means that no reply came.
std::optional<nlohmann::json> ScenarioTest::command(const nlohmann::ordered_json& request) const {
  return headless::ipc_ruvela(request, 60);
}

// Lists errors first, then notices that ask for an action, then conflicts. A command that gets no
// reply adds nothing, so an empty list does not prove that the engine has no notices.
std::vector<nlohmann::json> ScenarioTest::notices() const {
  std::vector<nlohmann::json> out;
  const auto general = command({{"command", "get_notices"}});
  const auto conflicts = command({{"command", "get_conflicts"}});
  for (const char* type : {"ERROR", "ACTION"}) {
    if (general && general->contains(type)) {
      for (const auto& n : (*general)[type]) out.push_back(n);
    }
  }
  if (conflicts && conflicts->is_array()) {
    for (const auto& n : *conflicts) out.push_back(n);
  }
  return out;
}

// Returns the id of the first notice whose message contains the text. The notices are looked at
// once even with a limit of 0. The limit is in test time, while the pause between two looks is
// real time.
std::optional<std::int64_t> ScenarioTest::wait_for_notice(const std::string& text, double limit) {
  const double deadline = now() + limit;
  for (;;) {
    for (const auto& n : notices()) {
      if (n.value("message", std::string()).find(text) != std::string::npos) return n.at("id").get<std::int64_t>();
    }
    if (now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ScenarioTest::syncer_account_id() {
  // Read on the loop, where the engine lives. syncer_ is set by add_account() only when the engine
  // runs in this process.
  return on_loop([this]() -> async::Awaitable<std::string> { co_return syncer_->account().id; });
}

void ScenarioTest::answer_notice(std::int64_t id, const std::string& option_id) {
  const auto reply = command({{"command", "choose_notice_option"}, {"notice_id", id}, {"option_id", option_id}});
  // The reply must be the JSON value true; anything else, an error text for example, fails the
  // test and is printed.
  ASSERT_TRUE(reply && *reply == true) << (reply ? reply->dump() : "no reply");
}

// Calls done before the first pause and then every 0.1 s of test time. It runs inside the loop's
// coroutine, so it should be quick and must not wait for the loop itself. The result is false when
// the limit passes first.
bool ScenarioTest::wait_until(std::function<bool()> done, double limit) {
  const double deadline = now() + limit;
  return async::run([this, done, deadline]() -> async::Awaitable<bool> {
           while (!done()) {
             if (clock_.elapsed() > deadline) co_return false;
             auto pause = async::sleep(0.1);
             co_await std::move(pause);
           }
           co_return true;
         })
      .result(300.0);
}

bool ScenarioTest::poll_changes() {
  auto cloud = std::dynamic_pointer_cast<sync::CloudService>(syncer()->get_var(sync::CLOUD));
  const int passes = async::run([cloud]() -> async::Awaitable<int> {
                       // The count is taken and the pass triggered in one step on the loop, so the
                       // wait below cannot be satisfied by a pass that had already been counted.
                       const int before = cloud->poll_passes();
                       cloud->trigger_poll_changes();
                       co_return before;
                     }).result(60.0);
  return wait_until([cloud, passes] { return cloud->poll_passes() > passes; });
}

bool ScenarioTest::sync_until_idle(double limit) {
  const auto reason = wait_idle(limit);
  // A fatal failure has already been reported by the barrier or an assertion, so no second message
  // is added. Otherwise the last reason goes into the failure.
  if (::testing::Test::HasFatalFailure()) return false;
  if (reason.empty()) return true;
  ADD_FAILURE() << "not idle after " << limit << " s of test time: " << reason;
  return false;
}

// Runs rounds until one of them finds the engine idle and saw nothing happen from beginning to
// end. Returns an empty string then, and otherwise the reason of the last round. With no time to
// begin with, no round runs and the text says so.
std::string ScenarioTest::wait_idle(double limit, double round, const std::function<void()>& each_round) {
  const double deadline = now() + limit;
  std::string reason = "no round ran";
  while (now() < deadline) {
    if (each_round) each_round();
    // Counted after each_round, so requests already made on its behalf do not spoil the round, and
    // before the barrier, so that local events still on their way do.
    const auto before = activity();
    watcher_barrier();
    if (::testing::Test::HasFatalFailure()) return "the watcher barrier failed";
    try {
      reason = engine_as_daemon() ? daemon_busy_reason(30.0) : busy_reason(round);
    } catch (const std::exception& e) {
      return std::string("the round failed: ") + e.what();
    }
    // An idle engine alone is not enough: with 12 before and 13 after, something was done during
    // the round and may have set off more work, so another round follows.
    if (reason.empty() && activity() == before) return "";
    if (reason.empty()) reason = "activity went on";
  }
  return reason;
}

// ---- comparing ----

Tree ScenarioTest::local_tree() const {
  Tree tree;
  for (auto it = stdfs::recursive_directory_iterator(root_); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (fs::is_excluded(name)) {
      // Skipping the entry would not skip what lies below it; without this call the contents of an
      // excluded folder would still be listed.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const auto rel = stdfs::relative(it->path(), root_).string();
    if (it->is_directory()) {
      tree[rel] = {"D", ""};
    } else if (it->is_regular_file()) {
      tree[rel] = {"R", fakecloud::md5_hex(ruvela::testing::read_file(it->path()))};
    } else {
      // Neither a folder nor a regular file, such as a socket or a link without a target.
      // cloud_tree() has no such type, so the entry shows up as a difference.
      tree[rel] = {"?", ""};
    }
  }
  return tree;
}

Tree ScenarioTest::cloud_tree() const {
  Tree tree;
  // Folders still to be listed, each as its id and its path from the root. The root has an empty
  // path, so its children get no leading slash.
  std::deque<std::pair<std::string, std::string>> folders{{cloud_root_id(), ""}};
  auto& drive = cloud_->drive();
  while (!folders.empty()) {
    // Copied, not referenced, because the next line removes the element they come from.
    const auto [id, prefix] = folders.front();
    folders.pop_front();
    std::string token;
    do {
      auto page = drive.list(fmt::format("'{}' in parents and trashed = false", id), 1000, token);
      for (const auto& f : page.files) {
        const auto rel = prefix.empty() ? f["name"].get<std::string>() : prefix + "/" + f["name"].get<std::string>();
        const auto type = f.value("mimeType", "");
        const auto child = f["id"].get<std::string>();
        // Must be tested before the prefix below, which the folder type begins with as well.
        if (type == kFolderType) {
          tree[rel] = {"D", ""};
          folders.emplace_back(child, rel);
        } else if (type.rfind("application/vnd.google-apps.", 0) == 0) {
          // These documents have no file content to hash, so only their kind is noted.
          // local_tree() does not produce this type, so they are reported as a difference.
          tree[rel] = {"G", ""};
        } else {
          tree[rel] = {"R", fakecloud::md5_hex(drive.content(child))};
        }
      }
      // A missing token becomes an empty one, which ends the loop; a folder with 2500 items takes
      // three pages.
      token = page.next_page_token.value_or("");
    } while (!token.empty());
  }
  return tree;
}

::testing::AssertionResult ScenarioTest::trees_equal() const {
  const auto differences = tree_differences(local_tree(), cloud_tree());
  if (differences.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "the local and cloud trees differ:";
  for (const auto& d : differences) failure << "\n  " << d;
  return failure;
}

std::vector<std::string> ScenarioTest::leftover_downloads() const {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root_)) {
    // Walks all names, including those that local_tree() leaves out, so a partial download is
    // found even where the comparison of the trees would not show it.
    if (entry.path().filename().string().ends_with(sync::Syncer::SUB_DL_EXT)) {
      out.push_back(stdfs::relative(entry.path(), root_).string());
    }
  }
  return out;
}

void ScenarioTest::expect_converged() const {
  // Both are EXPECTs, so a test that fails the first still reports the second.
  EXPECT_TRUE(trees_equal());
  EXPECT_EQ(leftover_downloads(), std::vector<std::string>());
}

// Returns the journal entries that pass all three filters, in the journal's order. "*" accepts any
// method, the path is matched as a glob, and query_part is a plain piece of text, with an empty
// one accepting any query. Polling requests are not left out.
std::vector<fakecloud::JournalEntry> ScenarioTest::requests(const std::string& method, const std::string& path_glob,
                                                            const std::string& query_part) const {
  std::vector<fakecloud::JournalEntry> out;
  for (const auto& e : cloud_->journal().entries()) {
    if (method != "*" && e.method != method) continue;
    if (!fakecloud::glob_match(path_glob, e.path)) continue;
    if (!query_part.empty() && e.query.find(query_part) == std::string::npos) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> ScenarioTest::trash_list() const {
  // trash-list prints "<date> <time> <original path>" per item.
  const auto listing = utils::run_process({"trash-list"});
  std::vector<std::string> paths;
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    // The first space followed by a slash marks the start of the path, so later spaces in it are
    // kept: "D T /x/a b" gives "/x/a b". Lines without one are not items and are passed over.
    const auto slash = line.find(" /");
    if (slash != std::string::npos) paths.push_back(line.substr(slash + 1));
  }
  return paths;
}

}  // namespace ruvela::scenario
