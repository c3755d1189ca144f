#pragma once
// A stand-in `crontab` program in `bin_dir` (put first on the PATH of the
// daemon under test): the start-at-boot line lands in "$HOME/crontab", never
// in the real user's crontab. "-l" without one answers "no crontab for …" as
// the real tool does.

#include <filesystem>
#include <fstream>

namespace ruvela::testing {

inline void write_stand_in_crontab(const std::filesystem::path& bin_dir) {
  std::filesystem::create_directories(bin_dir);
  {
    std::ofstream tool(bin_dir / "crontab");
    tool << "#!/bin/sh\n"
            "if [ \"$1\" = -l ]; then cat \"$HOME/crontab\" 2>/dev/null && exit 0; echo 'no crontab for tester' >&2; "
            "exit 1; fi\n"
            "cat \"$1\" > \"$HOME/crontab\"\n";
  }
  std::filesystem::permissions(bin_dir / "crontab", std::filesystem::perms::owner_all);
}

}  // namespace ruvela::testing
