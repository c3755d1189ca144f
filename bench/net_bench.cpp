// HTTP client figures, run by hand on an optimised build:
//   build/<dir>/bench/net_bench [size in MiB, default 1024] [requests, default 1000]
//                               [transfer limit of the downloading client, default 8]
// Against one loopback server, in the same run:
// 1. a large download through CurlHTTPClient (read chunk by chunk, as a
//    consumer does) against `curl -s -o /dev/null` of the same address;
// 2. small requests at most 100 at once: requests per second of the client
//    against `curl --parallel --parallel-max 100`;
// 3. an idle client: the client's calls into libcurl and the loop thread's
//    context switches during 2 seconds without transfers (both should be 0).

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "async/bridge.h"
#include "net/curl_http_client.h"
#include "utils/memory.h"
#include "utils/process.h"

using namespace ruvela;
using SteadyClock = std::chrono::steady_clock;

namespace {

double seconds_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// Context switches of the thread named "CoreLoopThread" so far.
long loop_thread_switches() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "CoreLoopThread") continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    long total = 0;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // As the daemon does at its start (utils/memory.h).
  utils::tune_allocator();
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int requests = argc > 2 ? std::stoi(argv[2]) : 1000;
  // Transfer limit of the downloading client: 8 is the bulk-data client's.
  const int download_limit = argc > 3 ? std::stoi(argv[3]) : 8;
  const std::size_t size = mib << 20;

  httplib::Server server;
  // The library's backlog of 5 drops the SYNs of 100 simultaneous connects
  // (each then waits a second for its retransmission): catch the listening
  // socket and widen it, with a larger pool of workers.
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = sock;
  });
  server.new_task_queue = [] { return new httplib::ThreadPool(128); };
  const std::string block(1 << 20, 'x');
  server.Get("/big", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content_provider(size, "application/octet-stream",
                           [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::size_t n = std::min(length, block.size());
                             (void)offset;
                             return sink.write(block.data(), n);
                           });
  });
  server.Get("/small", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (listen_fd >= 0) ::listen(listen_fd, 1024);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string big = base + "/big";

  async::start(async::LoopOptions{.debug = false});
  // Downloads run on the bulk-data client (8 transfers); small requests on the
  // general one (100).
  auto data_client = async::blocking([download_limit]() -> async::Awaitable<std::shared_ptr<net::CurlHTTPClient>> {
    net::ClientOptions options;
    options.max_connections = download_limit;
    co_return std::make_shared<net::CurlHTTPClient>(options);
  });
  auto client = async::blocking([]() -> async::Awaitable<std::shared_ptr<net::CurlHTTPClient>> {
    co_return std::make_shared<net::CurlHTTPClient>();
  });

  // 1. Download.
  auto t0 = SteadyClock::now();
  std::size_t got = async::blocking([&]() -> async::Awaitable<std::size_t> {
    auto r = data_client->raw_request("GET", big);
    std::size_t total = 0;
    while (true) {
      auto chunk = co_await r->read1();
      if (chunk.empty()) break;
      total += chunk.size();
    }
    co_return total;
  });
  const double ours = seconds_since(t0);
  t0 = SteadyClock::now();
  auto curl = utils::run_process({"curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", big});
  const double theirs_wall = seconds_since(t0);
  // curl's own transfer time, without its process start.
  const double theirs = curl.exit_code == 0 ? std::stod(curl.output) : theirs_wall;
  std::printf("download %zu MiB: client %.3f s = %.0f MiB/s; curl -o /dev/null %.3f s = %.0f MiB/s (exit %d, "
              "%.3f s with its start); client/curl throughput %.0f%%\n",
              got >> 20, ours, got / ours / 1048576.0, theirs, size / theirs / 1048576.0, curl.exit_code, theirs_wall,
              100.0 * theirs / ours);

  // 2. Small requests, at most 100 at once.
  t0 = SteadyClock::now();
  int ok = async::blocking([&]() -> async::Awaitable<int> {
    const std::string small = base + "/small";
    std::vector<std::shared_ptr<net::CurlHTTPResponse>> rs;
    for (int i = 0; i < requests; ++i) rs.push_back(client->raw_request("GET", small));
    int n = 0;
    for (auto& r : rs) {
      auto body = co_await r->read();
      n += body == "ok";
    }
    co_return n;
  });
  const double ours_small = seconds_since(t0);
  const auto config = std::filesystem::temp_directory_path() / "net_bench_curl.cfg";
  {
    std::ofstream cfg(config);
    for (int i = 0; i < requests; ++i) cfg << "url = \"" << base << "/small\"\noutput = \"/dev/null\"\n";
  }
  t0 = SteadyClock::now();
  // --parallel-immediate: open the connections at once instead of waiting
  // to multiplex over HTTP/2, which a plain HTTP/1.1 server never offers.
  auto par = utils::run_process(
      {"curl", "-s", "--parallel", "--parallel-immediate", "--parallel-max", "100", "-K", config.string()});
  const double theirs_small = seconds_since(t0);
  std::filesystem::remove(config);
  std::printf("%d small requests, 100 at once: client %.3f s = %.0f req/s (%d ok); curl --parallel --parallel-immediate %.3f s = %.0f "
              "req/s (exit %d)\n",
              requests, ours_small, requests / ours_small, ok, theirs_small, requests / theirs_small, par.exit_code);

  // 3. Idle.
  const auto wakeups = async::blocking([&]() -> async::Awaitable<std::uint64_t> { co_return client->wakeups(); });
  const long switches = loop_thread_switches();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long switches_after = loop_thread_switches();
  const auto wakeups_after =
      async::blocking([&]() -> async::Awaitable<std::uint64_t> { co_return client->wakeups(); });
  std::printf("idle 2 s: client calls into libcurl %llu, loop thread context switches %ld\n",
              static_cast<unsigned long long>(wakeups_after - wakeups), switches_after - switches);

  async::blocking([&]() -> async::Awaitable<void> {
    client->close();
    client.reset();
    data_client->close();
    data_client.reset();
    co_return;
  });
  async::stop();
  server.stop();
  serving.join();
  return 0;
}
