// Ignore-rule matching figure, run by hand on an optimised build:
//   build/release/bench/ignore_bench
// 200 rules of the usual kinds (names, "*.ext", folder rules, anchored paths,
// "**" and set patterns, negations) against 1,000,000 relative paths of depth
// 2 to 6; reports paths per second and the share found ignored.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sync/ignore_rules.h"

int main() {
  std::mt19937 rng(7);
  std::string rules;
  for (int i = 0; i < 200; ++i) {
    switch (i % 8) {
      case 0: rules += fmt::format("*.ext{}\n", i); break;
      case 1: rules += fmt::format("cache{}/\n", i); break;
      case 2: rules += fmt::format("name{}.tmp\n", i); break;
      case 3: rules += fmt::format("/top{}/build\n", i); break;
      case 4: rules += fmt::format("docs{}/**/draft*\n", i); break;
      case 5: rules += fmt::format("[0-9]*.bak{}\n", i); break;
      case 6: rules += fmt::format("!keep{}.ext{}\n", i, i - 6); break;
      default: rules += fmt::format("tmp{}_*\n", i); break;
    }
  }
  const ruvela::sync::IgnoreMatcher matcher(rules);
  std::vector<std::string> paths;
  paths.reserve(1'000'000);
  for (int i = 0; i < 1'000'000; ++i) {
    const int depth = 2 + static_cast<int>(rng() % 5);
    std::string path;
    for (int d = 0; d < depth - 1; ++d) path += fmt::format("dir{}/", rng() % 50);
    const int kind = static_cast<int>(rng() % 20);
    if (kind == 0) path += fmt::format("file.ext{}", (rng() % 25) * 8);
    else if (kind == 1) path += fmt::format("name{}.tmp", (rng() % 25) * 8 + 2);
    else path += fmt::format("IMG_{:06d}.jpg", rng() % 1000000);
    paths.push_back(std::move(path));
  }
  std::size_t ignored = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < paths.size(); ++i) ignored += matcher.is_ignored(paths[i], (i % 10) == 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("ignore rules: %zu rules, %zu paths in %.3f s: %.0f paths/s, %.1f%% ignored\n", matcher.size(),
              paths.size(), s, paths.size() / s, 100.0 * ignored / paths.size());
  return 0;
}
