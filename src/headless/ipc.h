#pragma once
// The control socket: a Unix-domain stream socket private to the user. A client
// opens one connection per request, sends one JSON object (no delimiter) and
// reads one JSON value back; the server closes the connection after replying.
//
// Safety: the socket is created under a 0177 umask and set to 0600; both ends
// check that the peer runs as the same user (SO_PEERCRED), and the client also
// refuses a socket file owned by another user.

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ruvela::headless {

// "/tmp/ruvela<uid>.sock"; RUVELA_SOCKET_PATH overrides it (tests run several
// daemons side by side).
std::string socket_path();

// True when a daemon of this user is running: the socket file exists and a
// process of this user runs "ruvela[-headless] start" (other than this one and
// its parent).
bool is_running();

// Sends `request` and returns the decoded reply; absent when there is no
// socket, on a socket error or time-out (seconds), or when the reply is empty.
std::optional<nlohmann::json> ipc_ruvela(const nlohmann::ordered_json& request, double timeout = 30.0);

// Lower case, dashes to underscores: "Is-Alive" -> "is_alive".
std::string normalise_command(std::string name);

// The request with the values of "auth_code" and "password" replaced by "***"
// at any depth, for logging.
nlohmann::json mask_secrets(nlohmann::json request);

class IpcServer {
 public:
  // A command: named arguments in, a reply out (absent: no reply). Runs on the
  // connection's thread; work on the core goes through the loop's bridges.
  using Command = std::function<std::optional<nlohmann::ordered_json>(const nlohmann::json& args)>;
  // An action request (method, full path); replied with null.
  using Action = std::function<void(const std::string& method, const std::string& full_path)>;

  // Removes a socket file left at `path`.
  explicit IpcServer(std::string path = socket_path());
  ~IpcServer();

  void add_command(const std::string& name, Command command);
  void set_action_handler(Action action);

  // Binds, listens and starts the accept thread "IpcServer". Throws when
  // already running ("IpcServer is already running.") or when binding fails.
  void start();
  // Removes the socket file and stops accepting; connections in progress complete.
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
  std::thread accept_thread_;
};

}  // namespace ruvela::headless
