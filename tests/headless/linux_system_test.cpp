#include "headless/linux_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "headless/linux_platform.h"
#include "utils/log.h"

#include <spdlog/sinks/ostream_sink.h>

namespace ruvela::headless {
namespace {

namespace fs = std::filesystem;

TEST(LinuxSystem, OsReleaseAndNames) {
  auto d = parse_os_release("NAME=\"Debian GNU/Linux\"\nID=Debian\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(d.id, "debian");
  EXPECT_EQ(d.version, "12");
  EXPECT_EQ(title_case("my-HOST box"), "My-Host Box");
  EXPECT_EQ(version_text("3.2.11.10781"), "3.2.11.10781");
  EXPECT_EQ(version_text("$version$").rfind("0.0.0.", 0), 0u);
  EXPECT_EQ(version_text("$version$").size(), 6u + 14u);
  EXPECT_EQ(decode_label("My\\x20Disk"), "My Disk");
}

struct CaCase {
  const char* name;
  Distribution dist;
  std::set<std::string> present;
  std::optional<std::string> path;
  std::optional<std::string> bundle;
};

class CaChoice : public ::testing::TestWithParam<CaCase> {};

TEST_P(CaChoice, FollowsTheDistribution) {
  const auto& c = GetParam();
  auto exists = [&](const std::string& p) { return c.present.count(p) > 0; };
  EXPECT_EQ(choose_ca_path(c.dist, exists), c.path);
  EXPECT_EQ(choose_ca_bundle(c.dist, exists), c.bundle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaChoice,
    ::testing::Values(
        CaCase{"opensuse", {"opensuse-leap", "15.5"}, {"/etc/ssl/certs", "/etc/pki/tls/certs"}, "/etc/ssl/certs", {}},
        CaCase{"fedora43", {"fedora", "43"}, {"/etc/pki/tls/certs", "/etc/ssl/certs"}, {}, {}},
        CaCase{"fedora44", {"fedora", "44"}, {"/etc/ssl/certs", "/etc/pki/tls/certs"}, "/etc/pki/tls/certs", {}},
        CaCase{"fedora_rawhide", {"fedora", "rawhide"}, {"/etc/pki/tls/certs"}, {}, {}},
        CaCase{"mageia", {"mageia", "9"}, {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"}, {},
               "/etc/ssl/certs/ca-certificates.crt"},
        CaCase{"debian", {"debian", "12"}, {"/etc/ssl/certs", "/etc/ssl/certs/ca-certificates.crt"}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Crontab, EditKeepsOtherLines) {
  const std::string line = kAutostartLine;
  EXPECT_EQ(edit_crontab("", true), "\n" + line + "\n");
  EXPECT_EQ(edit_crontab("0 * * * * backup\n", true), "0 * * * * backup\n" + line + "\n");
  EXPECT_EQ(edit_crontab("a\n" + line + "\n", true), "a\n" + line + "\n");  // once only
  EXPECT_EQ(edit_crontab("a\n@reboot ruvela-headless start\nb\n" + line + "\nc", false), "a\nb\nc\n");
}

// A stand-in `crontab` on PATH that keeps the crontab in a file and records its calls.
class CrontabTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("crontab-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream tool(dir_ / "crontab");
    tool << "#!/bin/sh\n"
            "echo \"$*\" >> \"$CRONTAB_DIR/calls\"\n"
            "if [ -f \"$CRONTAB_DIR/broken\" ]; then echo 'crontab: permission denied' >&2; exit 1; fi\n"
            "if [ \"$1\" = -l ]; then\n"
            "  if [ -f \"$CRONTAB_DIR/tab\" ]; then cat \"$CRONTAB_DIR/tab\"; exit 0; fi\n"
            "  echo \"no crontab for tester\" >&2; exit 1\n"
            "fi\n"
            "cat \"$1\" > \"$CRONTAB_DIR/tab\"\n";
    tool.close();
    fs::permissions(dir_ / "crontab", fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    setenv("CRONTAB_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("CRONTAB_DIR");
    fs::remove_all(dir_);
  }
  std::string read(const char* name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(CrontabTool, EnableThenDisableRoundTrip) {
  EXPECT_FALSE(get_autostart());
  set_autostart(true);
  EXPECT_EQ(read("tab"), std::string("\n") + kAutostartLine + "\n");
  EXPECT_TRUE(get_autostart());
  { std::ofstream(dir_ / "tab") << "MAILTO=me\n" << kAutostartLine << "\n*/5 * * * * job\n"; }
  set_autostart(false);
  EXPECT_EQ(read("tab"), "MAILTO=me\n*/5 * * * * job\n");
  // Every call had its own argument vector: "-l", or the temporary file alone.
  std::istringstream calls(read("calls"));
  for (std::string call; std::getline(calls, call);) {
    EXPECT_TRUE(call == "-l" || call.find("ruvela-crontab-") != std::string::npos) << call;
  }
}

TEST_F(CrontabTool, UnreadableCrontabIsNeverOverwritten) {
  { std::ofstream(dir_ / "tab") << "precious\n"; }
  { std::ofstream(dir_ / "broken") << "1"; }
  EXPECT_THROW(set_autostart(true), std::runtime_error);
  fs::remove(dir_ / "broken");
  EXPECT_EQ(read("tab"), "precious\n");
}

// No cron on the machine: start at boot reads as off, the log says once what
// is missing and what to do, and turning it on fails with the same words.
TEST(Crontab, AMissingCrontabProgramIsToldOnceWithWhatToDo) {
  const auto empty = fs::temp_directory_path() / ("no-crontab-" + std::to_string(getpid()));
  fs::create_directories(empty);
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", empty.c_str(), 1);
  std::ostringstream text;
  const auto old_sinks = log::logger().sinks();
  log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(text)});

  EXPECT_FALSE(get_autostart());
  EXPECT_FALSE(get_autostart());
  EXPECT_NO_THROW(set_autostart(false));  // nothing to turn off
  try {
    set_autostart(true);
    ADD_FAILURE() << "turned on without cron";
  } catch (const CrontabMissingError& e) {
    EXPECT_NE(std::string(e.what()).find("apt-get install cron"), std::string::npos) << e.what();
  }
  log::flush();
  log::set_sinks(old_sinks);
  setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(empty);

  const std::string logged = text.str();
  const auto first = logged.find("Start at boot is off: start at boot needs the crontab program, which is not installed");
  ASSERT_NE(first, std::string::npos) << logged;
  EXPECT_EQ(logged.find("Start at boot is off", first + 1), std::string::npos) << logged;
  EXPECT_EQ(logged.find("cannot read the crontab"), std::string::npos) << logged;
}

TEST(ProminentFolders, SystemMountsDroppedRootMeansHome) {
  EXPECT_EQ(prominent_mount_points({"/", "/boot", "/boot/efi", "/media/usb", "/", "/srv"}, "/home/u"),
            (std::vector<std::string>{"/home/u", "/media/usb"}));
  auto home = fs::temp_directory_path() / ("prominent-" + std::to_string(getpid()));
  fs::create_directories(home / "Documents");
  fs::create_directories(home / ".hidden");
  fs::create_directories(home / "$RECYCLE.BIN");
  std::ofstream(home / "file.txt") << "x";
  auto found = prominent_folders({"/", "/boot"}, home.string());
  fs::remove_all(home);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, (home / "Documents").string());
  EXPECT_TRUE(found[0].second.is_dir());
}

TEST(Storages, BuiltFromDisksLabelsPartitionsAndMounts) {
  StorageProbe p;
  p.disks = {{"ata-SAMSUNG_SSD_1", "/dev/sda"},
             {"mmc-SD_0x1", "/dev/mmcblk0"},
             {"usb-Kingston_X-0:0", "/dev/sdb"},
             {"wwn-0x5002", "/dev/sda"}};
  p.labels = {{"/dev/sdb", "STICK"}};
  p.partitions = {{"/dev/sda", 500 * 1024}};
  p.mounts = {{"/dev/sda1", "/dev/sda1", "/", true, 100, 40},
              {"/dev/sda2", "/dev/sda2", "/home", true, 200, 50},
              {"/dev/sdb1", "/dev/sdb1", "/media/stick", true, 16, 8}};
  auto s = build_storages(p, false);
  ASSERT_EQ(s.size(), 2u);  // the card has nothing mounted
  EXPECT_EQ(s[0], (core::StorageDevice{"0x5002", core::StorageType::FIXED, "SAMSUNG_SSD_1", 500 * 1024, 90, {"/", "/home"}}));
  EXPECT_EQ(s[1], (core::StorageDevice{"Kingston_X-0:0", core::StorageType::USB, "STICK", 16, 8, {"/media/stick"}}));
  // With duplicates allowed, the second entry of /dev/sda is listed after the others.
  auto d = build_storages(p, true);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[2].id, "0x5002");
  EXPECT_EQ(d[0].id, "SAMSUNG_SSD_1");
}

}  // namespace
}  // namespace ruvela::headless
