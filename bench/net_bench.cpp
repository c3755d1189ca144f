// HTTP client figures, run by hand on an optimised build:
//   build/<dir>/bench/net_bench [size in MiB, default 1024] [requests, default 1000]
//                               [transfer limit of the downloading client, default 8]
//                               [download pairs, default 5]
// In the same run:
// 1. a large download through CurlHTTPClient (read chunk by chunk, as a
//    consumer does) against `curl -s -o /dev/null` of the same address,
//    both from an nginx process this program starts on loopback (Debian's
//    nginx-light; a sparse file served with sendfile, fetched once untimed
//    first), so that the server is neither part of the measured process nor
//    favours either client. The pairs alternate which client goes first;
//    each pair's ratio of throughputs (client / curl) is printed, then their
//    min/median/max.
// 2. small requests at most 100 at once against an in-process server:
//    requests per second of the client against
//    `curl --parallel --parallel-max 100`;
// 3. an idle client: the client's calls into libcurl and the loop thread's
//    context switches during 2 seconds without transfers (both should be 0).

#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// A loopback port nobody listens on right now.
int free_port() {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(sock);
  return ntohs(addr.sin_port);
}

// nginx serving a sparse file of `size` bytes at /big from a temporary
// prefix; stopped and removed on destruction.
class Nginx {
 public:
  explicit Nginx(std::size_t size) {
    std::string tmp = (std::filesystem::temp_directory_path() / "ruvela-net-bench-XXXXXX").string();
    if (!::mkdtemp(tmp.data())) return;
    dir_ = tmp;
    // The worker runs as another user: it must reach the file.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
    std::filesystem::create_directories(dir_ / "www");
    const auto file = dir_ / "www" / "big";
    std::ofstream{file}.close();
    std::filesystem::resize_file(file, size);
    port_ = free_port();
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf") << "worker_processes 1;\npid " << d << "/nginx.pid;\n"
                                       << "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                       << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
                                       << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d
                                       << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n  sendfile on;\n"
                                       << "  server { listen 127.0.0.1:" << port_ << "; root " << d << "/www; }\n}\n";
    auto started = utils::run_process(args({}));
    if (started.exit_code != 0) {
      std::fprintf(stderr, "nginx did not start (apt-get install nginx-light): %s\n", started.error_output.c_str());
      port_ = 0;
    }
  }
  ~Nginx() {
    if (port_) {
      utils::run_process(args({"-s", "stop"}));
      // The signal is taken asynchronously: nginx is gone once its pid file is.
      for (int i = 0; i < 500 && std::filesystem::exists(dir_ / "nginx.pid"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  // Empty when nginx did not start.
  std::string url() const { return port_ ? "http://127.0.0.1:" + std::to_string(port_) + "/big" : ""; }

 private:
  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> argv{"nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string(),
                                  "-e", (dir_ / "error.log").string()};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }
  std::filesystem::path dir_;
  int port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // As the daemon does at its start (utils/memory.h).
  utils::tune_allocator();
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int requests = argc > 2 ? std::stoi(argv[2]) : 1000;
  // Transfer limit of the downloading client: 8 is the bulk-data client's.
  const int download_limit = argc > 3 ? std::stoi(argv[3]) : 8;
  const int pairs = argc > 4 ? std::stoi(argv[4]) : 5;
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
  server.Get("/small", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (listen_fd >= 0) ::listen(listen_fd, 1024);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

  // 1. Download, from nginx.
  const Nginx nginx(size);
  const std::string big = nginx.url();
  const auto ours_once = [&] {
    const auto t0 = SteadyClock::now();
    const std::size_t got = async::blocking([&]() -> async::Awaitable<std::size_t> {
      auto r = data_client->raw_request("GET", big);
      std::size_t total = 0;
      while (true) {
        auto chunk = co_await r->read1();
        if (chunk.empty()) break;
        total += chunk.size();
      }
      co_return total;
    });
    const double s = seconds_since(t0);
    if (got != size) std::printf("client got %zu of %zu bytes\n", got, size);
    return s;
  };
  const auto curl_once = [&] {
    const auto t0 = SteadyClock::now();
    auto curl = utils::run_process({"curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", big});
    // curl's own transfer time, without its process start.
    return curl.exit_code == 0 ? std::stod(curl.output) : seconds_since(t0);
  };
  // Untimed: the first read of the file fills the page cache, which would
  // slow whichever client went first.
  if (!big.empty()) curl_once();
  std::vector<double> ratios;
  for (int pair = 0; !big.empty() && pair < pairs; ++pair) {
    const bool curl_first = pair % 2 == 1;
    double theirs = curl_first ? curl_once() : 0;
    const double ours = ours_once();
    if (!curl_first) theirs = curl_once();
    ratios.push_back(theirs / ours);
    std::printf("download %zu MiB, pair %d (%s first): client %.3f s = %.0f MiB/s; curl -o /dev/null %.3f s = %.0f "
                "MiB/s; client/curl throughput %.0f%%\n",
                mib, pair + 1, curl_first ? "curl" : "client", ours, mib / ours, theirs, mib / theirs,
                100.0 * theirs / ours);
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("download client/curl throughput over %zu pairs: min %.0f%% / median %.0f%% / max %.0f%%\n",
                ratios.size(), 100 * ratios.front(), 100 * ratios[ratios.size() / 2], 100 * ratios.back());
  }

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // 2. Small requests, at most 100 at once.
  auto t0 = SteadyClock::now();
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
