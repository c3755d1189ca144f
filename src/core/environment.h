#pragma once
// Environment: the start-up record of one daemon run, built from the process's
// command line and RUVELA_<FIELD> variables (command line over variable over
// default).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ruvela::core {

struct Environment {
  std::string app_name = "ruvela";
  std::string profile = "prod";
  std::optional<std::string> host;
  std::optional<std::string> ca_path;
  std::optional<std::string> ca_bundle;
  // The JSON file of provider addresses and the OAuth2 client (cloud/endpoints.h).
  std::optional<std::string> endpoints_file;
  int debug = 0;
  bool skip_logs_pruning = false;
  bool skip_local_scan = false;
  bool persist = false;
  bool reset = false;
  std::optional<std::string> user_settings_db_path;
  bool log_to_stderr = false;  // standard error was a terminal when the program started
  bool headless = false;

  // Parses `args` (the whole command line, command word included); options it
  // does not define and extra words are ignored. `getenv` reads variables.
  // Throws std::invalid_argument, with a message for the user, for a profile
  // that is not a plain name (profile_problem) or a debug level that is not a
  // whole number of 0 or more.
  static Environment build(const std::string& app_name, const std::vector<std::string>& args,
                           const char* (*getenv)(const char*) = nullptr);

  // "Ruvela", or "Ruvela-<profile>" for a profile other than "prod".
  std::string profile_name() const;
};

inline constexpr std::size_t kMaxProfileLength = 64;

// Why `profile` cannot name a profile (its data folder is ~/.config/Ruvela-<profile>),
// absent when it can: it must not be empty, ".", "..", hold '/' or control
// characters, or be longer than kMaxProfileLength.
std::optional<std::string> profile_problem(const std::string& profile);

// Default web host per app name; any other name gets the maker's host.
std::string default_app_host(const std::string& app_name);

// Whether standard error was a terminal at program start; recorded by main().
void record_stderr_is_terminal(bool is_tty);
bool stderr_was_terminal();

// Whether this process detached from its terminal (set by the daemonizer).
void set_detached(bool detached);
bool detached();

}  // namespace ruvela::core
