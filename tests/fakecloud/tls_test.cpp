/*
 * Starts emulators with options of their own instead of using the shared fixture: one with a
 * certificate, several in turn on one state folder, and one on a host it must refuse. The TLS part
 * makes a CA and a server certificate with the openssl program before the emulator starts, then
 * connects with a client that trusts the CA and one that does not. The state part depends on its
 * order, because each instance reads the folder as the one before it, or the test itself, left it.
 */
#include "fakecloud/fake_cloud.h"

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this variable; run() passes it on, so the child gets
// the same environment.
extern char** environ;

namespace ruvela::fakecloud {
namespace {

using nlohmann::json;

// Runs a program with an argument vector (no shell); answers its exit status.
int run(std::vector<std::string> args) {
  // The pointers refer to the strings in args, which therefore must not change until the program
  // has been spawned. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // A failure is returned as an error number, and then there is no child to wait for. A program
  // that could not be started and one killed by a signal both give -1, which the callers treat
  // like any other nonzero status.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A test CA and a server certificate for 127.0.0.1 signed by it, made with the
// openssl program at test time.
class TlsTest : public ::testing::Test {
 protected:
  // The steps build on each other: the CA's key and certificate, then the server's key and
  // request, then the request signed with the CA's key.
  void SetUp() override {
    auto p = [&](const char* name) { return (dir_ / name).string(); };
    // Both key pairs are made with these options. With -nodes the keys are written without a
    // passphrase, so nothing stops to ask for one.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"openssl", "req", "-x509", "-days", "1", "-subj", "/CN=fakecloud test CA",
                                   "-keyout", p("ca.key"), "-out", p("ca.pem")};
    // The key options go in after "openssl req -x509", hence position 3. The request below has no
    // -x509, so there it is position 2.
    ca.insert(ca.begin() + 3, ec.begin(), ec.end());
    ASSERT_EQ(run(ca), 0);
    std::vector<std::string> csr = {"openssl", "req", "-subj", "/CN=127.0.0.1", "-addext",
                                    "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", p("server.key"),
                                    "-out", p("server.csr")};
    csr.insert(csr.begin() + 2, ec.begin(), ec.end());
    ASSERT_EQ(run(csr), 0);
    // Signing drops the extensions of a request unless told to copy them. Without that option the
    // certificate would lose its subjectAltName, the entry that names the address clients connect
    // to.
    ASSERT_EQ(run({"openssl", "x509", "-req", "-days", "1", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey",
                   p("ca.key"), "-CAcreateserial", "-copy_extensions", "copyall", "-out", p("server.pem")}),
              0);
    FakeCloudOptions o;
    o.tls_cert_file = p("server.pem");
    o.tls_key_file = p("server.key");
    cloud_ = std::make_unique<FakeCloud>(o);
    cloud_->start();
  }

  // Declared before the emulator so that it is destroyed after it, and the certificate files
  // outlast the server.
  testing::TempDir dir_;
  std::unique_ptr<FakeCloud> cloud_;
};

TEST_F(TlsTest, ServesHttpsVerifiedAgainstTheTestCa) {
  ASSERT_EQ(cloud_->base_url().rfind("https://127.0.0.1:", 0), 0u);
  httplib::SSLClient trusting("127.0.0.1", cloud_->port());
  trusting.set_ca_cert_path((dir_ / "ca.pem").c_str());
  trusting.enable_server_certificate_verification(true);
  auto r = trusting.Get("/drive/v3/about");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 401);  // reached the API over TLS; no token given

  httplib::SSLClient stranger("127.0.0.1", cloud_->port());
  stranger.enable_server_certificate_verification(true);
  stranger.set_ca_cert_path((dir_ / "server.pem").c_str());  // not the issuer
  // A failed handshake gives no response at all, so the result itself is false and there is no
  // status to check.
  EXPECT_FALSE(stranger.Get("/drive/v3/about"));
}

TEST(FakeCloudTest, StateFolderKeepsFilesAndTheChangeFeedAcrossRestarts) {
  testing::TempDir dir;
  FakeCloudOptions o;
  o.state_dir = (dir / "state").string();
  // Ids and tokens issued by the first instance are kept outside its block, to be used against the
  // second.
  std::string token, id, drive, drive_token, team_file;
  {
    FakeCloud cloud(o);
    cloud.start();
    token = cloud.drive().start_page_token();
    // The length is given because the content begins with a zero byte, which would otherwise end
    // the string at once.
    id = cloud.drive().create({{"name", "kept.bin"}}, std::string("\0\xff", 2))["id"];
    drive = cloud.drive().create_drive({{"name", "Team"}})["id"];
    // Taken after the drive was made and before its file, so exactly one change must follow it.
    drive_token = cloud.drive().start_page_token(drive);
    team_file = cloud.drive().create({{"name", "t"}, {"parents", {drive}}}, std::string("team"))["id"];
  }  // the destructor stops and saves
  FakeCloud again(o);
  again.start();
  EXPECT_EQ(again.drive().content(id), std::string("\0\xff", 2));
  auto changes = again.drive().changes(token, 10, "", false);
  ASSERT_EQ(changes["changes"].size(), 1u);
  EXPECT_EQ(changes["changes"][0]["fileId"], id);
  // Shared drives and their feeds too.
  EXPECT_EQ(again.drive().get_drive(drive)["name"], "Team");
  EXPECT_EQ(again.drive().get(team_file)["driveId"], drive);
  EXPECT_EQ(again.drive().content(team_file), "team");
  ASSERT_EQ(again.drive().changes(drive_token, 10, drive)["changes"].size(), 1u);
  // The file in the drive is not counted, as it is recorded in the drive's own feed.
  EXPECT_EQ(again.drive().changes(token, 10, "", true)["changes"].size(), 2u);  // kept.bin and the new drive
  // New ids do not collide with restored ones.
  EXPECT_NE(again.drive().create({{"name", "new"}})["id"], id);
  // This instance lives to the end of the test, so it is stopped by hand before its state file is
  // replaced.
  again.stop();

  // The documents of earlier emulators (version 1: one feed, no drives) are still read.
  testing::write_file(dir / "state" / "drive.json",
                      json{{"version", 1},
                           {"root_id", "R"},
                           {"id_counter", 7},
                           {"next_seq", 3},
                           {"first_valid_seq", 2},
                           {"files",
                            {{{"meta", {{"id", "R"}, {"mimeType", kFolderMimeType}}}, {"content", ""}},
                             {{"meta", {{"id", "F"}, {"name", "old"}, {"parents", {"R"}}}}, {"content", "b2xk"}}}},
                           {"feed", {{{"seq", 2}, {"fileId", "F"}, {"removed", false}, {"file", {{"id", "F"}}},
                                      {"time", "2020-01-01T00:00:00.000Z"}}}}}
                          .dump());
  {
    FakeCloud old(o);
    old.start();
    EXPECT_EQ(old.drive().content("F"), "old");
    // The token equals the sequence number of the stored entry and still returns it, so a token
    // names the first change yet to be read.
    EXPECT_EQ(old.drive().changes("2", 10)["changes"][0]["fileId"], "F");
    old.stop();
  }

  // A document with a known version but nothing else must make the start fail, not begin with an
  // empty store.
  testing::write_file(dir / "state" / "drive.json", "{\"version\": 1}");
  FakeCloud broken(o);
  EXPECT_THROW(broken.start(), std::runtime_error);
}

TEST(FakeCloudTest, RefusesPlainHttpOffLoopback) {
  FakeCloudOptions o;
  o.host = "0.0.0.0";
  // Construction accepts the options; only start() refuses the combination of this host and no
  // certificate.
  FakeCloud cloud(o);
  EXPECT_THROW(cloud.start(), std::runtime_error);
}

}  // namespace
}  // namespace ruvela::fakecloud
