#include "headless/ipc.h"
#include "support/stale_socket.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "utils/log.h"

namespace ruvela::headless {
namespace {

// Connects to `path`, writes the pieces with a pause between them, reads until
// the server closes. Returns absent when the connect failed.
std::optional<std::string> raw_exchange(const std::string& path, const std::vector<std::string>& pieces) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return std::nullopt;
  }
  for (const auto& p : pieces) {
    ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Outcome {
  bool closed = false;  // the server closed the connection
  std::string reply;
};

// Sends `text` without half-closing (as the command-line tool does) and reads
// until the server closes, or `limit` seconds pass without that.
Outcome exchange_unclosed(const std::string& path, const std::string& text, double limit = 5.0) {
  Outcome out;
  int fd = connect_to(path);
  if (fd < 0) return out;
  timeval tv{static_cast<time_t>(limit), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server gave up on the request
    sent += static_cast<size_t>(n);
  }
  char buf[512];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    out.closed = n == 0 || errno == ECONNRESET;
    break;
  }
  close(fd);
  return out;
}

// Collects the log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) { log::set_sinks({sink_}); }
  ~LogCapture() { log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()}); }
  std::string text() {
    log::flush();
    std::lock_guard lk(m_);
    return text_.str();
  }

 private:
  std::mutex m_;
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  }
  return -1;
}

constexpr uid_t kNobody = 65534;

class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ipc-test-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "s.sock").string();
    setenv("RUVELA_SOCKET_PATH", path_.c_str(), 1);
  }
  void TearDown() override {
    server_.reset();
    unsetenv("RUVELA_SOCKET_PATH");
    std::filesystem::remove_all(dir_);
  }

  IpcServer& start_server(IpcServerOptions options = {}) {
    server_ = std::make_unique<IpcServer>(path_, options);
    server_->add_command("is_alive", [](const nlohmann::json&) -> std::optional<nlohmann::ordered_json> { return true; });
    server_->add_command("echo", [](const nlohmann::json& args) -> std::optional<nlohmann::ordered_json> {
      return nlohmann::ordered_json(args);
    });
    server_->add_command("fail", [](const nlohmann::json&) -> std::optional<nlohmann::ordered_json> {
      throw std::runtime_error("inside the daemon");
    });
    server_->start();
    return *server_;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<IpcServer> server_;
};

TEST(IpcNames, CommandNamesIgnoreCaseAndDashes) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"is_alive", "is_alive"}, {"Is-Alive", "is_alive"}, {"GET-ACCOUNTS", "get_accounts"}, {"get_Notices", "get_notices"}}) {
    EXPECT_EQ(normalise_command(in), out) << in;
  }
}

TEST(IpcNames, RequestLogTextHoldsNoSecretAndStaysShort) {
  struct Case {
    const char* name;
    nlohmann::json request;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  nlohmann::json many = {{"command", "set_ignore_rules"}};
  for (int i = 0; i < 10000; ++i) many["k" + std::to_string(i)] = i;
  const std::vector<Case> cases = {
      {"secret by key name",
       {{"command", "add_account"}, {"cloud", "gd"}, {"auth_code", "c0de-secret"}},
       {"add_account", "\"gd\""},
       {"c0de-secret"}},
      {"at any depth",
       {{"command", "save_app_setting"}, {"value", {{"password", "deep-secret"}, {"list", {{{"password", 1}}}}}}},
       {"save_app_setting"},
       {"deep-secret"}},
      {"misspelt key", {{"command", "set_proxy"}, {"pasword", "hunter2"}, {"mode", "MANUAL"}}, {"MANUAL"}, {"hunter2"}},
      {"credentials inside a host",
       {{"command", "set_proxy"}, {"host", "alice:pw9x@proxy.local"}, {"port", 3128}},
       {"proxy.local", "3128"},
       {"alice", "pw9x"}},
      {"credentials inside an address",
       {{"command", "save_app_setting"}, {"value", {{"host", "http://bob:s3cr3t@h.local:8080/p"}}}},
       {"h.local:8080"},
       {"s3cr3t"}},
      {"a user name alone is kept", {{"command", "set_proxy"}, {"host", "carol@h.local"}}, {"carol@h.local"}, {}},
      {"long text", {{"command", "set_ignore_rules"}, {"ignore_rules", std::string(1 << 20, 'r')}}, {"set_ignore_rules"}, {}},
      {"many members", many, {"set_ignore_rules"}, {}},
  };
  for (const auto& c : cases) {
    const auto text = describe_request(c.request);
    EXPECT_LE(text.size(), 1100u) << c.name;
    for (const auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << c.name << ": " << s << " in " << text;
    for (const auto& s : c.hidden) EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": " << s << " in " << text;
  }
}

struct FramingCase {
  const char* name;
  std::vector<std::string> pieces;
  std::string reply;  // "" = the connection closes with nothing sent
};

class IpcFraming : public IpcServerTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(IpcFraming, OneObjectInOneValueOut) {
  start_server();
  EXPECT_EQ(raw_exchange(path_, GetParam().pieces), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpcFraming,
    ::testing::Values(FramingCase{"whole", {R"({"command": "is_alive"})"}, "true"},
                      FramingCase{"mixed_case_name", {R"({"command": "Is-Alive"})"}, "true"},
                      FramingCase{"split_writes", {R"({"c)", R"(ommand": "is_al)", R"(ive"}  )"}, "true"},
                      FramingCase{"unknown_command", {R"({"command": "no_such"})"}, ""},
                      FramingCase{"never_valid", {R"({"command": )"}, ""},
                      FramingCase{"not_an_object", {"[1, 2]"}, ""},
                      FramingCase{"failing_command", {R"({"command": "fail"})"}, ""},
                      FramingCase{"arguments_and_escapes", {R"({"command": "echo", "name": "d\u00e9j\u00e0 \ud83d\ude00"})"},
                                  R"({"name": "d\u00e9j\u00e0 \ud83d\ude00"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IpcServerTest, SocketIsPrivateAndRemovedOnStop) {
  // A socket left by a daemon that crashed does not block the server.
  ASSERT_TRUE(ruvela::testing::make_stale_socket(path_));
  auto& server = start_server();
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THROW(server.start(), std::logic_error);

  auto reply = ipc_ruvela(nlohmann::ordered_json{{"command", "echo"}, {"x", "\u00e9"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["x"], "\u00e9");

  server.stop();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(ipc_ruvela(nlohmann::ordered_json{{"command", "is_alive"}}));
}

TEST_F(IpcServerTest, StaleSocketMeansNotRunning) {
  // A socket file nobody listens on, as a crashed daemon leaves it.
  ASSERT_TRUE(ruvela::testing::make_stale_socket(path_));
  ASSERT_TRUE(std::filesystem::exists(path_));
  EXPECT_FALSE(is_running());
  EXPECT_FALSE(ipc_ruvela(nlohmann::ordered_json{{"command", "is_alive"}}, 2.0));
}

TEST_F(IpcServerTest, ManyConcurrentClientsAreAllAnswered) {
  start_server();
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto r = ipc_ruvela(nlohmann::ordered_json{{"command", "is_alive"}});
        if (r && *r == true) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 320);
  EXPECT_TRUE(server_->wait_idle(5.0));
}

// Each request is dropped at once, unanswered, with a line in the log, while the
// client keeps its end open; the server then still answers.
TEST_F(IpcServerTest, HostileRequestsAreDroppedAtOnceAndLogged) {
  struct Case {
    const char* name;
    std::string text;
    std::string logged;
  };
  const std::string deep(100000, '[');
  std::string many_values = R"({"command": "echo", "x": [)";
  for (int i = 0; i < 20000; ++i) many_values += "0,";
  many_values += "0]}";
  const std::vector<Case> cases = {
      {"deeply nested, bare", deep + std::string(100000, ']'), "not one JSON object"},
      {"deeply nested argument", R"({"command": "echo", "x": )" + deep + std::string(100000, ']') + "}",
       "nested deeper than"},
      {"deep object", R"({"command": "echo", "x": )" + std::string(300, '{'), "nested deeper than"},
      {"larger than the bound", R"({"command": "echo", "x": ")" + std::string((1 << 20) + 10, 'a') + "\"}",
       "larger than 1048576 bytes"},
      {"too many values", many_values, "more than 10000 values"},
      {"an array", "[1, 2]", "not one JSON object"},
      {"invalid text ending in a brace", R"({"command": is_alive})", "not valid JSON"},
  };
  start_server();
  for (const auto& c : cases) {
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const auto out = exchange_unclosed(path_, c.text);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(out.closed) << c.name;
    EXPECT_EQ(out.reply, "") << c.name;
    EXPECT_LT(seconds, 3.0) << c.name;
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << log.text();
    EXPECT_EQ(ipc_ruvela(nlohmann::ordered_json{{"command", "is_alive"}}, 5.0), nlohmann::json(true)) << c.name;
  }
}

// A request arriving in pieces that each end in '}' is not parsed again at
// every piece: it costs about what the same request without braces costs.
TEST_F(IpcServerTest, RequestInBraceEndedPiecesIsReadInLinearTime) {
  start_server();
  const auto timed = [&](char fill) {
    const std::string text = R"({"command": "is_alive", "x": ")" + std::string((1 << 20) - 100, fill) + "\"}";
    const auto start = std::chrono::steady_clock::now();
    const auto out = exchange_unclosed(path_, text, 60.0);
    EXPECT_EQ(out.reply, "true");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const double plain = timed('a');
  const double braces = timed('}');
  EXPECT_LT(braces, 3 * plain + 0.3) << "plain " << plain << " s";
}

// Eight clients each sending 16 MiB: the server reads at most the bound of
// each and lets go of it.
TEST_F(IpcServerTest, HostileRequestsStayWithinTheMemoryBound) {
  start_server();
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // resets the peak resident size
  }
  const long before = status_kib("VmRSS:");
  ASSERT_GT(before, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      int fd = connect_to(path_);
      if (fd < 0) return;
      const std::string head = R"({"command": "echo", "x": ")";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string chunk(64 << 10, 'x');
      for (int sent = 0; sent < 256; ++sent) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
      }
      close(fd);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(server_->wait_idle(10.0));
  const long peak = status_kib("VmHWM:");
  EXPECT_LT(peak - before, 100 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
}

TEST_F(IpcServerTest, IdleConnectionsAreClosedAndConnectionsBeyondTheCapWait) {
  IpcServerOptions options;
  options.max_connections = 2;
  options.idle_timeout = 0.5;
  start_server(options);
  const int idle[2] = {connect_to(path_), connect_to(path_)};
  const auto start = std::chrono::steady_clock::now();
  // Waits in the listen queue until an idle connection is closed.
  EXPECT_EQ(ipc_ruvela(nlohmann::ordered_json{{"command", "is_alive"}}, 10.0), nlohmann::json(true));
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.4);
  for (int fd : idle) {
    char c;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // closed by the server, not by the time-out above
    close(fd);
  }
}

TEST_F(IpcServerTest, AcceptGoesOnAfterRunningOutOfDescriptors) {
  IpcServerOptions options;
  options.accept_retry_min = 0.01;
  options.accept_retry_max = 0.05;
  start_server(options);
  // The sanitizer runtime needs a pipe for its first check of each dynamic
  // type: the paths that run while no descriptor is free run once before.
  ASSERT_EQ(ipc_ruvela(nlohmann::ordered_json{{"command", "is_alive"}}, 5.0), nlohmann::json(true));
  {
    LogCapture quiet;
    RLOG_ERROR("unix socket {} failed ({} in a row): {}; retrying in {:.2f} s", "accept", 1L, std::strerror(EMFILE), 0.01);
  }
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(highest + 4);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  const int connected = connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // accept fails with EMFILE meanwhile
  // The limit goes up before any descriptor is freed, so that the accept that
  // then succeeds, and the sanitizer runtime checking the new connection
  // thread (it needs a pipe on a cache miss), find descriptors at once.
  setrlimit(RLIMIT_NOFILE, &old);
  for (int fd : filler) close(fd);
  ASSERT_EQ(connected, 0);
  const std::string request = R"({"command": "is_alive"})";
  ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
  timeval tv{5, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16] = {};
  EXPECT_EQ(recv(client, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "true");
  close(client);
  EXPECT_EQ(ipc_ruvela(nlohmann::ordered_json{{"command", "is_alive"}}, 5.0), nlohmann::json(true));
}

// Runs as the unprivileged user in a child, where the process limit applies:
// idle clients use up the threads, and the next connection must not end the
// process.
TEST_F(IpcServerTest, ConnectionThreadsThatCannotStartDoNotEndTheServer) {
  long nobody_tasks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    struct stat st{};
    const auto name = entry.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit) || stat(entry.path().c_str(), &st) != 0) continue;
    if (st.st_uid != kNobody) continue;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(entry.path() / "task", ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++nobody_tasks;
  }
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    // This thread, the accept thread and two connection threads.
    const rlimit limit{static_cast<rlim_t>(nobody_tasks + 4), static_cast<rlim_t>(nobody_tasks + 4)};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(3);
    {
      IpcServerOptions options;
      options.accept_retry_min = 0.01;
      options.accept_retry_max = 0.05;
      IpcServer server(path_, options);
      server.add_command("is_alive", [](const nlohmann::json&) -> std::optional<nlohmann::ordered_json> { return true; });
      server.start();
      std::vector<int> idle;
      for (int i = 0; i < 8; ++i) idle.push_back(connect_to(path_));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      for (int fd : idle) close(fd);
      for (int attempt = 0; attempt < 100; ++attempt) {
        auto reply = ipc_ruvela(nlohmann::ordered_json{{"command", "is_alive"}}, 1.0);
        if (reply && *reply == true) _exit(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

// Whatever is at the socket path is kept, and the start refused, unless it is
// a socket of this user that nobody answers on.
TEST_F(IpcServerTest, PlantedFilesAtTheSocketPathAreKeptAndRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    std::string message;
  };
  int listener = -1;
  const auto target = dir_ / "target";
  std::ofstream(target) << "user data";
  const std::vector<Case> cases = {
      {"a regular file", [](const std::string& p) { std::ofstream(p) << "user data"; }, "is not a socket"},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }, "is not a socket"},
      {"a symbolic link", [&](const std::string& p) { std::filesystem::create_symlink(target, p); },
       "is not a socket"},
      {"a live socket",
       [&](const std::string& p) {
         listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
         ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ASSERT_EQ(listen(listener, 5), 0);
       },
       "Another program answers"},
      {"another user's socket",
       [](const std::string& p) {
         ASSERT_TRUE(ruvela::testing::make_stale_socket(p));
         ASSERT_EQ(lchown(p.c_str(), kNobody, kNobody), 0);
       },
       "belongs to nobody (uid 65534)"},
      {"another user's lock file",
       [](const std::string& p) {
         std::ofstream(p + ".lock");
         ASSERT_EQ(lchown((p + ".lock").c_str(), kNobody, kNobody), 0);
       },
       "belongs to nobody (uid 65534)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path_);
    std::filesystem::remove(path_ + ".lock");
    c.plant(path_);
    struct stat planted{};
    ASSERT_EQ(lstat(path_.c_str(), &planted) == 0 || errno == ENOENT, true);
    const bool existed = lstat(path_.c_str(), &planted) == 0;
    IpcServer server(path_);
    try {
      server.start();
      ADD_FAILURE() << c.name << ": started";
    } catch (const IpcStartError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << c.name << ": " << e.what();
    }
    struct stat after{};
    if (existed) {
      ASSERT_EQ(lstat(path_.c_str(), &after), 0) << c.name;
      EXPECT_EQ(after.st_ino, planted.st_ino) << c.name;
    }
    if (listener >= 0) {
      close(listener);
      listener = -1;
    }
  }
  std::ifstream kept(target);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "user data");
}

TEST_F(IpcServerTest, TwoServersOnOnePathCannotBothRunAndStopRemovesOnlyItsOwnSocket) {
  auto& first = start_server();
  IpcServer second(path_);
  EXPECT_THROW(second.start(), IpcStartError);
  EXPECT_EQ(ipc_ruvela(nlohmann::ordered_json{{"command", "is_alive"}}, 5.0), nlohmann::json(true));
  // A file put at the path since is not the server's to remove.
  std::filesystem::remove(path_);
  std::ofstream(path_) << "user data";
  first.stop();
  EXPECT_TRUE(std::filesystem::exists(path_));
}

// The liveness test reads /proc: it needs no pgrep or ps on PATH.
TEST_F(IpcServerTest, IsRunningNeedsNoOtherProgram) {
  ASSERT_TRUE(ruvela::testing::make_stale_socket(path_));
  std::vector<std::string> args = {"sh", "-c", "sleep 30; :", "/opt/bin/ruvela-headless", "start"};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "RUVELA_SOCKET_PATH=" + path_};
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, av.data(), ev.data()), 0);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    found = is_running();
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  setenv("PATH", saved_path.c_str(), 1);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(found);
  EXPECT_FALSE(is_running());
}

}  // namespace
}  // namespace ruvela::headless
