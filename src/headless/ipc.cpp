#include "headless/ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "utils/json_writer.h"
#include "utils/log.h"
#include "utils/process.h"

namespace ruvela::headless {
namespace {

constexpr size_t kChunk = 4096;
// A request larger than this is dropped (a sane bound on one JSON request).
constexpr size_t kMaxRequest = 64u << 20;
constexpr const char* kSocketOverride = "RUVELA_SOCKET_PATH";
constexpr const char* kProcessPattern = "(^|/)ruvela(-headless)? start( |$)";

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void set_timeout(int fd, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Whether the text could be a complete JSON object: parsing is tried only then,
// so a large request split into many reads is not parsed again at every read.
bool may_be_complete(const std::string& buf) {
  auto end = buf.find_last_not_of(" \t\r\n");
  return end != std::string::npos && buf[end] == '}';
}

// With the socket override set, a daemon counts only if it serves the same path.
bool serves_same_socket(const std::string& pid) {
  const char* override_path = std::getenv(kSocketOverride);
  if (!override_path) return true;
  std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
  std::string wanted = std::string(kSocketOverride) + "=" + override_path;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry == wanted) return true;
  }
  return false;
}

}  // namespace

std::string socket_path() {
  if (const char* p = std::getenv(kSocketOverride); p && *p) return p;
  return "/tmp/ruvela" + std::to_string(getuid()) + ".sock";
}

bool is_running() {
  struct stat st{};
  if (lstat(socket_path().c_str(), &st) != 0) return false;
  auto found = utils::run_process({"pgrep", "-f", "--", kProcessPattern});
  if (found.exit_code != 0) return false;
  const std::string self = std::to_string(getpid());
  const std::string parent = std::to_string(getppid());
  std::vector<std::string> pids;
  std::istringstream lines(found.output);
  for (std::string pid; lines >> pid;) {
    if (pid != self && pid != parent && serves_same_socket(pid)) pids.push_back(pid);
  }
  if (pids.empty()) return false;
  std::string joined;
  for (const auto& p : pids) joined += (joined.empty() ? "" : ",") + p;
  auto uids = utils::run_process({"ps", "-o", "uid=", "-p", joined});
  std::istringstream uid_lines(uids.output);
  const std::string me = std::to_string(getuid());
  for (std::string uid; uid_lines >> uid;) {
    if (uid == me) return true;
  }
  return false;
}

std::optional<nlohmann::json> ipc_ruvela(const nlohmann::ordered_json& request, double timeout) {
  const std::string path = socket_path();
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_uid != getuid()) {
    std::fprintf(stderr, "Refusing to use %s: the socket belongs to another user.\n", path.c_str());
    return std::nullopt;
  }
  sockaddr_un addr{};
  if (!make_address(path, addr)) return std::nullopt;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  set_timeout(fd, timeout);
  std::string reply;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    auto uid = peer_uid(fd);
    if (!uid || *uid != getuid()) {
      std::fprintf(stderr, "Refusing to use %s: the daemon behind it runs as another user.\n", path.c_str());
      ok = false;
    }
  }
  ok = ok && send_all(fd, request.dump());
  while (ok) {
    char buf[kChunk];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) return std::nullopt;
  auto first = reply.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string normalise_command(std::string name) {
  for (auto& c : name) {
    c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

nlohmann::json mask_secrets(nlohmann::json request) {
  if (request.is_object()) {
    for (auto it = request.begin(); it != request.end(); ++it) {
      if (it.key() == "auth_code" || it.key() == "password") it.value() = "***";
      else it.value() = mask_secrets(std::move(it.value()));
    }
  } else if (request.is_array()) {
    for (auto& item : request) item = mask_secrets(std::move(item));
  }
  return request;
}

// ---- server ----

struct IpcServer::Shared {
  std::mutex m;
  std::condition_variable idle_cv;
  int active = 0;
  std::map<std::string, Command> commands;
  Action action;

  std::optional<std::string> handle(const nlohmann::json& request) {
    RLOG_DEBUG("request: {}", mask_secrets(request).dump());
    if (!request.is_object()) return std::nullopt;
    if (request.contains("command") && request["command"].is_string()) {
      Command command;
      {
        std::lock_guard lk(m);
        auto it = commands.find(normalise_command(request["command"].get<std::string>()));
        if (it == commands.end()) return std::nullopt;
        command = it->second;
      }
      nlohmann::json args = request;
      args.erase("command");
      auto reply = command(args);
      if (!reply) return std::nullopt;
      return utils::to_reply_json(*reply);
    }
    if (request.contains("method") && request.contains("full_path")) {
      Action act;
      {
        std::lock_guard lk(m);
        act = action;
      }
      if (act) act(request["method"].get<std::string>(), request["full_path"].get<std::string>());
      return std::string("null");
    }
    return std::nullopt;
  }
};

IpcServer::IpcServer(std::string path) : path_(std::move(path)), shared_(std::make_shared<Shared>()) {
  ::unlink(path_.c_str());
}

IpcServer::~IpcServer() {
  stop();
  if (accept_thread_.joinable()) accept_thread_.join();
}

void IpcServer::add_command(const std::string& name, Command command) {
  std::lock_guard lk(shared_->m);
  shared_->commands[normalise_command(name)] = std::move(command);
}

void IpcServer::set_action_handler(Action action) {
  std::lock_guard lk(shared_->m);
  shared_->action = std::move(action);
}

void IpcServer::start() {
  std::lock_guard lk(m_);
  if (running_) throw std::logic_error("IpcServer is already running.");
  RLOG_INFO("unix socket server thread start");
  ::unlink(path_.c_str());

  sockaddr_un addr{};
  if (!make_address(path_, addr)) throw std::runtime_error("socket path too long: " + path_);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // The socket file never exists with looser permissions than 0600.
  fchmod(fd, 0600);
  mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  umask(old);
  if (rc != 0) {
    close(fd);
    throw std::system_error(bind_errno, std::generic_category(), "bind " + path_);
  }
  chmod(path_.c_str(), 0600);
  if (listen(fd, 5) != 0) {
    int e = errno;
    close(fd);
    throw std::system_error(e, std::generic_category(), "listen");
  }
  listen_fd_ = fd;
  running_ = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  accept_thread_ = std::thread([this, fd] { accept_loop(fd); });
}

void IpcServer::stop() {
  std::lock_guard lk(m_);
  if (!running_) return;
  RLOG_INFO("unix socket server thread stop");
  running_ = false;
  ::unlink(path_.c_str());
  // Ends the accept thread's wait; connections already accepted go on.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
}

void IpcServer::accept_loop(int fd) {
  pthread_setname_np(pthread_self(), "IpcServer");
  for (;;) {
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (running_) RLOG_ERROR("unix socket accept error: {}", std::strerror(errno));
      break;
    }
    auto uid = peer_uid(conn);
    if (!uid || *uid != getuid()) {
      RLOG_WARNING("dropped a connection from another user (uid {})", uid ? static_cast<long>(*uid) : -1L);
      close(conn);
      continue;
    }
    {
      std::lock_guard lk(shared_->m);
      ++shared_->active;
    }
    std::thread(serve, shared_, conn).detach();
  }
  close(fd);
}

void IpcServer::serve(std::shared_ptr<Shared> shared, int fd) {
  std::string buf;
  std::optional<nlohmann::json> request;
  for (;;) {
    char chunk[kChunk];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      RLOG_ERROR("unix socket recv error: {}", std::strerror(errno));
      break;
    }
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() > kMaxRequest) {
      RLOG_ERROR("unix socket request larger than {} bytes dropped", kMaxRequest);
      break;
    }
    if (n > 0 && !may_be_complete(buf)) continue;
    auto parsed = nlohmann::json::parse(buf, nullptr, false);
    if (!parsed.is_discarded()) {
      request = std::move(parsed);
      break;
    }
    if (n == 0) break;  // the client closed before the text became valid JSON
  }
  if (request) {
    std::optional<std::string> reply;
    try {
      reply = shared->handle(*request);
    } catch (const std::exception& e) {
      RLOG_ERROR("unix socket command failed: {}", e.what());
    } catch (...) {
      RLOG_ERROR("unix socket command failed");
    }
    if (reply) send_all(fd, *reply);
  }
  ::shutdown(fd, SHUT_RDWR);
  close(fd);
  {
    std::lock_guard lk(shared->m);
    --shared->active;
  }
  shared->idle_cv.notify_all();
}

bool IpcServer::wait_idle(double timeout) {
  std::unique_lock lk(shared_->m);
  return shared_->idle_cv.wait_for(lk, std::chrono::duration<double>(timeout), [&] { return shared_->active == 0; });
}

std::optional<std::string> IpcServer::handle(const std::string& request_text) {
  auto parsed = nlohmann::json::parse(request_text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return shared_->handle(parsed);
}

}  // namespace ruvela::headless
