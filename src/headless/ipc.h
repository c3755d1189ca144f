#pragma once
// The control socket: a Unix-domain stream socket private to the user. A client
// opens one connection per request, sends one JSON object (no delimiter) and
// reads one JSON value back; the server closes the connection after replying.
//
// Safety: the socket is created under a 0177 umask and set to 0600; both ends
// check that the peer runs as the same user (SO_PEERCRED), and the client also
// refuses a socket file owned by another user. The server takes a lock file
// beside the socket ("<path>.lock") for its whole life, so that two daemons
// starting on one path cannot both serve it, and it removes only a socket file
// that nobody answers on: whatever else is at the path is left alone and the
// start is refused.
//
// Hostile clients (same user) are bounded: requests of at most 1 MiB, nesting
// and value counts limited before parsing, a cap on connections served at once
// (further clients wait in the listen queue), an idle time-out, and an accept
// loop that backs off and goes on after any failure.

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace ruvela::headless {

// "/tmp/ruvela<uid>.sock"; RUVELA_SOCKET_PATH overrides it (tests run several
// daemons side by side).
std::string socket_path();

// True when a daemon of this user is running: the socket file exists and a
// process of this user runs "ruvela[-headless] start" (other than this one and
// its parent). Reads /proc; needs no other program.
bool is_running();

// Sends `request` and returns the decoded reply; absent when there is no
// socket, on a socket error or time-out (seconds), or when the reply is empty.
// `peer_pid`, when given, receives the id of the process serving the socket.
std::optional<nlohmann::json> ipc_ruvela(const nlohmann::ordered_json& request, double timeout = 30.0,
                                         pid_t* peer_pid = nullptr);

// The same call giving the reply's text (not empty), for a caller that keeps
// the order of members as the daemon sent them.
std::optional<std::string> ipc_ruvela_text(const nlohmann::ordered_json& request, double timeout = 30.0,
                                           pid_t* peer_pid = nullptr);

// Waits until process `pid` has ended (gone, a zombie, or its id taken by a
// later process), polling /proc. False when it still runs after `timeout` seconds.
bool wait_for_exit(pid_t pid, double timeout);

// Lower case, dashes to underscores: "Is-Alive" -> "is_alive".
std::string normalise_command(std::string name);

// The request as one log text of at most about 1 KiB. Only members whose names
// are known to hold nothing secret show their values (texts shortened, and
// the user and password of an address such as "user:pw@host" replaced by
// "***"); every other member's value is "***", whatever its name, so a secret
// under an unexpected key never reaches the log.
std::string describe_request(const nlohmann::json& request);

struct IpcServerOptions {
  // Longest request read; a longer one is dropped (and logged). The largest
  // real request, a whole ignore-rules text, is far smaller.
  std::size_t max_request = 1u << 20;
  // Most values (objects, arrays, members, items) in one request; real
  // requests hold a few dozen. Bounds the memory of the parsed request.
  std::size_t max_request_values = 10000;
  // Connections served at once; further clients wait in the listen queue.
  int max_connections = 32;
  int backlog = 128;
  // A connection that sends nothing for this long is closed unanswered; above
  // the client's own 30-second time-out. Also bounds each send of the reply.
  double idle_timeout = 60.0;
  // The whole request must have arrived within this time.
  double request_timeout = 120.0;
  // After a failed accept or thread start the loop waits, from min doubling to max.
  double accept_retry_min = 0.05;
  double accept_retry_max = 2.0;
  // Log each request at debug level (describe_request); built only when true.
  bool log_requests = false;
};

// Why the server cannot serve its path; the message is meant for the user.
class IpcStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IpcServer {
 public:
  // A command: named arguments in, a reply out (absent: no reply). Runs on the
  // connection's thread; work on the core goes through the loop's bridges.
  using Command = std::function<std::optional<nlohmann::ordered_json>(const nlohmann::json& args)>;
  // An action request (method, full path); replied with null.
  using Action = std::function<void(const std::string& method, const std::string& full_path)>;

  // Touches nothing on disk until claim() or start().
  explicit IpcServer(std::string path = socket_path(), IpcServerOptions options = {});
  // Stops, then releases the lock file.
  ~IpcServer();

  void add_command(const std::string& name, Command command);
  void set_action_handler(Action action);

  // Takes "<path>.lock" and checks the path: a socket nobody answers on is
  // removed; another user's file, anything that is not a socket, or a socket
  // someone answers on refuses the start. Throws IpcStartError with a message
  // naming the path. Done once; start() calls it when it was not.
  void claim();
  // Binds, listens and starts the accept thread "IpcServer". Throws
  // std::logic_error when already running ("IpcServer is already running.")
  // and IpcStartError when the path cannot be served.
  void start();
  // Removes the socket file (only the one it created) and stops accepting;
  // connections in progress complete. The lock is kept until destruction.
  void stop();
  bool running() const { return running_; }

  // Waits until no connection is being served (at most `timeout` seconds).
  bool wait_idle(double timeout);

  // The reply text for a complete request text; absent when nothing is sent.
  std::optional<std::string> handle(const std::string& request_text);

 private:
  struct Shared;
  void accept_loop(int fd);
  static void serve(std::shared_ptr<Shared> shared, int fd);

  std::string path_;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> running_{false};
  std::mutex m_;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::thread accept_thread_;
};

}  // namespace ruvela::headless
