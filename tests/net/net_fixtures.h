#pragma once
// Loopback servers for the HTTP client's tests: a cpp-httplib server (plain or
// TLS) on an ephemeral port, a small forwarding proxy that speaks CONNECT and
// absolute-form requests, a test CA with server certificates made by the
// openssl tool, and a real-time pause for waiting on socket traffic.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/loop.h"
#include "async/loop_fixture.h"
#include "net/curl_http_client.h"
#include "utils/process.h"

namespace ruvela::net::testing {

// A loop test whose HTTP clients are made on the loop and closed there at
// the end of the test.
class HttpClientTest : public async::testing::LoopTest {
 protected:
  void TearDown() override {
    on_loop([this]() -> async::Awaitable<void> {
      clients_.clear();
      co_return;
    });
    LoopTest::TearDown();
  }
  CurlHTTPClient& make_client(ClientOptions options) {
    auto c = on_loop([options]() -> async::Awaitable<std::shared_ptr<CurlHTTPClient>> {
      co_return std::make_shared<CurlHTTPClient>(options);
    });
    clients_.push_back(c);
    return *c;
  }

  std::vector<std::shared_ptr<CurlHTTPClient>> clients_;
};

// Waits real time on the loop (for traffic on real sockets, which the test
// clock does not drive).
inline async::Awaitable<void> real_sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(async::executor());
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A cpp-httplib server on 127.0.0.1, serving on its own thread until destroyed.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    // The library's defaults (backlog 5, 8 workers) are too small for
    // concurrency tests: catch the listening socket and widen both.
    server_->set_socket_options([this](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listen_fd_ = sock;
    });
    server_->new_task_queue = [] { return new httplib::ThreadPool(128); };
    server_->set_keep_alive_timeout(2);
  }
  ~TestServer() { stop(); }

  httplib::Server& server() { return *server_; }

  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    if (listen_fd_ >= 0) ::listen(listen_fd_, 1024);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the accept loop runs would be lost.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  bool stopping() const { return stopping_; }

  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http",
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A loopback port nobody listens on (bound for a moment, then freed).
inline int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Connects to host:port, trying each address; -1 on failure.
inline int connect_local(const std::string& host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

// A forwarding proxy on 127.0.0.1: "CONNECT host:port" opens a tunnel;
// "GET http://host:port/path" is forwarded in origin form, one request per
// connection. Records the
// request lines it saw.
class TestProxy {
 public:
  TestProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestProxy() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    accept_thread_.join();
    std::lock_guard lk(m_);
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lk(m_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lk(m_);
      lines_.push_back(line);
    }
    std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    std::string authority = target;
    std::string rest;
    if (method != "CONNECT") {
      auto p = target.find("://");
      authority = target.substr(p + 3);
      auto slash = authority.find('/');
      std::string path = slash == std::string::npos ? "/" : authority.substr(slash);
      authority = authority.substr(0, slash);
      // One request per forwarded connection: the answer then says so, and
      // the client does not send its next request down this one.
      rest = method + " " + path + line.substr(line.rfind(' ')) + "\r\nConnection: close" +
             head.substr(head.find("\r\n"));
    }
    auto colon = authority.rfind(':');
    int up = connect_local(authority.substr(0, colon), std::stoi(authority.substr(colon + 1)));
    if (up < 0) {
      std::string reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
      return;
    }
    if (method == "CONNECT") {
      std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    } else {
      ::send(up, rest.data(), rest.size(), MSG_NOSIGNAL);
    }
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) done = true;
      }
      if (done) break;
    }
    ::close(up);
    ::close(c);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex m_;
  std::vector<std::thread> workers_;
  std::vector<std::string> lines_;
};

// A test CA and server certificates, made with the openssl tool in `dir`.
struct TestCerts {
  std::filesystem::path ca;          // CA certificate (PEM): the bundle to trust
  std::filesystem::path good_cert;   // for localhost and 127.0.0.1
  std::filesystem::path good_key;
  std::filesystem::path wrong_cert;  // for wrong.example only
  std::filesystem::path wrong_key;
};

inline void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = utils::run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.error_output);
}

inline TestCerts make_test_certs(const std::filesystem::path& dir) {
  TestCerts c{dir / "ca.pem", dir / "good.pem", dir / "good.key", dir / "wrong.pem", dir / "wrong.key"};
  const auto ca_key = (dir / "ca.key").string();
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  openssl(with({"req", "-x509"}, with(ec, {"-keyout", ca_key, "-out", c.ca.string(), "-days", "2", "-subj",
                                            "/CN=Ruvela Test CA"})));
  auto leaf = [&](const std::string& name, const std::filesystem::path& cert, const std::filesystem::path& key,
                  const std::string& san) {
    const auto csr = (dir / (name + ".csr")).string();
    const auto ext = (dir / (name + ".ext")).string();
    std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
    openssl(with({"req"}, with(ec, {"-keyout", key.string(), "-out", csr, "-subj", "/CN=" + name})));
    openssl({"x509", "-req", "-in", csr, "-CA", c.ca.string(), "-CAkey", ca_key, "-CAcreateserial", "-out",
             cert.string(), "-days", "2", "-extfile", ext});
  };
  leaf("localhost", c.good_cert, c.good_key, "DNS:localhost,IP:127.0.0.1");
  leaf("wrong.example", c.wrong_cert, c.wrong_key, "DNS:wrong.example");
  return c;
}

}  // namespace ruvela::net::testing
