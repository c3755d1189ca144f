// Content hashing speed, run by hand on an optimised build:
//   scripts/build.sh release hash_bench
//   build/release/bench/hash_bench [size in MiB, default 1024] [pairs, default 5]
// Hashes one file with the engine's checksum comparison (md5 in 4 MiB pieces
// on the worker pool, the loop free between pieces, as uploads and downloads
// check content) and with `md5sum`, in the same run, alternating which goes
// first. The file is read once untimed first, so both read from the page
// cache. Each pair prints both times and the engine's speed as a share of
// md5sum's; the last line gives min / median / max of that share.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "async/bridge.h"
#include "fs/file_info.h"
#include "sync/transfers.h"
#include "utils/process.h"

using namespace ruvela;
using SteadyClock = std::chrono::steady_clock;

namespace {

double seconds_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int pairs = argc > 2 ? std::stoi(argv[2]) : 5;
  const auto dir = std::filesystem::temp_directory_path() / ("hash_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "data.bin").string();
  {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::size_t i = 0; i < mib; ++i) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // Untimed: fills the page cache and gives the reference digest.
  auto first = utils::run_process({"md5sum", path});
  if (first.exit_code != 0) {
    std::fprintf(stderr, "md5sum failed: %s\n", first.output.c_str());
    return 1;
  }
  const std::string checksum = "md5:" + first.output.substr(0, 32);
  const auto info = *fs::get_file_info(path);
  const sync::HashAlgos algos{{"md5", sync::make_md5_hasher}};

  async::start(async::LoopOptions{.debug = false});
  const auto ours = [&] {
    const auto t0 = SteadyClock::now();
    const bool same = async::blocking([&]() -> async::Awaitable<bool> {
      auto comparing = sync::local_content_matches(path, info, checksum, algos);
      co_return (co_await std::move(comparing)).value_or(false);
    });
    const double s = seconds_since(t0);
    if (!same) std::printf("the engine's digest differs from md5sum's\n");
    return s;
  };
  const auto theirs = [&] {
    const auto t0 = SteadyClock::now();
    auto r = utils::run_process({"md5sum", path});
    if (r.exit_code != 0) std::printf("md5sum failed\n");
    return seconds_since(t0);
  };
  std::vector<double> shares;
  for (int i = 0; i < pairs; ++i) {
    double a = 0, b = 0;
    if (i % 2 == 0) {
      a = ours();
      b = theirs();
    } else {
      b = theirs();
      a = ours();
    }
    shares.push_back(b / a);
    std::printf("pair %d (%s first): engine %.3f s, md5sum %.3f s, engine at %.0f%% of md5sum's speed\n", i + 1,
                i % 2 == 0 ? "engine" : "md5sum", a, b, 100 * b / a);
  }
  std::sort(shares.begin(), shares.end());
  std::printf("%zu MiB, %d pairs: engine speed / md5sum speed min %.0f%% / median %.0f%% / max %.0f%%\n", mib, pairs,
              100 * shares.front(), 100 * shares[shares.size() / 2], 100 * shares.back());
  async::stop();
  std::filesystem::remove_all(dir);
  return 0;
}
