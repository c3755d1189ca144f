#include "core/environment.h"

#include <gtest/gtest.h>

#include <map>

namespace ruvela::core {
namespace {

std::map<std::string, std::string> g_vars;
const char* fake_getenv(const char* name) {
  auto it = g_vars.find(name);
  return it == g_vars.end() ? nullptr : it->second.c_str();
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> vars;
  std::string profile;
  int debug;
  bool skip_local_scan;
  std::string profile_name;
};

class EnvironmentBuild : public ::testing::TestWithParam<Case> {};

TEST_P(EnvironmentBuild, CommandLineOverVariableOverDefault) {
  const auto& c = GetParam();
  g_vars = c.vars;
  auto env = Environment::build("ruvela", c.args, fake_getenv);
  EXPECT_EQ(env.profile, c.profile);
  EXPECT_EQ(env.debug, c.debug);
  EXPECT_EQ(env.skip_local_scan, c.skip_local_scan);
  EXPECT_EQ(env.profile_name(), c.profile_name);
  EXPECT_EQ(env.app_name, "ruvela");
  EXPECT_TRUE(env.host.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironmentBuild,
    ::testing::Values(
        Case{"defaults", {"start"}, {}, "prod", 0, false, "Ruvela"},
        Case{"options", {"start", "--profile", "dev", "--debug=2", "--skip-local-scan"}, {}, "dev", 2, true,
             "Ruvela-dev"},
        Case{"variables", {"start"}, {{"RUVELA_DEBUG", "1"}, {"RUVELA_PROFILE", "x"}, {"RUVELA_SKIP_LOCAL_SCAN", "true"}},
             "x", 1, true, "Ruvela-x"},
        Case{"option_beats_variable", {"start", "--debug", "0"}, {{"RUVELA_DEBUG", "1"}}, "prod", 0, false, "Ruvela"},
        Case{"unknown_words_ignored", {"start", "--no-daemon", "extra", "--what", "--profile=p"}, {}, "p", 0, false,
             "Ruvela-p"},
        Case{"bad_integer_keeps_default", {"start", "--debug", "lots"}, {}, "prod", 0, false, "Ruvela"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ruvela::core
