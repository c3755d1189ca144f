// Linux watcher figures, run by hand on an optimised build:
//   build/release/bench/watch_bench [folders=10000] [files=100000] [burst_folders=8]
// 1. Time to watch a tree of `folders` folders (100 top folders holding the
//    rest evenly). Target: under 1 s for 10,000.
// 2. A burst of `files` empty files created and closed as fast as one thread
//    can, spread over `burst_folders` folders, with a listener that only
//    counts. Reports whether the kernel queue overflowed at the current
//    max_queued_events, the end-to-end event rate (first to last event), and
//    the translator's own rate: events per second of the "Sync loop" thread's
//    CPU time. Target: no overflow, at least 100,000 events/s.
// 3. The same burst with a listener that blocks on the first event until the
//    burst is over: the reader keeps draining the kernel's queue meanwhile
//    (no overflow expected), then the translator's wall-clock rate is timed
//    from the release to the last event.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "fs/inotify_watcher.h"

using namespace ruvela;
using Steady = std::chrono::steady_clock;
namespace fsys = std::filesystem;

namespace {

class CountingListener : public fs::FSWatcherListener {
 public:
  void on_event(const fs::FSEvent&) override {
    if (held) {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return !held; });
    }
    auto now = Steady::now().time_since_epoch().count();
    long long expected = 0;
    first.compare_exchange_strong(expected, now);
    last = now;
    ++events;
  }
  void on_overflow(const std::vector<std::string>&) override { ++overflows; }
  void on_watch_limit(const std::string&, const std::vector<std::string>&, long) override { ++limits; }

  std::atomic<long> events{0};
  std::atomic<int> overflows{0};
  std::atomic<int> limits{0};
  std::atomic<long long> first{0};
  std::atomic<long long> last{0};
  std::atomic<bool> held{false};
  std::mutex mu;
  std::condition_variable cv;
  void release() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  }
};

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

long read_long(const std::string& path) {
  long v = -1;
  std::ifstream(path) >> v;
  return v;
}

// Nanoseconds of CPU time of this process's thread named `name` (-1 if none).
long long thread_cpu_ns(const std::string& name) {
  for (const auto& task : fsys::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    long long run_ns = -1;
    std::ifstream(task.path() / "schedstat") >> run_ns;
    return run_ns;
  }
  return -1;
}


// Creates `files` empty files under `root` and reports; true when the kernel's
// queue overflowed.
bool burst(const fsys::path& root, int files, int burst_folders, bool hold) {
  const char* label = hold ? "held burst" : "burst";
  fsys::create_directory(root);
  for (int f = 0; f < burst_folders; ++f) fsys::create_directory(root / std::to_string(f));
  std::vector<std::string> names;
  names.reserve(files);
  for (int i = 0; i < files; ++i)
    names.push_back((root / std::to_string(i % burst_folders) / std::to_string(i)).string());

  CountingListener listener;
  fs::InotifyWatcher watcher(listener);
  watcher.watch(root.string());
  watcher.start();
  // Wait for the threads to carry their names.
  while (thread_cpu_ns("Sync loop") < 0) std::this_thread::yield();
  listener.events = 0;
  listener.first = 0;
  listener.held = hold;
  const long long cpu0 = thread_cpu_ns("Sync loop");
  auto t0 = Steady::now();
  for (const auto& name : names) {
    int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("open");
      std::exit(1);
    }
    ::close(fd);
  }
  const double create_s = seconds_since(t0);
  Steady::time_point released{};
  if (hold) {
    // Give the reader time to take the rest of the kernel's queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    released = Steady::now();
    listener.release();
  }
  const long expected = 2L * files;  // ADD and MODIFY per file
  // Wait until every event came, or nothing arrived for two seconds.
  long seen = -1;
  auto idle_since = Steady::now();
  while (listener.events < expected) {
    if (listener.events != seen) {
      seen = listener.events;
      idle_since = Steady::now();
    } else if (seconds_since(idle_since) > 2.0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const long long cpu1 = thread_cpu_ns("Sync loop");
  watcher.stop();
  const long events = listener.events;
  const Steady::time_point first = hold ? released : Steady::time_point(Steady::duration(listener.first));
  const Steady::time_point last{Steady::duration(listener.last)};
  const double span = std::chrono::duration<double>(last - first).count();
  const double cpu_s = static_cast<double>(cpu1 - cpu0) / 1e9;
  std::printf("%s: %d files in %d folders created in %.3f s (%.0f files/s)\n", label, files, burst_folders,
              create_s, files / create_s);
  std::printf("%s: max_queued_events=%ld, events %ld of %ld, overflow: %s\n", label,
              read_long("/proc/sys/fs/inotify/max_queued_events"), events, expected,
              listener.overflows ? "YES" : "no");
  if (hold) {
    std::printf("%s: translator drained %ld events in %.3f s after release: %.0f events/s (target >= 100000/s)\n",
                label, events, span, events / span);
  } else {
    std::printf("%s: end-to-end %.0f events/s (first to last event, %.3f s)\n", label, events / span, span);
    std::printf("%s: translator %.0f events/s of its own CPU time (%.3f s CPU) (target >= 100000/s)\n", label,
                events / cpu_s, cpu_s);
  }
  return listener.overflows != 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int folders = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int burst_folders = argc > 3 ? std::atoi(argv[3]) : 8;
  std::string tmp = (fsys::temp_directory_path() / "ruvela-watch-bench-XXXXXX").string();
  if (!::mkdtemp(tmp.data())) return 1;
  const fsys::path dir(tmp);

  // 1. Watching a large tree.
  const auto tree = dir / "tree";
  const int top = 100;
  fsys::create_directory(tree);
  for (int i = 0; i < folders; ++i) {
    if (i < top) fsys::create_directory(tree / std::to_string(i));
    else fsys::create_directory(tree / std::to_string(i % top) / std::to_string(i));
  }
  {
    CountingListener listener;
    fs::InotifyWatcher watcher(listener);
    auto t0 = Steady::now();
    watcher.watch(tree.string());
    double took = seconds_since(t0);
    std::printf("watch tree: %d folders (+ base), %zu watches in %.3f s (target < 1 s)%s\n", folders,
                watcher.watch_count(), took, listener.limits ? " [watch limit reached]" : "");
  }

  const bool overflow_a = burst(dir / "burst", files, burst_folders, false);
  const bool overflow_b = burst(dir / "held", files, burst_folders, true);

  std::error_code ec;
  fsys::remove_all(dir, ec);
  return overflow_a || overflow_b ? 2 : 0;
}
