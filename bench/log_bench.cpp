// Logging figures, run by hand on an optimised build:
//   build/logrel/bench/log_bench
// 1. 100,000 lines at debug level (debug 1) through the process-wide logger
//    into logs.db and a text file standing in for standard error, timed until
//    every record is stored; reports lines per second.
// 2. A call below the active level (a trace call at debug 1); reports ns per call.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/logs_setup.h"

using namespace ruvela;
using Clock = std::chrono::steady_clock;

int main() {
  namespace fsys = std::filesystem;
  const auto dir = fsys::temp_directory_path() / ("log_bench_" + std::to_string(::getpid()));
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  std::FILE* text = std::fopen((dir / "out.txt").c_str(), "w");

  core::LoggingOptions o;
  o.data_dir = dir;
  o.debug = 1;
  o.log_to_stderr = true;
  o.text_stream = text;
  o.skip_logs_pruning = true;
  auto logging = core::setup_logging(o);
  if (!logging->db_sink()) return 1;

  constexpr int kLines = 100000;
  const auto t0 = Clock::now();
  for (int i = 0; i < kLines; ++i) RLOG_DEBUG("line {} of the benchmark, account {}", i, "acc-1");
  logging->db_sink()->drain();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto stored = logging->db_sink()->db()->count();

  constexpr int kSkipped = 20000000;
  const auto t1 = Clock::now();
  for (int i = 0; i < kSkipped; ++i) RLOG_TRACE("skipped {} {}", i, "x");
  const double skip_ns = std::chrono::duration<double, std::nano>(Clock::now() - t1).count() / kSkipped;

  logging->close();
  std::fclose(text);
  const auto text_bytes = fsys::file_size(dir / "out.txt");
  std::printf("%d debug lines into logs.db and out.txt: %.3f s, %.0f lines/s (%lld rows, %llu text bytes)\n",
              kLines, secs, kLines / secs, static_cast<long long>(stored),
              static_cast<unsigned long long>(text_bytes));
  std::printf("call below the active level: %.2f ns\n", skip_ns);
  fsys::remove_all(dir);
  return 0;
}
