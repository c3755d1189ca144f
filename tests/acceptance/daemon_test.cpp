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
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakecloud/launch.h"
#include "headless/ipc.h"
#include "net/uri.h"
#include "support/daemon_processes.h"
#include "support/lock_holder.h"
#include "support/stale_socket.h"
#include "support/stand_in_crontab.h"
#include "utils/process.h"

namespace fs = std::filesystem;

namespace {

// What a finished command left behind. A status of -1 stands for both a run killed at its time
// limit and one ended by a signal; `output` holds standard output and error together, in the order
// they were written.
struct Outcome {
  int status;
  std::string output;
};

// Gives each test a home folder and a control socket of its own. The tests act on the daemon in
// two ways: run_cli and spawn start the real program with the environment built here, while
// ipc_ruvela and is_running are called inside the test process. Both must name the same socket, so
// the path goes into the child's environment and into this process's own.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps parallel runs apart and the test name keeps tests apart. The name also counts
    // towards the socket path, which on Linux has to fit the 107 usable bytes of a sockaddr_un, so
    // a very long test name would make the socket unusable.
    home_ = fs::temp_directory_path() /
            ("ruvela-accept-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    // The name of a parameterized test holds a '/', as in
    // "ExitsWithStatusOneAndSaysWhy/socket_folder_missing", so home_ can be two levels deep and
    // one create_directory would not do.
    fs::create_directories(home_);
    socket_ = (home_ / "ctl.sock").string();
    // The socket calls made from the test itself take no path argument; this variable points them
    // at the daemon of this test.
    setenv("RUVELA_SOCKET_PATH", socket_.c_str(), 1);
    ruvela::testing::write_stand_in_crontab(home_ / "bin");
  }

  void TearDown() override {
    // Whatever is still running for this test's socket goes away.
    if (ruvela::headless::is_running()) run_cli({"quit"});
    // A daemon that honours the quit request gets up to 15 seconds to end by itself; only then are
    // survivors killed. The variable is unset after these checks because they look up the socket
    // through it, and the folder goes last because run_cli writes its log there.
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
    // The pointers refer to the strings' own buffers, so `argv` must not change between here and
    // posix_spawn. The same holds for `env`, which is why the extra entries are merged before its
    // pointers are taken.
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    auto env = environment();
    for (const auto& extra : extra_env) {
      // The name keeps its '=', so "PATH=/x" gives "PATH=" and replaces only that entry, not one
      // whose name merely begins with PATH. Every extra entry therefore has to contain an '='.
      const auto name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      env.push_back(extra);
    }
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The log is emptied at each start, so a reader sees only the latest run that was given this
    // file.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Error output duplicates the descriptor opened just before, so both streams share one file
    // offset and do not overwrite each other. The order of these two actions matters.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // The program is always executed by its full path; `as_from_path` changes only the argv[0] it
    // sees, and with it the command line shown to process searches.
    int rc = posix_spawn(&pid, RUVELA_BINARY, &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  // Runs the command and waits for it, at most `limit` seconds (then kills it: status -1).
  Outcome run_cli(std::vector<std::string> args, bool as_from_path = false, std::vector<std::string> extra_env = {},
                  double limit = 120) {
    // Successive commands reuse this file, so the output has to be read before the next run_cli,
    // as the returned Outcome does.
    auto log = home_ / "cli.log";
    pid_t pid = spawn(std::move(args), log, as_from_path, std::move(extra_env));
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended, which
    // also reaps it. wait_for stops at the first true, so the child is not waited for twice. For a
    // detached start this child is only the launcher; the daemon lives on.
    if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be ignored, so this blocking wait ends soon, and it keeps a zombie from
      // staying behind.
      waitpid(pid, &status, 0);
      return {-1, read(log)};
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(log)};
  }

  // The daemon processes of this test (found by their socket), zombies aside.
  std::vector<pid_t> daemon_pids() const { return ruvela::testing::daemon_pids(socket_); }

  // A file that does not exist reads as an empty string, so callers can poll a log that the daemon
  // has yet to create.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits for a real process (no system delay is involved), polling briefly.
  static bool wait_for(const std::function<bool()>& pred, double seconds) {
    // The steady clock is used so that a change of the system time neither shortens nor stretches
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // One last look after the deadline: a condition that became true during the final sleep still
    // counts, and even a limit of 0 checks once.
    return pred();
  }

  bool alive() {
    auto r = ruvela::headless::ipc_ruvela(nlohmann::ordered_json{{"command", "is_alive"}}, 5);
    // No reply at all and a reply other than true both count as not alive, so polling can begin
    // before the socket exists.
    return r && *r == true;
  }

  fs::path out_txt(const std::string& profile_folder = "Ruvela-headless") const {
    return home_ / ".config" / profile_folder / "out.txt";
  }

  // The last resort of TearDown, and of tests that must not hand a daemon on to their next case.
  // pgrep matches every such daemon on the machine, including a developer's own or one of a
  // parallel test, so a process is killed only if its environment names this test's socket.
  void kill_leftovers() {
    auto found = ruvela::utils::run_process({"pgrep", "-f", "ruvela-headless start"});
    std::istringstream ids(found.output);
    for (std::string pid; ids >> pid;) {
      // The process may have ended since pgrep listed it; the file then fails to open and the loop
      // below reads nothing.
      std::ifstream env("/proc/" + pid + "/environ", std::ios::binary);
      std::string entry;
      // Entries in /proc/<pid>/environ are separated by NUL bytes, not newlines. Comparing whole
      // entries keeps a socket path that merely begins like this one from matching.
      while (std::getline(env, entry, '\0')) {
        if (entry == "RUVELA_SOCKET_PATH=" + socket_) kill(std::stoi(pid), SIGKILL);
      }
    }
  }

  fs::path home_;
  std::string socket_;
};

// Follows one daemon through its life: a detached start, the access modes of its socket and
// folder, a refused second start, and a quit that leaves neither process nor socket.
TEST_F(DaemonTest, StartDetachesRefusesASecondAndQuitsCleanly) {
  auto started = run_cli({"start"});
  EXPECT_EQ(started.status, 0);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));

  struct stat st{};
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. Only the owner may reach the
  // socket or enter the data folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home_ / ".config/Ruvela-headless").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = run_cli({"start"});
  EXPECT_EQ(second.status, 0);
  // Finding a daemon already there is not an error: the status stays 0, and the exact comparison
  // also rules out any further output, such as warnings.
  EXPECT_EQ(second.output, "Ruvela is already running.\n");
  // Found without pgrep or ps on PATH.
  auto bare = run_cli({"start"}, false, {"PATH=" + (home_ / "bin").string()});
  EXPECT_EQ(bare.output, "Ruvela is already running.\n");

  ASSERT_EQ(daemon_pids().size(), 1u);
  auto quit = run_cli({"quit"});
  EXPECT_EQ(quit.status, 0);
  EXPECT_EQ(quit.output, "");
  // quit returned only once the daemon had ended.
  EXPECT_TRUE(daemon_pids().empty());
  ASSERT_TRUE(wait_for([&] { return read(out_txt()).find("clean exit") != std::string::npos; }, 30));
  EXPECT_TRUE(wait_for([&] { return !fs::exists(socket_); }, 5));
  EXPECT_TRUE(wait_for([&] { return !ruvela::headless::is_running(); }, 10));

  auto log = read(out_txt());
  for (const char* line : {"starting client", "core started", "quitting", "core stopped", "clean exit"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // find returns npos, the largest value, for a missing text, so a log without "quitting" fails
  // here too.
  EXPECT_LT(log.find("quitting"), log.find("core stopped"));
}

TEST_F(DaemonTest, FirstRunAddsStartAtBootAndSettingsAnswerOnTheSocket) {
  ASSERT_EQ(run_cli({"start"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  // The exact text matters: an empty line, then one entry that calls the program by its bare name,
  // so at boot it is looked up on PATH. Discarding the output keeps cron from mailing it.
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
  // The stored password is never handed back in clear; the reply carries a fixed mask, whatever
  // the length of the password.
  EXPECT_EQ((*proxy)["password"], "***");
  // Refused: nothing answered, nothing stored.
  EXPECT_FALSE(ruvela::headless::ipc_ruvela(
      nlohmann::ordered_json{{"command", "save_app_setting"}, {"key", "no_such_setting"}, {"value", true}}));
  EXPECT_EQ(run_cli({"quit"}).status, 0);
  // Waiting for the last line of the run first makes the search below cover everything the daemon
  // wrote, its shutdown included.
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
  // The signals may only be sent once the daemon answers; sent earlier, they could end the program
  // before it has set up its handling of them.
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  kill(pid, SIGINT);
  kill(pid, SIGINT);  // a second interrupt is ignored
  int status = 0;
  // In the foreground the daemon is a direct child, so its exit status can be collected here. Once
  // this returns, the socket and log checks need no polling.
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
  // A socket file on which nobody listens, as a killed daemon leaves it. The start has to take the
  // path over instead of failing because the file exists.
  ASSERT_TRUE(ruvela::testing::make_stale_socket(socket_));

  EXPECT_EQ(run_cli({"start"}).status, 0);
  EXPECT_TRUE(wait_for([&] { return alive(); }, 30));
}

TEST_F(DaemonTest, DaemonStartedThroughPathIsFound) {
  EXPECT_EQ(run_cli({"start", "--profile", "dev"}, /*as_from_path=*/true).status, 0);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  EXPECT_TRUE(fs::exists(out_txt("Ruvela-dev")));
  EXPECT_FALSE(fs::exists(home_ / ".config/Ruvela-headless"));
  // This start names no profile, yet it finds the daemon of profile "dev": both use the same
  // socket, and that decides, not the profile folder.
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


// ---- failed starts: a status of 1 and the reason on standard error ----

struct FailedStart {
  // Becomes the last part of the test's name, for which GoogleTest accepts only letters, digits
  // and underscores.
  const char* name;
  // Plants what makes the start fail; gives extra environment entries.
  std::function<std::vector<std::string>(DaemonTest&)> plant;
  // A part of the expected reason; the test looks for it anywhere in the output, after checking
  // the common opening separately.
  std::string message;
  // Whether the start is tried a second time without --no-daemon, where the reason has to travel
  // from the background process back to the launcher.
  bool also_detached;
};

// The plant functions are plain lambdas outside the class, so they cannot reach the fixture's
// protected members. They cast the DaemonTest they receive to this class and use its public
// accessors; the cast is valid because the test body passes itself.
class FailedStartTest : public DaemonTest, public ::testing::WithParamInterface<FailedStart> {
 public:
  fs::path data_dir() const { return home_ / ".config/Ruvela-headless"; }
  const std::string& socket() const { return socket_; }
  fs::path home() const { return home_; }
  // Owns the helper that keeps a lock on settings.db. It has to last through every start of the
  // case and is released when the fixture is destroyed, which is after TearDown.
  std::unique_ptr<ruvela::testing::LockHolder> holder;
  // The descriptor from listen_at, closed at the end of the test; -1 means that the case has no
  // listener.
  int listener = -1;
};

TEST_P(FailedStartTest, ExitsWithStatusOneAndSaysWhy) {
  const auto& c = GetParam();
  // The obstacle is planted once and meets both starts, so the refused foreground start must leave
  // it in place for the detached one to fail on the same thing.
  const auto extra_env = c.plant(*this);
  for (const bool detached : {false, true}) {
    if (detached && !c.also_detached) continue;
    std::vector<std::string> args = {"start"};
    if (!detached) args.push_back("--no-daemon");
    const auto outcome = run_cli(args, false, extra_env, 60);
    // For a detached start this is the launcher's status, so the launcher has to learn how the
    // daemon fared before it exits.
    EXPECT_EQ(outcome.status, 1) << (detached ? "detached: " : "no-daemon: ") << outcome.output;
    EXPECT_NE(outcome.output.find("Ruvela could not start: "), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
    // A refused start must not leave a process behind; the short wait allows a background process
    // time to finish ending.
    EXPECT_TRUE(wait_for([&] { return daemon_pids().empty(); }, 10));
  }
  if (listener >= 0) close(listener);
}

// Plays a foreign program on the socket. It never accepts: the kernel completes connections into
// the queue of five, so a client gets connected but no reply comes. Returns the listening
// descriptor, or -1 on failure.
int listen_at(const std::string& path) {
  // Close-on-exec keeps the programs started later from inheriting the listener; a surviving copy
  // would keep the socket open after the test closes its own.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is left out of the copy, so the path stays terminated. A
  // longer path would be cut, not refused.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 5) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedStartTest,
    ::testing::Values(
        FailedStart{"settings_db_is_a_folder",
                    [](DaemonTest& t) {
                      // A folder sits where the database file belongs, so opening it fails
                      // whatever the access rights.
                      fs::create_directories(static_cast<FailedStartTest&>(t).data_dir() / "settings.db");
                      return std::vector<std::string>{};
                    },
                    "Is a directory", true},
        FailedStart{"settings_db_is_a_link",
                    [](DaemonTest& t) {
                      auto& f = static_cast<FailedStartTest&>(t);
                      fs::create_directories(f.data_dir());
                      std::ofstream(f.home() / "notes.txt") << "notes";
                      fs::permissions(f.home() / "notes.txt", fs::perms(0644));
                      // The link leads to an existing regular file, so the refusal has to come
                      // from its being a link and not from a missing target.
                      fs::create_symlink(f.home() / "notes.txt", f.data_dir() / "settings.db");
                      return std::vector<std::string>{};
                    },
                    "symbolic link", false},
        FailedStart{"settings_db_locked_by_another_process",
                    [](DaemonTest& t) {
                      auto& f = static_cast<FailedStartTest&>(t);
                      fs::create_directories(f.data_dir());
                      // The file has to exist before the holder can lock it; an empty one is
                      // enough.
                      std::ofstream(f.data_dir() / "settings.db").close();
                      f.holder = std::make_unique<ruvela::testing::LockHolder>(f.data_dir() / "settings.db");
                      EXPECT_TRUE(f.holder->locked());
                      return std::vector<std::string>{};
                    },
                    "another Ruvela app is currently running", true},
        FailedStart{"socket_path_too_long",
                    [](DaemonTest& t) {
                      auto& f = static_cast<FailedStartTest&>(t);
                      // The last component alone has 120 characters, so the path passes the limit
                      // of 107 however short the temporary folder is. The entry replaces the usual
                      // socket path in the child's environment.
                      return std::vector<std::string>{"RUVELA_SOCKET_PATH=" + (f.home() / std::string(120, 's')).string()};
                    },
                    "the path is longer than 107 bytes", false},
        FailedStart{"socket_folder_missing",
                    [](DaemonTest& t) {
                      auto& f = static_cast<FailedStartTest&>(t);
                      return std::vector<std::string>{"RUVELA_SOCKET_PATH=" + (f.home() / "missing/ctl.sock").string()};
                    },
                    "its folder does not exist", false},
        FailedStart{"a_file_at_the_socket_path",
                    [](DaemonTest& t) {
                      std::ofstream(static_cast<FailedStartTest&>(t).socket()) << "user data";
                      return std::vector<std::string>{};
                    },
                    "is not a socket", true},
        FailedStart{"another_program_answers_on_the_socket",
                    [](DaemonTest& t) {
                      auto& f = static_cast<FailedStartTest&>(t);
                      f.listener = listen_at(f.socket());
                      EXPECT_GE(f.listener, 0);
                      return std::vector<std::string>{};
                    },
                    "Another program answers on the control socket", false},
        FailedStart{"socket_of_another_user",
                    [](DaemonTest& t) {
                      auto& f = static_cast<FailedStartTest&>(t);
                      EXPECT_TRUE(ruvela::testing::make_stale_socket(f.socket()));
                      // Giving a file to another user takes root or CAP_CHOWN on Linux, so this
                      // case depends on the rights of the test run. lchown changes the path itself
                      // and would not follow a link.
                      EXPECT_EQ(lchown(f.socket().c_str(), 65534, 65534), 0);
                      return std::vector<std::string>{};
                    },
                    "belongs to nobody (uid 65534)", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DaemonTest, PlantedFilesAreKeptWhenTheStartIsRefused) {
  std::ofstream(socket_) << "user data";
  EXPECT_EQ(run_cli({"start", "--no-daemon"}, false, {}, 60).status, 1);
  // Unchanged contents show that the file was neither removed nor replaced by a socket, as happens
  // to a stale socket at the same path.
  EXPECT_EQ(read(socket_), "user data");
}

// A profile names a folder under ~/.config; anything but a plain name, and a
// debug level that is not a whole number, is refused before anything starts.
TEST_F(DaemonTest, BadProfileNamesAndDebugLevelsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  // Each value comes in by option or by environment variable, and both ways must be checked alike.
  // ".." has no '/', so it needs a rule of its own, and a variable that is set but empty is
  // refused rather than taken as unset.
  const std::vector<Case> cases = {
      {{"--profile", "../.."}, {}, "holds '/'"},
      {{"--profile", ".."}, {}, "names a folder"},
      {{"--profile", "a/b"}, {}, "holds '/'"},
      {{}, {"RUVELA_PROFILE="}, "is empty"},
      {{}, {"RUVELA_PROFILE=../../.."}, "holds '/'"},
      {{"--debug", "-5"}, {}, "allowed are 0 (info), 1 (debug) and 2 or more"},
      {{}, {"RUVELA_DEBUG=abc"}, "allowed are 0 (info), 1 (debug) and 2 or more"},
  };
  // A daemon gives its data folder tight access rights. If a profile led out of ~/.config, those
  // could land on the home folder itself, so its mode is recorded to be compared after every case.
  struct stat home_before{};
  ASSERT_EQ(stat(home_.c_str(), &home_before), 0);
  for (const auto& c : cases) {
    std::vector<std::string> args = {"start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto outcome = run_cli(args, false, c.env, 30);
    EXPECT_NE(outcome.status, 0) << c.message;
    EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
    EXPECT_TRUE(daemon_pids().empty()) << c.message;
    // Even the parent folder must not be created, which shows that the check comes before any work
    // on disk. This also relies on the earlier cases having left nothing.
    EXPECT_FALSE(fs::exists(home_ / ".config")) << c.message;
    struct stat home_after{};
    ASSERT_EQ(stat(home_.c_str(), &home_after), 0);
    EXPECT_EQ(home_after.st_mode, home_before.st_mode);
    // If a case wrongly started a daemon, it must not answer for the next one.
    kill_leftovers();
  }
}

// ---- quit: confirmed and ended, or status 1 ----

TEST_F(DaemonTest, QuitFailsWhenTheDaemonDoesNotConfirm) {
  struct Case {
    const char* name;
    // Makes the running daemon unable to answer, by way of its socket or its process, while the
    // process stays in existence.
    std::function<void(pid_t daemon)> make_deaf;
  };
  const std::vector<Case> cases = {
      {"socket no longer served",
       [&](pid_t) {
         // The daemon keeps listening on the socket it opened, but the path now leads to a
         // different one that nobody serves, so connections no longer reach it.
         fs::remove(socket_);
         // In a lambda this assertion returns from the lambda only; the test itself would go on to
         // the quit command.
         ASSERT_TRUE(ruvela::testing::make_stale_socket(socket_));
       }},
      {"stopped daemon", [](pid_t daemon) { kill(daemon, SIGSTOP); }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run_cli({"start"}).status, 0) << c.name;
    const auto pids = daemon_pids();
    ASSERT_EQ(pids.size(), 1u) << c.name;
    c.make_deaf(pids[0]);
    // A wait of one second is enough, since no confirmation can come from either case.
    const auto quit = run_cli({"quit", "--timeout", "1"});
    EXPECT_EQ(quit.status, 1) << c.name;
    EXPECT_NE(quit.output.find("Ruvela did not confirm the quit request"), std::string::npos) << quit.output;
    // SIGKILL also ends a stopped process, whereas SIGTERM would stay pending until it was
    // continued.
    kill(pids[0], SIGKILL);
    EXPECT_TRUE(wait_for([&] { return daemon_pids().empty(); }, 10));
    // A killed daemon cannot tidy up, so the socket file is removed here to give the next case a
    // fresh start.
    fs::remove(socket_);
  }
}

// ---- signals and output ----

class SignalTest : public DaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, StopsCleanlyAndRemovesTheSocket) {
  auto log = home_ / "fg.log";
  pid_t pid = spawn({"start", "--no-daemon"}, log);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  kill(pid, GetParam());
  int status = 0;
  waitpid(pid, &status, 0);
  // Both signals end a process by default. A normal exit therefore shows that the daemon caught
  // the signal and went through its own shutdown.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_NE(read(log).find("clean exit"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGHUP"); });

// `start --no-daemon 2>&1 | head -1`: the reader goes away, the daemon stays.
TEST_F(DaemonTest, AClosedOutputPipeDoesNotStopTheDaemon) {
  // Close-on-exec matters for the reading end: if the daemon inherited it, the pipe would still
  // have a reader and its writes would never fail. The dup2 actions below give the child
  // descriptors 1 and 2 without that flag.
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> argv = {RUVELA_BINARY, "start", "--no-daemon", "--debug", "1"};
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  auto env = environment();
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, RUVELA_BINARY, &fa, nullptr, av.data(), ev.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The test drops its own writing end, so if the daemon dies before it prints a line, the read
  // below sees the end of the pipe instead of waiting forever.
  close(out[1]);
  char c = 0;
  // One byte at a time, so that nothing past the first newline is taken. The `::` is needed
  // because the fixture has a read function of its own.
  while (::read(out[0], &c, 1) == 1 && c != '\n') {
  }
  close(out[0]);  // like `head -1` after its line
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(alive());  // each request writes a debug line
  // A result of 0 means that the child is still running. From the moment the reader closed, a
  // write raises SIGPIPE, which would end a process that leaves it at its default.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST_F(DaemonTest, QuitThenStartAtOnceFindsEverythingFree) {
  ASSERT_EQ(run_cli({"start"}).status, 0);
  // Asked once, without polling: a start may return only when the daemon already answers.
  ASSERT_TRUE(alive());
  ASSERT_EQ(run_cli({"quit"}).status, 0);
  EXPECT_TRUE(daemon_pids().empty());
  // No pause comes before this start, so it fails if quit returns while the old daemon still holds
  // the socket or the lock on its database.
  const auto again = run_cli({"start"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(alive());
}

}  // namespace

TEST_F(DaemonTest, SyncCommandsAnswerAndThePausedFlagSurvivesARestart) {
  // Yields an optional. Compared directly with a value, as below, a missing reply counts as
  // unequal, so these checks also prove that an answer came.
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
  // The error arrives as an ordinary reply with a type and a message, unlike the refused notice
  // above, which gets no reply at all.
  EXPECT_EQ((*removed)["type"], "UnknownAccountError");
  EXPECT_EQ((*removed)["message"], "No account with ID nobody is being synced.");

  const auto prefs = ask({{"command", "set_export_option"}, {"account_id", "nobody"}, {"export_option", "LINK"}});
  ASSERT_TRUE(prefs);
  EXPECT_EQ((*prefs)["type"], "UnknownAccountError");

  // Status questions, answered on the core loop.
  EXPECT_EQ(ask({{"command", "get_app_status"}}), "SYNCED");
  EXPECT_EQ(ask({{"command", "get_progress_items"}}), nlohmann::ordered_json::array());
  EXPECT_EQ(ask({{"command", "get_file_status"}, {"full_path", "/"}}), "UNKNOWN");
  EXPECT_EQ(ask({{"command", "context_menu_items"}, {"full_path", "~"}}),
            nlohmann::json::parse(R"(["Ruvela", [["Sync", "add_to_ruvela"]]])"));
  // Here the request is named under "method" instead of "command". The expected answer is a reply
  // that holds null, which is not the same as no reply.
  EXPECT_EQ(ask({{"method", "open_cloud"}, {"full_path", "~/x"}}), nlohmann::json(nullptr));

  EXPECT_EQ(ask({{"command", "pause"}}), true);
  // Pause is confirmed before the status has necessarily changed, so the new status is polled for.
  EXPECT_TRUE(wait_for([&] { return ask({{"command", "get_app_status"}}) == "PAUSED"; }, 10));
  const auto settings_db = home_ / ".config/Ruvela-headless/settings.db";
  const auto paused = [&] {
    // The value is stored in encoded form; the cast makes sqlite3 print it as text. The newline in
    // the expected "true\n" is the one sqlite3 puts after each row.
    auto r = ruvela::utils::run_process(
        {"sqlite3", settings_db.string(), "SELECT CAST(encoded_value AS TEXT) FROM settings WHERE key = 'paused'"});
    return r.output;
  };
  EXPECT_EQ(run_cli({"quit"}).status, 0);
  // quit returns once the old daemon has ended, so settings.db is free to read.
  ASSERT_TRUE(daemon_pids().empty());
  EXPECT_EQ(paused(), "true\n");
  ASSERT_EQ(run_cli({"start"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  EXPECT_EQ(ask({{"command", "get_accounts"}}), nlohmann::ordered_json::array());  // answered once syncing started
  EXPECT_EQ(ask({{"command", "resume"}}), true);
  EXPECT_EQ(run_cli({"quit"}).status, 0);
  ASSERT_TRUE(daemon_pids().empty());
  // The second daemon began with the stored "true", so this value shows that resume was written to
  // the database and not only kept in memory.
  EXPECT_EQ(paused(), "false\n");
}

// The browser's part of a sign-in: the emulator consents at `url` and shows
// the code to paste ("" when the page has none).
std::string consent(const std::string& url) {
  // Fetching the page is the consent itself. If curl fails, the page is empty and the result is
  // "".
  const auto page = ruvela::utils::run_process({"curl", "-s", url}).output;
  const auto at = page.find("<code id=\"code\">");
  if (at == std::string::npos) return "";
  const auto start = at + std::string("<code id=\"code\">").size();
  // The code runs from the end of the opening tag to the next '<'. With the 16-character tag at
  // position 100 and "4/ab" after it, start is 116, the next '<' is at 120, and four characters
  // are taken.
  return page.substr(start, page.find('<', start) - start);
}

// A Drive account is added through the socket against the emulator program,
// as a user would with the endpoints file, and no secret of the sign-in
// (client secret, code, tokens) is left in the logs, out.txt or a reply.
TEST_F(DaemonTest, ADriveAccountIsAddedAgainstTheEmulatorAndNoSecretIsLeft) {
  ruvela::fakecloud::EmulatorProcess cloud(RUVELA_FAKECLOUD_BINARY, (home_ / "fakecloud.log").string());
  const auto endpoints = home_ / "endpoints.json";
  // The file can be written only once the emulator runs, because its address is known from then
  // on, and it has to exist before the daemon starts.
  ruvela::fakecloud::write_endpoints_file(endpoints.string(), cloud.base_url());
  ASSERT_EQ(run_cli({"start"}, false, {"RUVELA_ENDPOINTS_FILE=" + endpoints.string()}).status, 0);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  std::string replies;
  const auto ask = [&](nlohmann::ordered_json request) {
    auto reply = ruvela::headless::ipc_ruvela(request, 60);
    // Every reply is kept, so the search at the end covers what a client of the socket got to see
    // as well as what was logged.
    if (reply) replies += reply->dump() + "\n";
    return reply;
  };
  const auto url = ask({{"command", "get_login_url"}, {"cloud", "gd"}});
  ASSERT_TRUE(url && url->is_string()) << (url ? url->dump() : "no reply");
  const std::string code = consent(url->get<std::string>());
  ASSERT_FALSE(code.empty());
  const auto added = ask({{"command", "add_account"}, {"cloud", "gd"}, {"auth_code", code}});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, "Account tester@example.com successfully added!");
  // A code is good for one use. The second try is answered with a text, not an error object, and
  // must not add a second account, which the count below confirms.
  const auto again = ask({{"command", "add_account"}, {"cloud", "gd"}, {"auth_code", code}});
  ASSERT_TRUE(again);
  EXPECT_NE(again->get<std::string>().find("Auth code received is invalid"), std::string::npos) << *again;
  const auto accounts = ask({{"command", "get_accounts"}});
  ASSERT_TRUE(accounts && accounts->size() == 1);
  EXPECT_EQ((*accounts)[0]["email"], "tester@example.com");
  EXPECT_EQ(run_cli({"quit"}).status, 0);

  // Every place a secret could leak: the logs, out.txt and the replies.
  std::string logs;
  for (const auto& entry : fs::recursive_directory_iterator(home_ / ".config")) {
    if (entry.path().filename() == "logs.db") {
      // The dump prints every table as SQL text, so the search is not tied to certain columns.
      logs += ruvela::utils::run_process({"sqlite3", entry.path().string(), ".dump"}).output;
    }
  }
  // With no logs found, the searches below would succeed without having looked at anything.
  EXPECT_FALSE(logs.empty());
  const std::string out = read(out_txt());
  // The client secret and the code are known in full; for the tokens only their opening characters
  // are searched, as their values are not known here.
  for (const std::string secret : {std::string("fakecloud-client-secret"), code, std::string("ya29."), std::string("1//")}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(replies.find(secret), std::string::npos) << secret;
  }
}

// The whole way a user goes: the daemon and the emulator as separate
// programs, the account added through the socket, a file made on each side
// reaching the other, and after a restart the sync database and the live
// database agree with each other and with both sides.
TEST_F(DaemonTest, ADriveAccountSyncsBothWaysBetweenTheRealProcesses) {
  ruvela::fakecloud::EmulatorProcess cloud(RUVELA_FAKECLOUD_BINARY, (home_ / "fakecloud.log").string());
  const auto endpoints = home_ / "endpoints.json";
  ruvela::fakecloud::write_endpoints_file(endpoints.string(), cloud.base_url());
  const std::vector<std::string> env{"RUVELA_ENDPOINTS_FILE=" + endpoints.string()};
  ASSERT_EQ(run_cli({"start"}, false, env).status, 0);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  const auto url = ruvela::headless::ipc_ruvela({{"command", "get_login_url"}, {"cloud", "gd"}}, 60);
  ASSERT_TRUE(url && url->is_string());
  const std::string code = consent(url->get<std::string>());
  ASSERT_FALSE(code.empty());
  // The local folder of the account, given to add_account so that it lies inside the temporary
  // home.
  const fs::path root = home_ / "Drive";
  const auto added =
      ruvela::headless::ipc_ruvela({{"command", "add_account"}, {"cloud", "gd"}, {"auth_code", code}, {"path", root.string()}}, 60);
  ASSERT_TRUE(added && *added == "Account tester@example.com successfully added!") << (added ? added->dump() : "");

  // The emulator's own side: its admin API changes the cloud "from elsewhere",
  // and its Drive API (with a token of its own) tells what the cloud holds.
  const auto curl = [&](std::vector<std::string> args) {
    // The time limit keeps a hanging request from holding up the wait_for loops, which check their
    // deadline only between calls.
    args.insert(args.begin(), {"curl", "-s", "--max-time", "30"});
    return ruvela::utils::run_process(args).output;
  };
  const std::string token =
      nlohmann::json::parse(curl({cloud.base_url() + "/fakecloud/token"})).value("access_token", "");
  ASSERT_FALSE(token.empty());
  // Looks a file up by its name alone, wherever it lies in the cloud. -G moves the encoded fields
  // into the query string of a GET request.
  const auto cloud_file = [&](const std::string& name) -> std::optional<nlohmann::json> {
    const auto listing = nlohmann::json::parse(
        curl({"-G", "-H", "Authorization: Bearer " + token, "--data-urlencode",
              "q=name = '" + name + "' and trashed = false", "--data-urlencode",
              "fields=files(id,name,md5Checksum)", cloud.base_url() + "/drive/v3/files"}),
        nullptr, false);
    // The parse above is told not to throw, so an empty or broken answer yields a value that is
    // not an object. It counts as "not there yet", and the polling caller tries again.
    if (!listing.is_object() || !listing.contains("files") || listing["files"].empty()) return std::nullopt;
    return listing["files"][0];
  };
  const auto created = nlohmann::json::parse(curl({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                                                   R"({"name": "from-cloud.txt", "content": "made elsewhere"})",
                                                   cloud.base_url() + "/fakecloud/files"}));
  ASSERT_TRUE(created.contains("id")) << created.dump();
  // The daemon has to create this folder. Without the wait, create_directories below would make it
  // first, and the test would no longer show that syncing set it up.
  ASSERT_TRUE(wait_for([&] { return fs::exists(root); }, 60));
  fs::create_directories(root / "docs");
  std::ofstream(root / "docs/from-disk.txt") << "made here";

  EXPECT_TRUE(wait_for([&] { return fs::exists(root / "from-cloud.txt"); }, 120));
  // Read as soon as the name appears, so the file has to show up under its final name with its
  // contents complete.
  EXPECT_EQ(read(root / "from-cloud.txt"), "made elsewhere");
  EXPECT_TRUE(wait_for([&] { return cloud_file("from-disk.txt").has_value(); }, 120));
  const auto uploaded = cloud_file("from-disk.txt");
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->value("md5Checksum", ""), "2c463673fcd24ecb7b7b189485b16da4");  // md5 of "made here"
  // Kept outside the lambda so that a failure can print the last status received.
  std::optional<nlohmann::json> status;
  EXPECT_TRUE(wait_for(
      [&] {
        status = ruvela::headless::ipc_ruvela(
            {{"command", "get_file_status"}, {"full_path", (root / "docs/from-disk.txt").string()}}, 30);
        return status && *status == "SYNCED";
      },
      60))
      << (status ? status->dump() : "no reply");
  ASSERT_EQ(run_cli({"quit"}).status, 0);

  // Both databases, read as they were left: every synced item is in the
  // live database under the same cloud id and checksum, and both files are there.
  fs::path sync_db, live_db;
  for (const auto& entry : fs::recursive_directory_iterator(home_ / ".config")) {
    const auto name = entry.path().filename().string();
    // The prefix has to stand at position 0, so "live-gd-1.db" does not count as the sync
    // database. The extension check passes over SQLite's side files: "gd-1.db-wal" has the
    // extension ".db-wal".
    if (name.rfind("gd-", 0) == 0 && entry.path().extension() == ".db") sync_db = entry.path();
    if (name.rfind("live-gd-", 0) == 0 && entry.path().extension() == ".db") live_db = entry.path();
  }
  ASSERT_FALSE(sync_db.empty());
  ASSERT_FALSE(live_db.empty());
  const auto query = [&](const std::string& sql) {
    // Attaching the live database lets one statement compare rows of both files. Quit came before,
    // so neither is in use.
    return ruvela::utils::run_process({"sqlite3", "-readonly", sync_db.string(),
                                       "ATTACH '" + live_db.string() + "' AS live; " + sql})
        .output;
  };
  EXPECT_EQ(query("SELECT fs_name FROM fs_items NATURAL JOIN cl_items WHERE fs_name LIKE 'from-%' ORDER BY fs_name;"),
            "from-cloud.txt\nfrom-disk.txt\n");
  // Counts the files with no partner in the live database, so 0 means full agreement. IS, unlike
  // =, also treats two NULL checksums as equal. The query before has shown that there are rows to
  // compare.
  EXPECT_EQ(query("SELECT count(*) FROM fs_items NATURAL JOIN cl_items c WHERE c.cl_type = 'BLOB' AND NOT EXISTS "
                  "(SELECT 1 FROM live.cl_resources r WHERE r.cl_id = c.cl_id AND r.cl_checksum IS c.cl_checksum);"),
            "0\n");
  // The database stores the name of the hash in front of the value the Drive API reports, hence
  // the "md5:" added here.
  EXPECT_EQ(query("SELECT cl_checksum FROM cl_items WHERE cl_name = 'from-disk.txt';"),
            "md5:" + uploaded->value("md5Checksum", "") + "\n");
}

// What support reads after a run: logs.db holds each run's header, every
// record of a syncer names its account, and an error keeps its traceback in
// exc_text (so pruning spares it) rather than in its message.
TEST_F(DaemonTest, LogsDBTellsTheRunTheAccountAndTheTracebackOfAnError) {
  const auto data = home_ / ".config/Ruvela-headless";
  const auto sql = [](const fs::path& db, const std::string& query) {
    return ruvela::utils::run_process({"sqlite3", db.string(), query}).output;
  };
  // This first run exists to create settings.db and its tables. The daemon has to be gone before
  // the row is inserted, because it locks that file while it runs.
  ASSERT_EQ(run_cli({"start"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  ASSERT_EQ(run_cli({"quit"}).status, 0);
  ASSERT_TRUE(daemon_pids().empty());
  // An account of a provider this build does not serve: its syncer fails to load.
  sql(data / "settings.db",
      "INSERT INTO accounts (id, cloud, email, name, extras) VALUES ('acc-77', 'zz', 'who@example.com', 'Who', '{}')");
  ASSERT_EQ(run_cli({"start"}).status, 0);
  ASSERT_TRUE(alive());  // the socket opened once the syncers had booted
  const auto accounts = ruvela::headless::ipc_ruvela(nlohmann::ordered_json{{"command", "get_accounts"}}, 5);
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0]["id"], "acc-77");
  // An account whose syncer could not load is still listed, and its failure does not keep the
  // daemon from starting.
  EXPECT_EQ((*accounts)[0]["initialized"], false);
  ASSERT_EQ(run_cli({"quit"}).status, 0);
  ASSERT_TRUE(daemon_pids().empty());

  const auto logs = data / "logs.db";
  // One header for each of the two starts above. The profile is read from the JSON in `extras`, so
  // the header's fields have to be stored there and not only in the message.
  EXPECT_EQ(sql(logs, "SELECT count(*) FROM logs WHERE message LIKE 'Core(app_version=%, platform=%) initialized' "
                      "AND levelno = 20 AND json_extract(extras, '$.env.profile') = 'headless'"),
            "2\n");
  EXPECT_NE(sql(logs, "SELECT count(*) FROM logs WHERE account_id = 'acc-77' AND email = 'who@example.com'"), "0\n");
  // The syncer's failed load: its text in the traceback, not in the message.
  EXPECT_NE(sql(logs, "SELECT count(*) FROM logs WHERE account_id = 'acc-77' AND levelno = 40 "
                      "AND exc_text LIKE '%No provider serves the cloud ''zz''%' AND message NOT LIKE '%No provider%'"),
            "0\n");
  // Internal C++ type names belong in the traceback; a message is to stay readable.
  EXPECT_EQ(sql(logs, "SELECT count(*) FROM logs WHERE levelno >= 40 AND message LIKE '%std::%'"), "0\n");
}

TEST_F(DaemonTest, AFatalSignalLeavesAStackDumpInOutTxt) {
  ASSERT_EQ(run_cli({"start"}).status, 0);
  ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  const auto pids = daemon_pids();
  ASSERT_EQ(pids.size(), 1u);
  // SIGABRT stands for a crash here: the daemon must write its dump from the signal handling and
  // then still end.
  kill(pids[0], SIGABRT);
  ASSERT_TRUE(wait_for([&] { return daemon_pids().empty(); }, 30));
  const auto text = read(out_txt());
  const auto dump = text.find("Fatal signal 6 (ABRT)\n");
  ASSERT_NE(dump, std::string::npos) << text;
  // One line a frame follows, naming the program's file.
  EXPECT_NE(text.find("ruvela-headless", dump), std::string::npos) << text.substr(dump);
}
