// The command line as a user runs it: the real ruvela-headless binary with a
// temporary HOME and its own socket, against a real daemon signed in to the
// Drive emulator, and, for menus and replies a real daemon gives only
// rarely (several accounts, notices, transfers, silence), against a scripted
// daemon: the socket server of the program answering canned replies, beside a
// stand-in process that makes the daemon count as running. Menus are driven
// through a pseudo-terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "fakecloud/launch.h"
#include "headless/ipc.h"
#include "support/stand_in_crontab.h"
#include "utils/process.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

struct Outcome {
  int status;
  std::string output;
};

bool wait_for(const std::function<bool()>& pred, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return pred();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program run on a pseudo-terminal: what it prints, what is typed.
class Terminal {
 public:
  Terminal(pid_t pid, int master) : pid_(pid), master_(master) {}
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
  }

  // Reads until `text` has appeared since the last expect; false after `seconds`.
  bool expect(const std::string& text, double seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const auto at = out_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
  }
  // The line printed after `prefix` (its rest, without the line break).
  std::string line_after(const std::string& prefix) {
    if (!expect(prefix)) return "";
    const auto from = seen_;
    if (!expect("\n")) return "";
    return out_.substr(from, seen_ - 1 - from);
  }
  void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // Waits for the end; its exit status (-1 when killed after `seconds`).
  int finish(double seconds = 60) {
    int status = 0;
    const bool ended = wait_for([&] {
      read_some(20);
      return waitpid(pid_, &status, WNOHANG) == pid_;
    }, seconds);
    while (read_some(50)) {
    }
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void interrupt() { kill(pid_, SIGINT); }
  // Whether the terminal echoes what is typed (its settings as the program left them).
  bool echoes() const {
    termios t{};
    return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  const std::string& output() const { return out_; }
  std::string rest() const { return out_.substr(seen_); }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\r') out_.push_back(buf[i]);
    }
    return true;
  }

  pid_t pid_;
  int master_;
  std::string out_;
  std::size_t seen_ = 0;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("ruvela-cli-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_ / "bin");
    socket_ = (home_ / "ctl.sock").string();
    setenv("RUVELA_SOCKET_PATH", socket_.c_str(), 1);
    ruvela::testing::write_stand_in_crontab(home_ / "bin");
  }

  void TearDown() override {
    if (daemon_started_ && ruvela::headless::is_running()) run({"quit"});
    unsetenv("RUVELA_SOCKET_PATH");
    fs::remove_all(home_);
  }

  std::vector<std::string> environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = {
        "HOME=" + home_.string(), "RUVELA_SOCKET_PATH=" + socket_,
        "PATH=" + (home_ / "bin").string() + ":" + fs::path(RUVELA_BINARY).parent_path().string() + ":/usr/bin:/bin",
        "ASAN_OPTIONS=detect_leaks=0", "TERM=xterm"};
    for (const auto& e : extra) {
      const auto name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& x) { return x.rfind(name, 0) == 0; });
      env.push_back(e);
    }
    return env;
  }

  pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t& fa, const std::vector<std::string>& env_extra,
              const std::string& program = RUVELA_BINARY) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    auto env = environment(env_extra);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, av.data(), ev.data()), 0);
    return pid;
  }

  // Runs the command with `input` on a pipe as its standard input; its output
  // and errors together.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "",
              const std::vector<std::string>& env = {}) {
    const auto log = home_ / "cli.log";
    int in[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    const pid_t pid = spawn(args, fa, env);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (!input.empty()) {
      EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    close(in[1]);
    int status = 0;
    if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return {-1, read_file(log)};
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(log)};
  }

  // Runs the command on a pseudo-terminal.
  std::unique_ptr<Terminal> run_on_terminal(const std::vector<std::string>& args) {
    int master = -1, slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&fa, slave, fd);
    posix_spawn_file_actions_addclose(&fa, master);
    const pid_t pid = spawn(args, fa, {});
    posix_spawn_file_actions_destroy(&fa);
    close(slave);
    return std::make_unique<Terminal>(pid, master);
  }

  bool alive() {
    auto r = ruvela::headless::ipc_ruvela(Json{{"command", "is_alive"}}, 5);
    return r && *r == true;
  }

  fs::path home_;
  std::string socket_;
  bool daemon_started_ = false;
};

// ---- against the daemon with the Drive emulator ----

class DaemonCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    cloud_ = std::make_unique<ruvela::fakecloud::EmulatorProcess>(RUVELA_FAKECLOUD_BINARY,
                                                                  (home_ / "fakecloud.log").string());
    const auto endpoints = home_ / "endpoints.json";
    ruvela::fakecloud::write_endpoints_file(endpoints.string(), cloud_->base_url());
    daemon_started_ = true;
    ASSERT_EQ(run({"start"}, "", {"RUVELA_ENDPOINTS_FILE=" + endpoints.string(), "RUVELA_DEBUG=1"}).status, 0);
    ASSERT_TRUE(wait_for([&] { return alive(); }, 30));
  }
  void TearDown() override {
    CliTest::TearDown();
    cloud_.reset();
  }

  // `account add` as a user does it: the link is opened in a browser, where
  // the emulator consents and shows the code, which is pasted back.
  Outcome add_account(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"account", "add", "-c", "gd"};
    args.insert(args.end(), options.begin(), options.end());
    auto terminal = run_on_terminal(args);
    const auto url = terminal->line_after("Enter the following link in your browser and login: ");
    EXPECT_FALSE(url.empty()) << terminal->output();
    const auto page = ruvela::utils::run_process({"curl", "-s", url}).output;
    const std::string mark = "<code id=\"code\">";
    const auto at = page.find(mark);
    EXPECT_NE(at, std::string::npos) << page;
    const std::string code = at == std::string::npos ? "" : page.substr(at + mark.size(), page.find('<', at + mark.size()) - at - mark.size());
    EXPECT_TRUE(terminal->expect("Please enter the auth code: "));
    terminal->type(code + "\n");
    const int status = terminal->finish(180);
    return {status, terminal->rest()};
  }

  std::unique_ptr<ruvela::fakecloud::EmulatorProcess> cloud_;
};

struct Case {
  std::vector<std::string> args;
  std::string output;
  int status = 0;
  std::string input = "";
  std::vector<std::string> env = {};
};

void check_table(CliTest& t, const std::vector<Case>& cases,
                 const std::function<Outcome(const Case&)>& run) {
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    const auto outcome = run(c);
    EXPECT_EQ(outcome.output, c.output) << name;
    EXPECT_EQ(outcome.status, c.status) << name << outcome.output;
  }
}

TEST_F(DaemonCliTest, CommandsPrintWhatTheDaemonAnswers) {
  const auto run_case = [&](const Case& c) { return run(c.args, c.input, c.env); };
  const std::string no_accounts = "No accounts added yet. See ruvela-headless account add --help.\n";
  // Without an account.
  check_table(*this,
              {
                  {{"account", "list"}, no_accounts},
                  {{"status"}, no_accounts},
                  {{"export-option"}, no_accounts, 1},
                  {{"ignore-rules", "list"}, no_accounts, 1},
                  {{"error", "list"}, "No errors or actions required.\n"},
                  {{"conflict", "list"}, "No conflicts.\n"},
                  {{"error", "retry-all"}, ""},
                  {{"error", "dismiss-all"}, ""},
                  {{"pause"}, ""},
                  {{"resume"}, ""},
                  {{"status", "-f", "/"}, "UNKNOWN\n"},
                  {{"status"}, "UNKNOWN\n", 0, "", {"RUVELA_HEADLESS_STATUS_FILE_PATH=/"}},
                  {{"version"}, "3.2.11.10781\n"},
                  {{"config", "run_on_startup"}, "True\n"},
                  {{"config", "allow_analytics", "off"}, ""},
                  {{"config", "allow_analytics"}, "False\n"},
                  {{"config", "allow_analytics", "maybe"}, "", 2},
                  {{"get-proxy"}, "Mode: SYSTEM\n"},
                  {{"set-proxy", "MANUAL"}, "Please provide the proxy type.\n", 1},
                  {{"set-proxy", "MANUAL", "HTTP", "proxy.local"}, "Please provide both the proxy host and port.\n", 1},
                  // The password typed at the prompt or piped: never on the command line, never printed.
                  {{"set-proxy", "MANUAL", "HTTP", "proxy.local", "3128", "u", "-"}, "Proxy password: ", 0, "s3cret\n"},
                  {{"get-proxy"}, "Mode: MANUAL\nType: HTTP\nHost: proxy.local\nPort: 3128\nUsername: u\nPassword: ***\n"},
                  {{"set-proxy", "NONE"}, ""},
                  {{"get-proxy"}, "Mode: NONE\n"},
              },
              [&](const Case& c) {
                auto o = run_case(c);
                // The parser's usage errors: only their status is ours.
                if (o.status == 2) o.output.clear();
                return o;
              });
  const auto list = run({"config", "--list"});
  EXPECT_EQ(list.output, "run_on_startup: True\nallow_analytics: False\n");
  // A word that is no boolean sent nothing.
  EXPECT_EQ(run({"config", "allow_analytics"}).output, "False\n");

  // A path that cannot be made absolute is refused before any sign-in.
  fs::create_directory_symlink(home_ / "loop", home_ / "loop");
  const auto bad = run({"account", "add", "-c", "gd", "-p", (home_ / "loop/x").string()});
  EXPECT_EQ(bad.output, "Provided path \"" + (home_ / "loop/x").string() + "\" is invalid. Please try again.\n");
  EXPECT_EQ(bad.status, 1);
  const auto help = run({"account", "add"});
  EXPECT_EQ(help.status, 1);
  EXPECT_NE(help.output.find("Add an account."), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("--export-option"), std::string::npos) << help.output;

  // The account is added, and the same sign-in again is recognised.
  const auto added = add_account();
  EXPECT_EQ(added.status, 0);
  EXPECT_NE(added.output.find("Account tester@example.com successfully added!\n"), std::string::npos) << added.output;
  const auto again = add_account();
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.output.find("Account tester@example.com is already being synced.\n"), std::string::npos) << again.output;

  EXPECT_EQ(run({"ignore-rules", "add", "x"}).status, 0);
  check_table(*this,
              {
                  {{"account", "list"}, "tester@example.com (Google Drive)\n"},
                  {{"export-option"}, "Export option: LINK\n"},
                  {{"export-option", "MS_OFFICE"}, ""},
                  {{"export-option", "-a", "tester@example.com"}, "Export option: MS_OFFICE\n"},
                  {{"export-option", "-c", "gd"}, "Export option: MS_OFFICE\n"},
                  {{"export-option", "-c", "od"}, "No such account added yet.\n", 1},
                  {{"export-option"}, "No such account added yet.\n", 1, "", {"RUVELA_HEADLESS_EXPORT_OPTION_EMAIL=x@y"}},
                  {{"ignore-rules", "add", "a", "b c"}, ""},
                  {{"ignore-rules", "list"}, "x\na\nb c\n"},
                  {{"ignore-rules", "-a", "tester@example.com", "clear"}, ""},
                  {{"ignore-rules", "list"}, "No ignore rules set.\n"},
              },
              run_case);
  // The account syncs: it is listed, and the status settles.
  std::string status;
  EXPECT_TRUE(wait_for([&] {
    status = run({"status"}).output;
    return status == "Accounts:\ntester@example.com (Google Drive)\n\nSync status: SYNCED\n";
  }, 30)) << status;

  // Removal: "no" keeps it; "yes" removes it and says so once it is gone.
  const auto kept = run({"account", "remove", "tester@example.com"}, "n\n");
  EXPECT_EQ(kept.output, "Remove account tester@example.com from Ruvela? Your files will remain on the cloud and on this "
                         "computer. [y/N]: ");
  EXPECT_EQ(kept.status, 0);
  EXPECT_EQ(run({"account", "list"}).output, "tester@example.com (Google Drive)\n");
  const auto removed = run({"account", "remove", "tester@example.com", "-c", "gd"}, "y\n");
  EXPECT_NE(removed.output.find("[y/N]: Account tester@example.com removed.\n"), std::string::npos) << removed.output;
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(run({"account", "list"}).output, no_accounts);

  // A main folder at a chosen place: added, and the folder is made there.
  const auto with_path = add_account({"-p", (home_ / "Drive").string()});
  EXPECT_EQ(with_path.status, 0) << with_path.output;
  EXPECT_NE(with_path.output.find("Account tester@example.com successfully added!"), std::string::npos)
      << with_path.output;
  EXPECT_EQ(run({"account", "list"}).output, "tester@example.com (Google Drive)\n") << [&] {
    std::ifstream in(home_ / ".config/Ruvela-headless/out.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_TRUE(wait_for([&] { return fs::is_directory(home_ / "Drive"); }, 30));

  // The requests were logged (debug level), the proxy password never.
  ASSERT_EQ(run({"quit"}).status, 0);
  const auto data = home_ / ".config/Ruvela-headless";
  EXPECT_EQ(read_file(data / "out.txt").find("s3cret"), std::string::npos);
  const auto logs = ruvela::utils::run_process({"sqlite3", (data / "logs.db").string(), ".dump"}).output;
  EXPECT_NE(logs.find("set_proxy"), std::string::npos);
  EXPECT_EQ(logs.find("s3cret"), std::string::npos);
}

// ---- against a scripted daemon ----

class ScriptedCliTest : public CliTest {
 protected:
  using Reply = std::optional<Json>;
  using Handler = std::function<Reply(const nlohmann::json&)>;

  void SetUp() override {
    CliTest::SetUp();
    // A process that counts as a running daemon for this socket: "…/ruvela-headless start".
    const auto standin = home_ / "standin/ruvela-headless";
    fs::create_directories(standin.parent_path());
    std::ofstream(standin) << "read line\n";
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    standin_ = spawn({standin.string(), "start"}, fa, {}, "/bin/sh");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    standin_input_ = in[1];
    server_ = std::make_unique<ruvela::headless::IpcServer>(socket_);
    for (const char* name : {"get_accounts", "get_notices", "get_conflicts", "choose_notice_option", "get_export_option",
                             "set_export_option", "get_conflict_resolution", "set_conflict_resolution", "remove_account",
                             "get_app_status", "get_progress_items", "get_file_status", "pause", "retry_all",
                             "set_proxy", "save_app_setting", "get_app_setting", "get_ignore_rules", "set_ignore_rules"}) {
      const std::string command = name;
      server_->add_command(command, [this, command](const nlohmann::json& args) -> Reply {
        Handler handler;
        {
          std::lock_guard lk(m_);
          requests_.push_back(Json{{"command", command}, {"args", Json(args)}});
          auto it = replies_.find(command);
          if (it == replies_.end()) return std::nullopt;
          handler = it->second;
        }
        return handler(args);
      });
    }
    server_->start();
    ASSERT_TRUE(wait_for([] { return ruvela::headless::is_running(); }, 10));
  }

  void TearDown() override {
    server_.reset();
    close(standin_input_);
    kill(standin_, SIGKILL);
    waitpid(standin_, nullptr, 0);
    CliTest::TearDown();
  }

  void reply(const std::string& command, Json value) {
    std::lock_guard lk(m_);
    replies_[command] = [value](const nlohmann::json&) -> Reply { return value; };
  }
  void reply(const std::string& command, Handler handler) {
    std::lock_guard lk(m_);
    replies_[command] = std::move(handler);
  }
  // The arguments of each request of `command`, in order.
  std::vector<Json> sent(const std::string& command) {
    std::lock_guard lk(m_);
    std::vector<Json> out;
    for (const auto& r : requests_) {
      if (r["command"] == command) out.push_back(r["args"]);
    }
    return out;
  }

  static Json account(const std::string& id, const std::string& cloud, const std::string& email) {
    return Json{{"id", id}, {"cloud", cloud}, {"email", email}, {"name", "N"}, {"initialized", true}};
  }

  std::unique_ptr<ruvela::headless::IpcServer> server_;
  pid_t standin_ = -1;
  int standin_input_ = -1;
  std::mutex m_;
  std::map<std::string, Handler> replies_;
  std::vector<Json> requests_;
};

TEST_F(ScriptedCliTest, StatusShowsAccountsErrorsAndTransfers) {
  reply("get_accounts", Json::array({account("a1", "gd", "a@example.com"), account("a2", "od", "a@example.com")}));
  reply("get_app_status", "ERROR");
  reply("get_progress_items",
        Json::array({Json{{"id", 1}, {"type", "UPLOAD"}, {"account_id", "a1"}, {"node_type", "REGULAR"},
                          {"filename", "report.pdf"}, {"size", 3145728}, {"transferred_bytes", 1572864}},
                     Json{{"id", 2}, {"type", "DOWNLOAD"}, {"filename", "empty.txt"}, {"size", 0}, {"transferred_bytes", 0}},
                     Json{{"id", 3}, {"type", "SCAN"}, {"filename", "Photos"}, {"size", 0}}}));
  const auto status = run({"status"});
  EXPECT_EQ(status.output,
            "Accounts:\na@example.com (Google Drive)\na@example.com (OneDrive)\n\nSync status: ERROR\n"
            "(See ruvela-headless error list or ruvela-headless conflict list for details.)\n\n"
            "Syncing files:\nreport.pdf - uploading 1.5 MB of 3.0 MB (50.0%)\nempty.txt - downloading\nPhotos - scanning\n");
  EXPECT_EQ(status.status, 0);

  // A file's status, asked for by its absolute path.
  for (const char* answer : {"SYNCED", "SYNCING", "ERROR", "UNKNOWN"}) {
    reply("get_file_status", answer);
    const auto file = run({"status", "-f", "~/Drive/a.txt"});
    EXPECT_EQ(file.output, std::string(answer) + "\n");
  }
  EXPECT_EQ(sent("get_file_status").back()["full_path"], (home_ / "Drive/a.txt").string());
}

// The daemon gives no reply, or answers an error: the command says so and
// ends with status 1, never as if it had worked.
TEST_F(ScriptedCliTest, NoReplyOrAnErrorIsNeverSuccess) {
  const std::string no_reply =
      "Ruvela did not answer the request; nothing was changed. The daemon's log (out.txt in its data folder, "
      "~/.config/Ruvela-headless by default) may tell why.\n";
  check_table(*this,
              {
                  {{"pause"}, no_reply, 1},
                  {{"error", "retry-all"}, no_reply, 1},
                  {{"set-proxy", "NONE"}, no_reply, 1},
                  {{"config", "allow_analytics", "yes"}, no_reply, 1},
                  {{"account", "list"}, no_reply, 1},
                  {{"status"}, no_reply, 1},
              },
              [&](const Case& c) { return run(c.args, c.input, c.env); });
  reply("get_accounts", Json::array({account("a1", "gd", "a@example.com")}));
  reply("set_export_option", Json{{"type", "UnknownAccountError"}, {"message", "No account with ID a1 is being synced."}});
  const auto refused = run({"export-option", "LINK"});
  EXPECT_EQ(refused.output, "No account with ID a1 is being synced.\n");
  EXPECT_EQ(refused.status, 1);

  // The removal is reported only once the account is gone.
  reply("remove_account", true);
  int listings_after_removal = 0;
  reply("get_accounts", [&](const nlohmann::json&) -> Reply {
    if (sent("remove_account").empty()) return Json::array({account("a1", "gd", "a@example.com")});
    return ++listings_after_removal < 3 ? Json::array({account("a1", "gd", "a@example.com")}) : Json::array();
  });
  const auto removed = run({"account", "remove", "a@example.com"}, "y\n");
  EXPECT_EQ(removed.output, "Remove account a@example.com from Ruvela? Your files will remain on the cloud and on this "
                            "computer. [y/N]: Account a@example.com removed.\n");
  EXPECT_EQ(listings_after_removal, 3);
  reply("get_accounts", Json::array({account("a1", "gd", "a@example.com")}));
  const auto stuck = run({"account", "remove", "a@example.com", "--timeout", "0.3"}, "y\n");
  EXPECT_NE(stuck.output.find("Ruvela is still removing account a@example.com"), std::string::npos) << stuck.output;
  EXPECT_EQ(stuck.output.find("removed."), std::string::npos) << stuck.output;
  EXPECT_EQ(stuck.status, 1);
}

TEST_F(ScriptedCliTest, ErrorMenuResolvesNoticesOnATerminalAndRefusesWithoutOne) {
  const Json action = {{"id", 7}, {"type", "ACTION"}, {"message", "Sign in again"},
                       {"options", Json::array({Json{{"id", "OK"}, {"text", "Got it"}}})}};
  const Json error = {{"id", 9}, {"type", "ERROR"}, {"message", "Cannot upload a.txt"},
                      {"options", Json::array({Json{{"id", "RETRY"}, {"text", "Retry"}},
                                               Json{{"id", "DISMISS"}, {"text", "Dismiss"}}})}};
  reply("get_notices", Json{{"ERROR", Json::array({error})}, {"ACTION", Json::array({action})}});
  reply("choose_notice_option", true);

  auto t = run_on_terminal({"error", "list"});
  ASSERT_TRUE(t->expect("1 - Sign in again\n2 - Cannot upload a.txt\nChoose an error to resolve (1 - 2, 0 to quit): "))
      << t->output();
  t->type("x\n");
  ASSERT_TRUE(t->expect("Error: 'x' is not a valid number.\nChoose an error to resolve (1 - 2, 0 to quit): "));
  t->type("3\n");
  ASSERT_TRUE(t->expect("Error: 3 is not in the range 0 - 2.\n"));
  t->type("2\n");
  ASSERT_TRUE(t->expect("1 - Retry\n2 - Dismiss\nChoose an option (1 - 2, 0 to cancel): "));
  t->type("0\n");  // back to the list
  ASSERT_TRUE(t->expect("1 - Sign in again\n2 - Cannot upload a.txt\n"));
  t->type("2\n");
  t->type("2\n");
  ASSERT_TRUE(t->expect("1 - Sign in again\nChoose an error to resolve (1 - 1, 0 to quit): ")) << t->output();
  t->type("0\n");
  EXPECT_EQ(t->finish(), 0);
  ASSERT_EQ(sent("choose_notice_option").size(), 1u);
  EXPECT_EQ(sent("choose_notice_option")[0], (Json{{"notice_id", 9}, {"option_id", "DISMISS"}}));

  // The end of input on the terminal aborts.
  auto eof = run_on_terminal({"error", "list"});
  ASSERT_TRUE(eof->expect("(1 - 2, 0 to quit): "));
  eof->type("\x04");
  EXPECT_EQ(eof->finish(), 1);
  EXPECT_NE(eof->rest().find("Aborted!"), std::string::npos);

  // Without a terminal: listed, then refused at once, nothing chosen.
  const auto piped = run({"error", "list"}, "1\n1\n");
  EXPECT_EQ(piped.output,
            "1 - Sign in again\n2 - Cannot upload a.txt\n"
            "Choosing an error to resolve needs a terminal; run this command in one.\n");
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(sent("choose_notice_option").size(), 1u);
}

TEST_F(ScriptedCliTest, AccountChoiceAndConflictResolutionMenus) {
  reply("get_accounts", Json::array({account("g1", "gd", "one@example.com"), account("g2", "gd", "two@example.com"),
                                     account("o2", "od", "two@example.com")}));
  reply("get_export_option", "LINK");
  // Several accounts, nothing named: a numbered menu.
  auto t = run_on_terminal({"export-option"});
  ASSERT_TRUE(t->expect("There are multiple accounts.\n1 - one@example.com (Google Drive)\n2 - two@example.com (Google "
                        "Drive)\n3 - two@example.com (OneDrive)\nChoose an account (Input 1 - 3): "))
      << t->output();
  t->type("3\n");
  ASSERT_TRUE(t->expect("Export option: LINK\n"));
  EXPECT_EQ(t->finish(), 0);
  EXPECT_EQ(sent("get_export_option").back()["account_id"], "o2");
  const auto piped = run({"export-option"});
  EXPECT_NE(piped.output.find("Choosing an account needs a terminal; name it with --account EMAIL"), std::string::npos);
  EXPECT_EQ(piped.status, 1);
  // Only a cloud named: its accounts.
  EXPECT_EQ(run({"export-option", "-c", "od"}).output, "Export option: LINK\n");
  EXPECT_EQ(sent("get_export_option").back()["account_id"], "o2");

  // One e-mail in two clouds: the cloud is asked for; a stored map without a
  // case shows "Always ask" for it and sends it back filled in.
  reply("get_conflict_resolution", Json{{"LOCAL_EDIT_CLOUD_EDIT", "KEEP_LOCAL"}, {"LOCAL_DELETE_CLOUD_EDIT", "KEEP_CLOUD"}});
  reply("set_conflict_resolution", true);
  auto c = run_on_terminal({"conflict", "resolution", "-a", "two@example.com"});
  ASSERT_TRUE(c->expect("There are 2 accounts with that email address. Please specify the cloud provider: (gd, od): "))
      << c->output();
  c->type("dx\n");
  ASSERT_TRUE(c->expect("Error: 'dx' is not one of gd, od.\n"));
  c->type("od\n");
  const std::string menu =
      "1 - When conflicts on modification occur: Keep local changes and upload\n"
      "2 - When a conflict occurs on a local edit and a cloud deletion: Always ask\n"
      "3 - When a conflict occurs on a local deletion and a cloud edit: Keep cloud changes and download the file locally\n"
      "Choose a conflict case to set the automatic resolution option for (1 - 3, 0 to quit): ";
  ASSERT_TRUE(c->expect(menu)) << c->output();
  c->type("1\n");
  ASSERT_TRUE(c->expect("1 - Always ask\n2 - Keep local changes and upload\n3 - Keep cloud changes and download\n"
                        "Choose an option to set for this case (1 - 3, 0 to cancel): "));
  c->type("3\n");
  ASSERT_TRUE(c->expect("1 - When conflicts on modification occur: Keep cloud changes and download\n"));
  c->type("0\n");
  EXPECT_EQ(c->finish(), 0);
  ASSERT_EQ(sent("set_conflict_resolution").size(), 1u);
  EXPECT_EQ(sent("set_conflict_resolution")[0]["account_id"], "o2");
  EXPECT_EQ(sent("set_conflict_resolution")[0]["conflict_resolution"],
            nlohmann::json({{"LOCAL_EDIT_CLOUD_EDIT", "KEEP_CLOUD"}, {"LOCAL_DELETE_CLOUD_EDIT", "KEEP_CLOUD"},
                            {"LOCAL_EDIT_CLOUD_DELETE", "ALWAYS_ASK"}}));
}

TEST_F(ScriptedCliTest, AProxyPasswordTypedAtThePromptIsNotEchoed) {
  reply("set_proxy", true);
  auto t = run_on_terminal({"set-proxy", "MANUAL", "SOCKS5", "proxy.local", "1080", "me", "-"});
  ASSERT_TRUE(t->expect("Proxy password: "));
  t->type("pa55word\n");
  EXPECT_EQ(t->finish(), 0);
  EXPECT_EQ(t->output().find("pa55word"), std::string::npos) << t->output();
  ASSERT_EQ(sent("set_proxy").size(), 1u);
  EXPECT_EQ(sent("set_proxy")[0], (nlohmann::json{{"mode", "MANUAL"}, {"type", "SOCKS5"}, {"host", "proxy.local"},
                                                  {"port", 1080}, {"username", "me"}, {"password", "pa55word"}}));
  // Interrupted at the prompt: the terminal echoes again, nothing is sent.
  auto stopped = run_on_terminal({"set-proxy", "MANUAL", "SOCKS5", "proxy.local", "1080", "me", "-"});
  ASSERT_TRUE(stopped->expect("Proxy password: "));
  EXPECT_FALSE(stopped->echoes());
  stopped->interrupt();
  EXPECT_EQ(stopped->finish(), -1);
  EXPECT_TRUE(stopped->echoes());
  EXPECT_EQ(sent("set_proxy").size(), 1u);
  // No user name: neither user nor password is sent.
  EXPECT_EQ(run({"set-proxy", "MANUAL", "HTTP", "h", "8080"}).status, 0);
  EXPECT_EQ(sent("set_proxy")[1], (nlohmann::json{{"mode", "MANUAL"}, {"type", "HTTP"}, {"host", "h"}, {"port", 8080}}));
}

// ---- without a daemon ----

TEST_F(CliTest, WithoutADaemonCommandsSayItIsNotRunning) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"account", "list"}, {"pause"},
                                              {"error", "list"}, {"get-proxy"}, {"ignore-rules", "list"}}) {
    const auto o = run(args);
    EXPECT_EQ(o.output, "Ruvela doesn't seem to be running. Start it first.\n") << args[0];
    EXPECT_EQ(o.status, 1);
  }
  EXPECT_EQ(run({"version"}).output, "3.2.11.10781\n");
  // Commands of other work are not offered.
  const auto help = run({"--help"});
  EXPECT_EQ(help.output.find("selective-sync"), std::string::npos);
  EXPECT_EQ(help.output.find("changelog"), std::string::npos);
  EXPECT_EQ(help.output.find("completions"), std::string::npos);
  EXPECT_NE(help.output.find("Manage accounts."), std::string::npos) << help.output;
}

TEST_F(CliTest, ShellCompletionOffersCommandsOptionsAndChoices) {
  // Bash: the installed script's function, called as bash calls it.
  const auto bash = [&](const std::string& words, int current) {
    const std::string script = "source <(ruvela-headless completions bash); COMP_WORDS=(" + words +
                               "); COMP_CWORD=" + std::to_string(current) +
                               "; _ruvela_headless_complete ruvela-headless; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const std::string path = "PATH=" + fs::path(RUVELA_BINARY).parent_path().string() + ":/usr/bin:/bin";
    return ruvela::utils::run_process({"env", path, "ASAN_OPTIONS=detect_leaks=0", "bash", "-c", script}).output;
  };
  EXPECT_EQ(bash("ruvela-headless acc", 1), "account\n");
  EXPECT_EQ(bash("ruvela-headless co", 1), "conflict\nconfig\n");  // the hidden completions command is not offered
  EXPECT_EQ(bash("ruvela-headless account ''", 2), "add\nremove\nlist\n");
  EXPECT_EQ(bash("ruvela-headless account add -c ''", 4), "gd\nod\ndx\n");
  EXPECT_EQ(bash("ruvela-headless set-proxy MANUAL S", 3), "SOCKS4\nSOCKS5\n");
  EXPECT_EQ(bash("ruvela-headless export-option --c", 2), "--cloud\n");
  // Zsh and fish use the same call-back.
  const auto zsh = run({}, "", {"_RUVELA_HEADLESS_COMPLETE=zsh_complete", "COMP_WORDS=ruvela-headless error ", "COMP_CWORD=2"});
  EXPECT_EQ(zsh.output, "plain,list\nplain,retry-all\nplain,dismiss-all\n");
  const auto fish = run({}, "", {"_RUVELA_HEADLESS_COMPLETE=fish_complete", "COMP_WORDS=ruvela-headless status -f ",
                                 "COMP_CWORD="});
  EXPECT_EQ(fish.output, "file,\n");
  for (const char* shell : {"bash", "zsh", "fish"}) {
    const auto script = run({"completions", shell});
    EXPECT_EQ(script.status, 0);
    EXPECT_NE(script.output.find("_RUVELA_HEADLESS_COMPLETE=" + std::string(shell) + "_complete"), std::string::npos);
  }
}

}  // namespace
