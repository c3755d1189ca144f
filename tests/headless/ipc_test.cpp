#include "headless/ipc.h"
#include "support/stale_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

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

  IpcServer& start_server() {
    server_ = std::make_unique<IpcServer>(path_);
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

TEST(IpcNames, SecretsAreMaskedAtAnyDepth) {
  auto masked = mask_secrets(nlohmann::json::parse(
      R"({"command": "add_account", "auth_code": "abc", "proxy": {"password": "p", "host": "h"}, "list": [{"password": 1}]})"));
  EXPECT_EQ(masked, nlohmann::json::parse(
                        R"({"command": "add_account", "auth_code": "***", "proxy": {"password": "***", "host": "h"}, "list": [{"password": "***"}]})"));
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
  { std::ofstream stale(path_); }  // a stale file at the path does not block the server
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

}  // namespace
}  // namespace ruvela::headless
