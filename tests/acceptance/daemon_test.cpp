// The real ruvela-headless binary with a temporary HOME and its own socket,
// driven through its command line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "headless/ipc.h"
#include "support/stale_socket.h"
#include "utils/process.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status;
  std::string output;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("ruvela-accept-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    socket_ = (home_ / "ctl.sock").string();
    setenv("RUVELA_SOCKET_PATH", socket_.c_str(), 1);
    // A stand-in crontab, so that the first run's start-at-boot entry lands in
    // the test's HOME, never in the real user's crontab.
    fs::create_directories(home_ / "bin");
    std::ofstream tool(home_ / "bin/crontab");
    tool << "#!/bin/sh\n"
            "if [ \"$1\" = -l ]; then cat \"$HOME/crontab\" 2>/dev/null && exit 0; echo 'no crontab for tester' >&2; exit 1; fi\n"
            "cat \"$1\" > \"$HOME/crontab\"\n";
    tool.close();
    fs::permissions(home_ / "bin/crontab", fs::perms::owner_all);
  }

  void TearDown() override {
    // Whatever is still running for this test's socket goes away.
    if (ruvela::headless::is_running()) run_cli({"quit"});
    wait_for([&] { return !ruvela::headless::is_running(); }, 15);
    kill_leftovers();
    unsetenv("RUVELA_SOCKET_PATH");
    fs::remove_all(home_);
  }

  std::vector<std::string> environment() const {
    return {"HOME=" + home_.string(), "RUVELA_SOCKET_PATH=" + socket_,
            "PATH=" + (home_ / "bin").string() + ":" + fs::path(RUVELA_BINARY).parent_path().string() + ":/usr/bin:/bin",
            // The sanitizer runtime of the test build: report, do not stop on leaks of a killed daemon.
            "ASAN_OPTIONS=detect_leaks=0"};
  }

  // Starts the program and returns its pid; its standard output and error go to
  // `log`. `as_from_path` gives it the bare name as argv[0], as a shell does
  // when it finds the program on PATH.
  pid_t spawn(std::vector<std::string> args, const fs::path& log, bool as_from_path = false,
              std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv = {as_from_path ? "ruvela-headless" : RUVELA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    auto env = environment();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, RUVELA_BINARY, &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  Outcome run_cli(std::vector<std::string> args, bool as_from_path = false) {
    auto log = home_ / "cli.log";
    pid_t pid = spawn(std::move(args), log, as_from_path);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(log)};
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits for a real process (no system delay is involved), polling briefly.
  static bool wait_for(const std::function<bool()>& pred, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return pred();
  }

  bool alive() {
    auto r = ruvela::headless::ipc_ruvela(nlohmann::ordered_json{{"command", "is_alive"}}, 5);
    return r && *r == true;
  }

  fs::path out_txt(const std::string& profile_folder = "Ruvela-headless") const {
    return home_ / ".config" / profile_folder / "out.txt";
  }

  void kill_leftovers() {
    auto found = ruvela::utils::run_process({"pgrep", "-f", "ruvela-headless start"});
    std::istringstream ids(found.output);
    for (std::string pid; ids >> pid;) {
      std::ifstream env("/proc/" + pid + "/environ", std::ios::binary);
      std::string entry;
      while (std::getline(env, entry, '\0')) {
        if (entry == "RUVELA_SOCKET_PATH=" + socket_) kill(std::stoi(pid), SIGKILL);
      }
    }
  }

  fs::path home_;
  std::string socket_;
};

TEST_F(DaemonTest, StartDetachesRefusesASecondAndQuitsCleanly) {
  auto started = run_cli({"start"});
  EXPECT_EQ(started.status, 0);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));

  struct stat st{};
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home_ / ".config/Ruvela-headless").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = run_cli({"start"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output, "Ruvela is already running.\n");

  auto quit = run_cli({"quit"});
  EXPECT_EQ(quit.status, 0);
  ASSERT_TRUE(wait_for([&] { return read(out_txt()).find("clean exit") != std::string::npos; }, 30));
  EXPECT_TRUE(wait_for([&] { return !fs::exists(socket_); }, 5));
  EXPECT_TRUE(wait_for([&] { return !ruvela::headless::is_running(); }, 10));

  auto log = read(out_txt());
  for (const char* line : {"starting client", "core started", "quitting", "core stopped", "clean exit"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_LT(log.find("quitting"), log.find("core stopped"));
}

TEST_F(DaemonTest, FirstRunAddsStartAtBootAndSettingsAnswerOnTheSocket) {
  ASSERT_EQ(run_cli({"start"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  EXPECT_EQ(read(home_ / "crontab"), "\n@reboot ruvela-headless start >/dev/null 2>&1\n");
  auto settings = ruvela::headless::ipc_ruvela(nlohmann::ordered_json{{"command", "get_app_settings"}});
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["run_on_startup"], true);
  EXPECT_EQ((*settings)["proxy_config"]["mode"], "SYSTEM");
  auto saved = ruvela::headless::ipc_ruvela(
      nlohmann::ordered_json{{"command", "set_proxy"}, {"mode", "MANUAL"}, {"type", "HTTP"}, {"host", "proxy.local"},
                             {"port", 3128}, {"username", "u"}, {"password", "pa55word"}});
  ASSERT_TRUE(saved);
  auto proxy = ruvela::headless::ipc_ruvela(nlohmann::ordered_json{{"command", "get_app_setting"}, {"key", "proxy_config"}});
  ASSERT_TRUE(proxy);
  EXPECT_EQ((*proxy)["password"], "***");
  // Refused: nothing answered, nothing stored.
  EXPECT_FALSE(ruvela::headless::ipc_ruvela(
      nlohmann::ordered_json{{"command", "save_app_setting"}, {"key", "no_such_setting"}, {"value", true}}));
  EXPECT_EQ(run_cli({"quit"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return read(out_txt()).find("clean exit") != std::string::npos; }, 30));
  EXPECT_EQ(read(out_txt()).find("pa55word"), std::string::npos);
}

TEST_F(DaemonTest, CommandsWithoutADaemonSayItIsNotRunning) {
  auto quit = run_cli({"quit"});
  EXPECT_EQ(quit.status, 1);
  EXPECT_EQ(quit.output, "Ruvela doesn't seem to be running. Start it first.\n");
}

TEST_F(DaemonTest, InterruptStopsAForegroundDaemon) {
  auto log = home_ / "fg.log";
  pid_t pid = spawn({"start", "--no-daemon"}, log);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  kill(pid, SIGINT);
  kill(pid, SIGINT);  // a second interrupt is ignored
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(socket_));
  auto text = read(log);
  EXPECT_NE(text.find("core stopped"), std::string::npos);
  EXPECT_NE(text.find("clean exit"), std::string::npos);
  EXPECT_FALSE(fs::exists(out_txt()));  // it stayed in the terminal
}

TEST_F(DaemonTest, StaleSocketDoesNotBlockStart) {
  ASSERT_TRUE(ruvela::testing::make_stale_socket(socket_));

  EXPECT_EQ(run_cli({"start"}).status, 0);
  EXPECT_TRUE(wait_for([&] { return alive(); }, 30));
}

TEST_F(DaemonTest, DaemonStartedThroughPathIsFound) {
  EXPECT_EQ(run_cli({"start", "--profile", "dev"}, /*as_from_path=*/true).status, 0);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  EXPECT_TRUE(fs::exists(out_txt("Ruvela-dev")));
  EXPECT_FALSE(fs::exists(home_ / ".config/Ruvela-headless"));
  auto second = run_cli({"start"});
  EXPECT_EQ(second.output, "Ruvela is already running.\n");
}

TEST_F(DaemonTest, EnvironmentVariableDefaultsReachCommandOptions) {
  // RUVELA_HEADLESS_START_NO_DAEMON=1 keeps the daemon in the foreground.
  pid_t pid = spawn({"start"}, home_ / "fg.log", false, {"RUVELA_HEADLESS_START_NO_DAEMON=1"});
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  // Still our child: it did not detach.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

TEST_F(DaemonTest, SyncCommandsAnswerAndThePausedFlagSurvivesARestart) {
  const auto ask = [](nlohmann::ordered_json request) { return ruvela::headless::ipc_ruvela(request); };
  ASSERT_EQ(run_cli({"start"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  EXPECT_EQ(ask({{"command", "get_accounts"}}), nlohmann::ordered_json::array());
  EXPECT_EQ(ask({{"command", "get_notices"}}),
            (nlohmann::ordered_json{{"ERROR", nlohmann::ordered_json::array()},
                                    {"ACTION", nlohmann::ordered_json::array()}}));
  EXPECT_EQ(ask({{"command", "get_conflicts"}}), nlohmann::ordered_json::array());
  EXPECT_EQ(ask({{"command", "retry_all"}}), true);
  EXPECT_EQ(ask({{"command", "dismiss_all"}}), true);
  // An unknown notice is refused without a reply; an unknown account with a clear error.
  EXPECT_FALSE(ask({{"command", "choose_notice_option"}, {"notice_id", 12345}, {"option_id", "RETRY"}}));
  const auto removed = ask({{"command", "remove_account"}, {"account_id", "nobody"}});
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["type"], "UnknownAccountError");
  EXPECT_EQ((*removed)["message"], "No account with ID nobody is being synced.");

  const auto prefs = ask({{"command", "set_export_option"}, {"account_id", "nobody"}, {"export_option", "LINK"}});
  ASSERT_TRUE(prefs);
  EXPECT_EQ((*prefs)["type"], "UnknownAccountError");

  EXPECT_EQ(ask({{"command", "pause"}}), true);
  const auto settings_db = home_ / ".config/Ruvela-headless/settings.db";
  const auto paused = [&] {
    auto r = ruvela::utils::run_process(
        {"sqlite3", settings_db.string(), "SELECT CAST(encoded_value AS TEXT) FROM settings WHERE key = 'paused'"});
    return r.output;
  };
  EXPECT_EQ(run_cli({"quit"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return !ruvela::headless::is_running(); }, 30));
  EXPECT_EQ(paused(), "true\n");
  ASSERT_EQ(run_cli({"start"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  EXPECT_EQ(ask({{"command", "get_accounts"}}), nlohmann::ordered_json::array());  // answered once syncing started
  EXPECT_EQ(ask({{"command", "resume"}}), true);
  EXPECT_EQ(run_cli({"quit"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return !ruvela::headless::is_running(); }, 30));
  EXPECT_EQ(paused(), "false\n");
}
