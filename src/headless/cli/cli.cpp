#include "headless/cli/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"
#include "headless/daemon.h"
#include "headless/ipc.h"
#include "headless/linux_app.h"

namespace ruvela::headless::cli {
namespace {

constexpr const char* kNotRunning = "Ruvela doesn't seem to be running. Start it first.";
// How long `quit` waits for the daemon's process to end after it confirmed:
// its halt takes at most 10 seconds for the core and 10 for syncing.
constexpr double kQuitExitTimeout = 60.0;

std::string upper_word(std::string s) {
  for (auto& c : s) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every option of every command also reads RUVELA_HEADLESS_<COMMAND…>_<OPTION>.
void attach_env_names(CLI::App& app, const std::string& prefix) {
  for (CLI::Option* opt : app.get_options()) {
    if (opt->get_lnames().empty() || opt->get_name() == "--help") continue;
    if (opt->get_envname().empty()) opt->envname(prefix + "_" + upper_word(opt->get_lnames().front()));
  }
  for (CLI::App* sub : app.get_subcommands({})) attach_env_names(*sub, prefix + "_" + upper_word(sub->get_name()));
}

// Sends one request when the daemon runs; exits 1 with the not-running text otherwise.
[[maybe_unused]] std::optional<nlohmann::json> run_command(const nlohmann::ordered_json& request) {
  if (!is_running()) {
    std::cout << kNotRunning << std::endl;
    throw CLI::RuntimeError(1);
  }
  return ipc_ruvela(request);
}

// Values that `start` received through RUVELA_HEADLESS_START_* variables join
// the argument list, so that the daemon's Environment (which reads the raw
// command line) sees them too.
std::vector<std::string> with_env_values(const CLI::App& start, std::vector<std::string> args) {
  for (const CLI::Option* opt : start.get_options()) {
    if (opt->count() == 0 || opt->get_lnames().empty()) continue;
    const std::string name = "--" + opt->get_lnames().front();
    bool on_line = std::any_of(args.begin(), args.end(), [&](const std::string& a) {
      return a == name || a.rfind(name + "=", 0) == 0;
    });
    if (on_line) continue;
    if (opt->get_type_size() == 0) {
      if (opt->as<bool>()) args.push_back(name);
    } else {
      for (const auto& v : opt->results()) args.push_back(name + "=" + v);
    }
  }
  return args;
}

nlohmann::ordered_json command(const std::string& name) {
  nlohmann::ordered_json r;
  r["command"] = name;
  return r;
}

// Asks the daemon to quit and waits until its process has ended, so that a
// following `start` finds every file free. 1 when anything of that fails.
int quit_daemon(double timeout) {
  if (!is_running()) {
    std::cout << kNotRunning << std::endl;
    return 1;
  }
  pid_t pid = 0;
  auto reply = ipc_ruvela(command("quit"), timeout, &pid);
  if (!reply || *reply != true || pid <= 0) {
    std::cerr << "Ruvela did not confirm the quit request (" << socket_path() << ")." << std::endl;
    return 1;
  }
  if (!wait_for_exit(pid, kQuitExitTimeout)) {
    std::cerr << "Ruvela confirmed the quit request but is still running after " << kQuitExitTimeout
              << " seconds (process " << pid << ")." << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Command line interface for the Ruvela process. Ruvela is an application that syncs all your Google Drive, "
      "OneDrive, and Dropbox accounts to your local filesystem. It integrates with your file manager so you can use "
      "your Google Drive,OneDrive, or Dropbox files locally while getting the benefits of the cloud. Syncany local "
      "folder, sync multiple accounts and sync across Linux, Windows and Mac.",
      "ruvela-headless"};
  app.require_subcommand(1);

  // start: the Environment's options (read again from the raw command line by the
  // daemon) and --no-daemon.
  auto* start = app.add_subcommand("start", "Start Ruvela");
  std::string profile = "prod", app_name = "ruvela", ca_path, ca_bundle, host, user_db, product_name, html_debug;
  int debug = 0;
  bool no_daemon = false, flag = false;
  start->add_option("--profile", profile, "Set which profile to use");
  start->add_option("--ca-path", ca_path, "Set the CA path used for Curl");
  start->add_option("--ca-bundle", ca_bundle, "Set the CA bundle used for Curl. If set, this is ignores the ca_path");
  start->add_option("--debug", debug, "Show additional debug logs");
  start->add_option("--app-name", app_name);
  start->add_flag("--no-daemon", no_daemon, "Don't detach from the terminal, log output to std\u2010out");
  start->add_option("--host", host)->group("");
  std::string endpoints_file;
  start->add_option("--endpoints-file", endpoints_file)->group("");
  start->add_flag("--skip-logs-pruning", flag)->group("");
  start->add_flag("--skip-local-scan", flag)->group("");
  start->add_flag("--persist", flag)->group("");
  start->add_flag("--reset", flag)->group("");
  start->add_option("--user-settings-db-path", user_db)->group("");
  start->add_option("--html-debug", html_debug)->group("");
  start->add_flag("--no-snap-to-tray", flag)->group("");
  start->add_option("--product-name", product_name)->group("");

  auto* quit = app.add_subcommand("quit", "Quit Ruvela");
  double quit_timeout = 30.0;
  quit->add_option("--timeout", quit_timeout)->group("")->check(CLI::PositiveNumber);
  auto* version = app.add_subcommand("version", "Show version");

  attach_env_names(app, "RUVELA_HEADLESS");

  std::vector<std::string> args(argv + 1, argv + argc);
  int status = 0;
  try {
    app.parse(argc, argv);
    if (start->parsed()) {
      if (is_running()) {
        std::cout << "Ruvela is already running." << std::endl;
        return 0;
      }
      args = with_env_values(*start, std::move(args));
      core::Environment env;
      try {
        env = core::Environment::build("ruvela", args);
      } catch (const std::invalid_argument& e) {
        std::cerr << e.what() << std::endl;
        return 2;
      }
      int report_fd = -1;
      if (!no_daemon) report_fd = become_daemon(env.profile == "prod" ? std::optional<std::string>("headless") : env.profile);
      status = run("ruvela", args, report_fd);
    } else if (quit->parsed()) {
      status = quit_daemon(quit_timeout);
    } else if (version->parsed()) {
      std::cout << RUVELA_VERSION << std::endl;
    }
  } catch (const CLI::Error& e) {
    return app.exit(e);
  }
  return status;
}

}  // namespace ruvela::headless::cli
