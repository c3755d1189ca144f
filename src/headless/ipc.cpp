#include "headless/ipc.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/log.h"

namespace ruvela::headless {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 4096;
constexpr const char* kSocketOverride = "RUVELA_SOCKET_PATH";
constexpr const char* kProcessPattern = "(^|/)ruvela(-headless)? start( |$)";
// A request's log text stops near this many bytes.
constexpr size_t kMaxRequestLogText = 1024;
constexpr size_t kMaxLoggedText = 200;
constexpr size_t kMaxLoggedName = 40;
// A connection whose buffer grew beyond this gives its memory back to the system.
constexpr size_t kTrimAfter = 256u << 10;

std::optional<ucred> peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

timeval to_timeval(double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  return tv;
}

void set_timeout(int fd, double seconds) {
  const timeval tv = to_timeval(seconds);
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

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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

// "user name (uid N)", or "uid N" for an id without a name.
std::string describe_owner(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return fmt::format("{} (uid {})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

[[noreturn]] void refuse_owner(const std::string& path, uid_t uid) {
  throw IpcStartError(fmt::format(
      "Cannot use the control socket: {} belongs to {}, not to this user. The path is fixed; the file must be "
      "removed by its owner or an administrator.",
      path, describe_owner(uid)));
}

// Whether a server accepts connections on the socket file at `path`.
bool someone_answers(const std::string& path) {
  sockaddr_un addr{};
  if (!make_address(path, addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int e = errno;
  close(fd);
  // A full listen queue (EAGAIN) still means a listener.
  return rc == 0 || e == EAGAIN || e == EINPROGRESS;
}

// The state letter and start time of a process (fields 3 and 22 of its stat
// line), absent when there is no such process.
struct ProcessIdentity {
  char state;
  std::string start_time;
};

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close_paren + 1));
  std::string field;
  ProcessIdentity id{};
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 3) id.state = field.empty() ? '?' : field[0];
    if (i == 22) id.start_time = field;
  }
  if (id.start_time.empty()) return std::nullopt;
  return id;
}

bool is_gone(const std::optional<ProcessIdentity>& id) { return !id || id->state == 'Z' || id->state == 'X'; }

// Member names whose values are shown in the log; every other value is masked.
const std::set<std::string, std::less<>>& loggable_names() {
  static const std::set<std::string, std::less<>> names = {
      "command", "method", "full_path", "account_id", "cloud", "path", "export_option", "notice_id", "option_id",
      "tree_id", "parent_id", "node_id", "wait_for_children", "sync_option", "value", "key", "mode", "type",
      "host", "port", "new_location", "location", "ignore_rules", "conflict_resolution", "LOCAL_EDIT_CLOUD_EDIT",
      "LOCAL_EDIT_CLOUD_DELETE", "LOCAL_DELETE_CLOUD_EDIT"};
  return names;
}

// "user:pw@host" and "scheme://user:pw@host/…" lose the part before "@".
std::string without_credentials(std::string text) {
  const auto scheme = text.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto end = text.find_first_of("/?#", start);
  const auto at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return text;
  if (text.find(':', start) > at) return text;  // a user name alone ("name@host") is no secret
  return text.substr(0, start) + "***" + text.substr(at);
}

std::string shortened(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  const size_t total = text.size();
  text.resize(limit);
  return text + fmt::format("...({} bytes)", total);
}

void describe_value(const nlohmann::json& value, bool visible, std::string& out) {
  if (out.size() > kMaxRequestLogText) return;
  if (!visible) {
    out += "\"***\"";
    return;
  }
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end() && out.size() <= kMaxRequestLogText; ++it) {
      if (!first) out += ", ";
      first = false;
      out += nlohmann::json(shortened(it.key(), kMaxLoggedName)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
      out += ": ";
      describe_value(it.value(), loggable_names().contains(it.key()), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end() && out.size() <= kMaxRequestLogText; ++it) {
      if (!first) out += ", ";
      first = false;
      describe_value(*it, true, out);
    }
    out += ']';
  } else if (value.is_string()) {
    const auto text = shortened(without_credentials(value.get<std::string>()), kMaxLoggedText);
    out += nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  } else {
    out += value.dump();
  }
}

// Reads one request: absent when the client closed early, stayed silent, sent
// too much, or sent something other than one JSON object within the bounds.
// Every drop of a request that arrived is logged.
std::optional<nlohmann::json> receive_request(int fd, const IpcServerOptions& o, size_t& peak) {
  utils::JsonFramer framer(/*object_only=*/true, utils::kMaxJsonDepth, o.max_request_values);
  std::string buf;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.request_timeout));
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    const double wait = std::min(o.idle_timeout, left);
    if (wait <= 0) {
      RLOG_WARNING("unix socket request dropped: not complete after {} seconds", o.request_timeout);
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::ceil(wait * 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      RLOG_ERROR("unix socket recv error: {}", std::strerror(errno));
      return std::nullopt;
    }
    if (ready == 0) {
      if (wait < o.idle_timeout) continue;  // the deadline; reported above
      RLOG_WARNING("unix socket connection closed: nothing received for {} seconds", o.idle_timeout);
      return std::nullopt;
    }
    char chunk[kChunk];
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      RLOG_ERROR("unix socket recv error: {}", std::strerror(errno));
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;  // closed before the request was complete
    const auto got = static_cast<size_t>(n);
    if (buf.size() + got > o.max_request) {
      RLOG_WARNING("unix socket request larger than {} bytes dropped", o.max_request);
      return std::nullopt;
    }
    if (buf.capacity() < buf.size() + got) buf.reserve(std::min(o.max_request, std::max(buf.capacity() * 2, buf.size() + got)));
    buf.append(chunk, got);
    peak = std::max(peak, buf.capacity());
    switch (framer.feed(std::string_view(chunk, got))) {
      case utils::JsonFramer::State::Incomplete:
        continue;
      case utils::JsonFramer::State::Complete: {
        auto parsed = nlohmann::json::parse(buf, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_discarded()) {
          RLOG_WARNING("unix socket request of {} bytes is not valid JSON; dropped", buf.size());
          return std::nullopt;
        }
        return parsed;
      }
      case utils::JsonFramer::State::Invalid:
        RLOG_WARNING("unix socket request is not one JSON object; dropped");
        return std::nullopt;
      case utils::JsonFramer::State::TooDeep:
        RLOG_WARNING("unix socket request nested deeper than {} levels dropped", utils::kMaxJsonDepth);
        return std::nullopt;
      case utils::JsonFramer::State::TooManyValues:
        RLOG_WARNING("unix socket request of more than {} values dropped", o.max_request_values);
        return std::nullopt;
    }
  }
}

}  // namespace

std::string socket_path() {
  if (const char* p = std::getenv(kSocketOverride); p && *p) return p;
  return "/tmp/ruvela" + std::to_string(getuid()) + ".sock";
}

bool is_running() {
  struct stat st{};
  if (lstat(socket_path().c_str(), &st) != 0) return false;
  static const std::regex pattern(kProcessPattern, std::regex::extended | std::regex::nosubs);
  const std::string self = std::to_string(getpid());
  const std::string parent = std::to_string(getppid());
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (pid == self || pid == parent) continue;
    struct stat ps{};
    if (stat(("/proc/" + pid).c_str(), &ps) != 0 || ps.st_uid != getuid()) continue;
    std::string cmdline = read_text("/proc/" + pid + "/cmdline");
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (!std::regex_search(cmdline, pattern) || !serves_same_socket(pid)) continue;
    found = true;
    break;
  }
  closedir(proc);
  return found;
}

std::optional<std::string> ipc_ruvela_text(const nlohmann::ordered_json& request, double timeout, pid_t* peer_pid) {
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
    auto cred = peer_cred(fd);
    if (!cred || cred->uid != getuid()) {
      std::fprintf(stderr, "Refusing to use %s: the daemon behind it runs as another user.\n", path.c_str());
      ok = false;
    } else if (peer_pid) {
      *peer_pid = cred->pid;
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
  return reply;
}

std::optional<nlohmann::json> ipc_ruvela(const nlohmann::ordered_json& request, double timeout, pid_t* peer_pid) {
  auto text = ipc_ruvela_text(request, timeout, peer_pid);
  if (!text) return std::nullopt;
  return utils::parse_json(*text);
}

bool wait_for_exit(pid_t pid, double timeout) {
  const auto first = process_identity(pid);
  if (is_gone(first)) return true;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = process_identity(pid);
    if (is_gone(now) || now->start_time != first->start_time) return true;
  }
  return false;
}

std::string normalise_command(std::string name) {
  for (auto& c : name) {
    c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

std::string describe_request(const nlohmann::json& request) {
  std::string out;
  describe_value(request, true, out);
  if (out.size() > kMaxRequestLogText) {
    out.resize(kMaxRequestLogText);
    out += "...(cut)";
  }
  return out;
}

// ---- server ----

struct IpcServer::Shared {
  explicit Shared(IpcServerOptions o) : options(o) {}

  const IpcServerOptions options;
  std::mutex m;
  std::condition_variable idle_cv;  // a connection ended
  std::condition_variable wake_cv;  // the server stops (ends the accept loop's waits)
  int active = 0;
  std::map<std::string, Command> commands;
  Action action;

  std::optional<std::string> handle(const nlohmann::json& request) {
    if (options.log_requests) RLOG_DEBUG("request: {}", describe_request(request));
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

IpcServer::IpcServer(std::string path, IpcServerOptions options)
    : path_(std::move(path)), shared_(std::make_shared<Shared>(options)) {}

IpcServer::~IpcServer() {
  stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void IpcServer::add_command(const std::string& name, Command command) {
  std::lock_guard lk(shared_->m);
  shared_->commands[normalise_command(name)] = std::move(command);
}

void IpcServer::set_action_handler(Action action) {
  std::lock_guard lk(shared_->m);
  shared_->action = std::move(action);
}

void IpcServer::claim() {
  std::lock_guard lk(m_);
  if (lock_fd_ >= 0) return;
  sockaddr_un addr{};
  if (!make_address(path_, addr)) {
    throw IpcStartError(fmt::format("Cannot use the control socket {}: the path is longer than {} bytes.", path_,
                                    sizeof addr.sun_path - 1));
  }
  const std::string lock_path = path_ + ".lock";
  struct stat st{};
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    const int e = errno;
    if (::lstat(lock_path.c_str(), &st) == 0 && st.st_uid != getuid()) refuse_owner(lock_path, st.st_uid);
    if (e == ELOOP) throw IpcStartError(fmt::format("Cannot use the control socket: {} is a symbolic link.", lock_path));
    if (e == ENOENT) {
      throw IpcStartError(fmt::format("Cannot use the control socket {}: its folder does not exist.", path_));
    }
    throw IpcStartError(fmt::format("Cannot use the control socket: cannot open {}: {}", lock_path, std::strerror(e)));
  }
  try {
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      throw IpcStartError(fmt::format("Cannot use the control socket: {} is not a regular file.", lock_path));
    }
    if (st.st_uid != getuid()) refuse_owner(lock_path, st.st_uid);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      throw IpcStartError(fmt::format(
          "Another Ruvela daemon is using the control socket {} (it holds {}); it may still be stopping.", path_,
          lock_path));
    }
    if (::lstat(path_.c_str(), &st) == 0) {
      if (st.st_uid != getuid()) refuse_owner(path_, st.st_uid);
      if (!S_ISSOCK(st.st_mode)) {
        throw IpcStartError(fmt::format(
            "Cannot use the control socket: {} exists and is not a socket. It was left as it is; move it away to "
            "start.",
            path_));
      }
      if (someone_answers(path_)) {
        throw IpcStartError(fmt::format("Another program answers on the control socket {}.", path_));
      }
      // Left by a daemon that ended without its clean stop.
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        throw IpcStartError(fmt::format("Cannot remove the stale control socket {}: {}", path_, std::strerror(errno)));
      }
    } else if (errno != ENOENT) {
      throw IpcStartError(fmt::format("Cannot use the control socket {}: {}", path_, std::strerror(errno)));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  lock_fd_ = fd;
}

void IpcServer::start() {
  if (running_) throw std::logic_error("IpcServer is already running.");
  claim();
  std::lock_guard lk(m_);
  if (running_) throw std::logic_error("IpcServer is already running.");
  RLOG_INFO("unix socket server thread start");

  sockaddr_un addr{};
  make_address(path_, addr);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw IpcStartError(fmt::format("Cannot create the control socket: {}", std::strerror(errno)));
  // The socket file never exists with looser permissions than 0600.
  fchmod(fd, 0600);
  mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  umask(old);
  if (rc != 0) {
    close(fd);
    throw IpcStartError(fmt::format("Cannot create the control socket {}: {}", path_, std::strerror(bind_errno)));
  }
  struct stat st{};
  if (lstat(path_.c_str(), &st) == 0) {
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
  chmod(path_.c_str(), 0600);
  if (listen(fd, shared_->options.backlog) != 0) {
    int e = errno;
    close(fd);
    ::unlink(path_.c_str());
    throw IpcStartError(fmt::format("Cannot listen on the control socket {}: {}", path_, std::strerror(e)));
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
  {
    std::lock_guard shared_lock(shared_->m);
    running_ = false;
  }
  shared_->wake_cv.notify_all();
  // Only the file this server created: one put there since is not ours.
  struct stat st{};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_) ::unlink(path_.c_str());
  // Ends the accept thread's wait; connections already accepted go on.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
}

void IpcServer::accept_loop(int fd) {
  pthread_setname_np(pthread_self(), "IpcServer");
  const IpcServerOptions& o = shared_->options;
  double delay = o.accept_retry_min;
  long failures = 0;
  // After a failure: log (the first of a run, then every hundredth), wait, and go on.
  const auto back_off = [&](const char* what, int error) {
    ++failures;
    if (failures == 1 || failures % 100 == 0) {
      RLOG_ERROR("unix socket {} failed ({} in a row): {}; retrying in {:.2f} s", what, failures,
                 std::strerror(error), delay);
    }
    std::unique_lock lk(shared_->m);
    shared_->wake_cv.wait_for(lk, std::chrono::duration<double>(delay), [&] { return !running_; });
    delay = std::min(delay * 2, o.accept_retry_max);
  };
  while (running_) {
    {
      // At the cap, further clients wait in the listen queue.
      std::unique_lock lk(shared_->m);
      shared_->wake_cv.wait(lk, [&] { return shared_->active < o.max_connections || !running_; });
    }
    if (!running_) break;
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int e = errno;
      if (!running_) break;
      if (e == EINTR || e == ECONNABORTED) continue;
      back_off("accept", e);
      continue;
    }
    auto cred = peer_cred(conn);
    if (!cred || cred->uid != getuid()) {
      RLOG_WARNING("dropped a connection from another user (uid {})", cred ? static_cast<long>(cred->uid) : -1L);
      close(conn);
      continue;
    }
    {
      std::lock_guard lk(shared_->m);
      ++shared_->active;
    }
    try {
      std::thread(serve, shared_, conn).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard lk(shared_->m);
        --shared_->active;
      }
      close(conn);
      back_off("connection thread start", e.code().value());
      continue;
    }
    failures = 0;
    delay = o.accept_retry_min;
  }
  close(fd);
}

void IpcServer::serve(std::shared_ptr<Shared> shared, int fd) {
  const timeval send_limit = to_timeval(shared->options.idle_timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  size_t peak = 0;
  auto request = receive_request(fd, shared->options, peak);
  if (request) {
    std::optional<std::string> reply;
    try {
      reply = shared->handle(*request);
    } catch (const std::exception& e) {
      RLOG_ERROR("unix socket command failed: {}", e.what());
    } catch (...) {
      RLOG_ERROR("unix socket command failed");
    }
    request.reset();
    if (reply) send_all(fd, *reply);
  }
  ::shutdown(fd, SHUT_RDWR);
  close(fd);
  if (peak > kTrimAfter) ::malloc_trim(0);
  {
    std::lock_guard lk(shared->m);
    --shared->active;
  }
  shared->idle_cv.notify_all();
  shared->wake_cv.notify_all();
}

bool IpcServer::wait_idle(double timeout) {
  std::unique_lock lk(shared_->m);
  return shared_->idle_cv.wait_for(lk, std::chrono::duration<double>(timeout), [&] { return shared_->active == 0; });
}

std::optional<std::string> IpcServer::handle(const std::string& request_text) {
  auto parsed = utils::parse_json(request_text);
  if (!parsed) return std::nullopt;
  return shared_->handle(*parsed);
}

}  // namespace ruvela::headless
