/*
 * Checks how the start settings are built from command line, variables and defaults, in that order
 * of precedence. Variables are looked up in a map through a function passed in place of getenv. A
 * parameterised table covers accepted input, and a loop feeds bad values in by both routes. The
 * map is shared by all tests, so each fills it before building.
 */
#include "core/environment.h"

#include <gtest/gtest.h>

#include <map>

namespace ruvela::core {
namespace {

std::map<std::string, std::string> g_vars;
// A plain function carries no state, hence the global map. Null means not set, which differs from
// empty: an unset profile becomes "prod", an empty one is refused. The pointer lasts only until
// the entry changes.
const char* fake_getenv(const char* name) {
  auto it = g_vars.find(name);
  return it == g_vars.end() ? nullptr : it->second.c_str();
}

// The arguments and variables are the input; the fields after them are the expected result.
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
  // The "prod" profile adds no suffix, while "dev" gives "Ruvela-dev".
  EXPECT_EQ(env.profile_name(), c.profile_name);
  EXPECT_EQ(env.app_name, "ruvela");
  EXPECT_TRUE(env.host.has_value());
}

// Options are read both as "--profile dev" and as "--profile=p". In option_beats_variable the 0
// must count as given, though it equals the default, or the variable's 1 would win.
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
             "Ruvela-p"}),
    [](const auto& info) { return std::string(info.param.name); });

// Profiles name a folder under ~/.config, and the debug level is a whole
// number: anything else is refused, from the option and from the variable.
TEST(EnvironmentBuild, RefusesProfilesThatAreNotPlainNamesAndBadDebugLevels) {
  struct Bad {
    const char* field;
    std::string value;
    std::string message;
  };
  // 65 characters is one more than the limit.
  const std::vector<Bad> cases = {
      {"profile", "../..", "holds '/'"},
      {"profile", "..", "names a folder"},
      {"profile", ".", "names a folder"},
      {"profile", "a/b", "holds '/'"},
      {"profile", "", "is empty"},
      {"profile", std::string(65, 'p'), "longer than 64"},
      {"profile", "tab\there", "control characters"},
      {"debug", "abc", "allowed are 0 (info), 1 (debug) and 2 or more"},
      {"debug", "-5", "allowed are 0"},
      {"debug", "", "allowed are 0"},
  };
  for (const auto& c : cases) {
    const std::string& value = c.value;
    const std::string option = std::string("--") + c.field + "=" + value;
    std::string variable = "RUVELA_" + std::string(c.field);
    // std::toupper needs a value in the range of unsigned char, hence the inner cast; "debug"
    // gives RUVELA_DEBUG.
    for (auto& ch : variable) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Without variables, only the option can cause the refusal; the second half then tries the
    // variable alone.
    g_vars = {};
    try {
      Environment::build("ruvela", {"start", option}, fake_getenv);
      ADD_FAILURE() << option << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << option << ": " << e.what();
    }
    g_vars = {{variable, value}};
    EXPECT_THROW(Environment::build("ruvela", {"start"}, fake_getenv), std::invalid_argument) << variable << "=" << value;
  }
  // Dots are fine inside a name, though "." and ".." are refused.
  g_vars = {{"RUVELA_PROFILE", "dev-2.x_y"}};
  EXPECT_EQ(Environment::build("ruvela", {"start"}, fake_getenv).profile, "dev-2.x_y");
  g_vars = {};
}

}  // namespace
}  // namespace ruvela::core
