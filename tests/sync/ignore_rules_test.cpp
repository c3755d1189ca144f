// Ignore rules: a table of the pattern forms, and a differential run against
// `git check-ignore` on generated rules and paths.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/temp_dir.h"
#include "sync/ignore_rules.h"
#include "utils/process.h"

namespace ruvela::sync {
namespace {

using ruvela::testing::TempDir;

TEST(IgnoreRules, PatternForms) {
  struct Case {
    const char* rules;
    // Relative to the folder the rules belong to, with no leading slash; the matcher gets no disk
    // to look at, so is_dir has to tell it what the path is.
    const char* path;
    bool is_dir;
    bool ignored;
  };
  const Case cases[] = {
      {"*.log", "a/b/x.log", false, true},
      {"*.log\n!keep.log", "d/keep.log", false, false},
      {"build/", "build", true, true},
      {"build/", "build", false, false},          // folder-only rule, file of that name
      {"build/", "src/build/out.o", false, true}, // below an ignored folder
      {"a/\n!a/keep.txt", "a/keep.txt", false, true},  // a folder's exclusion cannot be undone inside it
      {"/root.txt", "root.txt", false, true},
      {"/root.txt", "d/root.txt", false, false},  // anchored
      {"doc/*.txt", "doc/a.txt", false, true},
      {"doc/*.txt", "doc/x/a.txt", false, false}, // "*" stays inside one name
      {"docs/**/draft", "docs/draft", false, true},
      {"docs/**/draft", "docs/a/b/draft", false, true},
      {"**/cache", "x/y/cache", true, true},
      {"logs/**", "logs/a/b", false, true},
      {"logs/**", "logs", true, false},
      {"fil?.c", "file.c", false, true},
      {"fil?.c", "fil/.c", false, false},
      {"[abc].txt", "b.txt", false, true},
      {"[!abc].txt", "b.txt", false, false},
      {"[a-c]x", "cx", false, true},
      {"[[:digit:]]*", "7up", false, true},
      {"\\!important", "!important", false, true},
      {"\\#hash", "#hash", false, true},
      {"#comment", "#comment", false, false},
      {"trailing\\ ", "trailing ", false, true},
      {"spaces   ", "spaces", false, true},
      {"Case", "case", false, false},             // case-sensitive
      {"", "anything", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IgnoreMatcher(c.rules).is_ignored(c.path, c.is_dir), c.ignored)
        << "rules '" << c.rules << "' path '" << c.path << "' dir " << c.is_dir;
  }
}

// Generated rules and paths, answered by our matcher and by git on a real
// tree (git looks at the disk to tell folders from files).
TEST(IgnoreRules, AgreesWithGitCheckIgnore) {
  TempDir dir;
  // The fixed seed, used with plain modulo instead of a library distribution, gives the same rules
  // and paths on each run. Adding or removing a draw changes everything generated after it.
  std::mt19937 rng(20261215);
  const std::vector<std::string> names = {"a", "b", "ab", "a.log", "b.txt", "x y", "[a]", "Ab", "build", "c.o",
                                          "node_modules", "-x", "a.b.c", "!x", "#x"};
  // Includes the awkward sets: "]" placed first and "-" placed last stand for themselves, and "^"
  // negates like "!". The escaped pieces can hit the literal names "[a]", "x y", "!x" and "#x".
  const std::vector<std::string> pieces = {
      "a",   "b",       "ab",    "*",    "?",         "**",         "*.log", "*.txt", "a*",      "*b",
      "[ab]", "[!a]*",  "[a-c]", "?b",   "[[:alpha:]]*", "[]a]*",  "\\[a\\]", "build", "node_modules",
      "*.o", "a.*",     "x\\ y", "\\!x", "\\#x",      "[^b]",       "a?c",  "**.log", "[a-]*",   "*[[:digit:]]*"};
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };

  int compared = 0;
  int ignored = 0;
  for (int round = 0; round < 30; ++round) {
    const auto root = dir / ("r" + std::to_string(round));
    ASSERT_EQ(utils::run_process({"git", "init", "-q", root.string()}).exit_code, 0);
    std::string rules;
    for (int r = 0; r < 12; ++r) {
      std::string rule;
      if (rng() % 4 == 0) rule += "!";
      if (rng() % 4 == 0) rule += "/";
      const int segments = 1 + static_cast<int>(rng() % 3);
      for (int s = 0; s < segments; ++s) rule += (s ? "/" : "") + pick(pieces);
      if (rng() % 4 == 0) rule += "/";
      rules += rule + "\n";
    }
    // Paths, then folders: every proper prefix, and a third of the leaves.
    std::set<std::string> leaves;
    std::set<std::string> folders;
    for (int p = 0; p < 120; ++p) {
      const int depth = 1 + static_cast<int>(rng() % 4);
      std::string path;
      for (int d = 0; d < depth; ++d) {
        // Runs before the next name is appended, so a path "a/b/c" records "a" and then "a/b".
        if (d) folders.insert(path);
        path += (d ? "/" : "") + pick(names);
      }
      leaves.insert(path);
      if (rng() % 3 == 0) folders.insert(path);
    }
    for (const auto& folder : folders) std::filesystem::create_directories(root / folder);
    std::string input;
    for (const auto& leaf : leaves) {
      // A leaf can also be a prefix of another path, or be drawn as a folder; it then exists as a
      // folder already and must not be written as a file.
      if (!folders.count(leaf)) ruvela::testing::write_file(root / leaf, "");
    }
    // The length is given because a plain "\0" literal would append nothing.
    for (const auto& path : leaves) input += path + std::string(1, '\0');
    for (const auto& path : folders) input += path + std::string(1, '\0');
    ruvela::testing::write_file(root / ".gitignore", rules);
    ruvela::testing::write_file(dir / "paths", input);
    // The folder and the list go in as $0 and $1, so the shell needs no quoting of their values.
    // Paths on stdin also keep "-x" from being read as an option.
    const auto git = utils::run_process({"sh", "-c", "cd \"$0\" && git check-ignore --no-index -z --stdin < \"$1\"",
                                         root.string(), (dir / "paths").string()});
    // Exit code 1 only means that no path is ignored; real failures give higher codes.
    ASSERT_LE(git.exit_code, 1) << git.error_output;
    std::set<std::string> ignored_by_git;
    for (std::size_t start = 0; start < git.output.size();) {
      const auto end = git.output.find('\0', start);
      ignored_by_git.insert(git.output.substr(start, end - start));
      start = end + 1;
    }
    const IgnoreMatcher matcher(rules);
    std::set<std::string> all = leaves;
    all.insert(folders.begin(), folders.end());
    for (const auto& path : all) {
      // A path in both sets counts as a folder, matching what was created on disk.
      EXPECT_EQ(matcher.is_ignored(path, folders.count(path) > 0), ignored_by_git.count(path) > 0)
          << "rules:\n" << rules << "path: " << path << (folders.count(path) ? " (folder)" : "");
      ++compared;
      ignored += ignored_by_git.count(path) > 0;
    }
  }
  EXPECT_GT(compared, 30 * 120);
  // Both answers are well represented.
  EXPECT_GT(ignored, compared / 10);
  // With 4000 comparisons, ignored must lie between 401 and 3599, so a matcher that always gives
  // one answer cannot agree by chance.
  EXPECT_LT(ignored, compared * 9 / 10);
}

}  // namespace
}  // namespace ruvela::sync
