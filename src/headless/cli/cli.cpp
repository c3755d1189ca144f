#include "headless/cli/cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/environment.h"
#include "headless/cli/completion.h"
#include "headless/cli/prompts.h"
#include "headless/daemon.h"
#include "headless/ipc.h"
#include "headless/linux_app.h"
#include "utils/format.h"
#include "utils/process.h"

namespace ruvela::headless::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNotRunning = "Ruvela doesn't seem to be running. Start it first.";
constexpr const char* kNoAccounts = "No accounts added yet. See ruvela-headless account add --help.";
constexpr const char* kNoSuchAccount = "No such account added yet.";
constexpr const char* kNoReply =
    "Ruvela did not answer the request; nothing was changed. The daemon's log (out.txt in its data folder, "
    "~/.config/Ruvela-headless by default) may tell why.";
constexpr const char* kCloudSuffix = "Google Drive (gd) / OneDrive (od) / Dropbox (dx)";
// How long `quit` waits for the daemon's process to end after it confirmed:
// its halt takes at most 10 seconds for the core and 10 for syncing.
constexpr double kQuitExitTimeout = 60.0;
// Signing in and setting the account up take a few network round trips.
constexpr double kAddAccountTimeout = 180.0;
// An account's removal halts its syncer (at most 10 seconds) before it is gone.
constexpr double kRemovalTimeout = 60.0;
constexpr auto kRemovalPoll = std::chrono::milliseconds(100);

const std::vector<std::string> kClouds = {"gd", "od", "dx"};
const std::vector<std::string> kExportOptions = {"LINK", "MS_OFFICE", "OPEN_DOCUMENT"};
const std::vector<std::string> kAppSettings = {"run_on_startup", "allow_analytics"};

std::string cloud_label(const std::string& cloud) {
  if (cloud == "gd") return "Google Drive";
  if (cloud == "od") return "OneDrive";
  if (cloud == "dx") return "Dropbox";
  return cloud;
}

struct ConflictCase {
  const char* name;
  const char* label;
  const char* options[3];  // ALWAYS_ASK, KEEP_LOCAL, KEEP_CLOUD
};
const char* const kResolutionOptions[3] = {"ALWAYS_ASK", "KEEP_LOCAL", "KEEP_CLOUD"};
const ConflictCase kConflictCases[3] = {
    {"LOCAL_EDIT_CLOUD_EDIT",
     "When conflicts on modification occur",
     {"Always ask", "Keep local changes and upload", "Keep cloud changes and download"}},
    {"LOCAL_EDIT_CLOUD_DELETE",
     "When a conflict occurs on a local edit and a cloud deletion",
     {"Always ask", "Keep local changes and upload the file to the cloud", "Remove both local and cloud copy of the file"}},
    {"LOCAL_DELETE_CLOUD_EDIT",
     "When a conflict occurs on a local deletion and a cloud edit",
     {"Always ask", "Remove both local and cloud copy of the file", "Keep cloud changes and download the file locally"}},
};

void say(const std::string& text) { std::cout << text << std::endl; }

[[noreturn]] void fail(const std::string& text) {
  say(text);
  throw Exit(1);
}

std::string upper_word(std::string s) {
  for (auto& c : s) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every option of every command also reads RUVELA_HEADLESS_<COMMAND…>_<OPTION>,
// the option named by what it stores (--account stores the e-mail).
void attach_env_names(CLI::App& app, const std::string& prefix) {
  for (CLI::Option* opt : app.get_options()) {
    if (opt->get_lnames().empty() || opt->get_name() == "--help") continue;
    const std::string& name = opt->get_lnames().front();
    if (opt->get_envname().empty()) opt->envname(prefix + "_" + (name == "account" ? "EMAIL" : upper_word(name)));
  }
  for (CLI::App* sub : app.get_subcommands({})) attach_env_names(*sub, prefix + "_" + upper_word(sub->get_name()));
}

// The listing of a group shows each command's short help; its own help the long one.
class HelpFormatter : public CLI::Formatter {
 public:
  std::map<const CLI::App*, std::string> short_help;
  std::string make_subcommand(const CLI::App* sub) const override {
    auto it = short_help.find(sub);
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true), it != short_help.end() ? it->second : sub->get_description(),
                             column_width_);
    return out.str();
  }
};

// ---- requests ----

bool is_api_error(const Json& reply) {
  return reply.is_object() && reply.size() == 2 && reply.contains("type") && reply.contains("message") &&
         reply["type"].is_string() && reply["message"].is_string();
}

// Sends one request when the daemon runs; exits 1 with the not-running text
// otherwise. Absent when there was no reply.
std::optional<Json> request(const Json& req, double timeout = 30.0) {
  if (!is_running()) fail(kNotRunning);
  auto text = ipc_ruvela_text(req, timeout);
  if (!text) return std::nullopt;
  Json reply = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return std::nullopt;
  return reply;
}

// The reply, which the command needs: no reply, or an error the daemon
// answered, ends the command with status 1 and says so.
Json need(const Json& req, double timeout = 30.0) {
  auto reply = request(req, timeout);
  if (!reply) fail(kNoReply);
  if (is_api_error(*reply)) fail((*reply)["message"].get<std::string>());
  return *reply;
}

// A request that only reports success: anything but `true` ends with status 1.
void need_true(const Json& req) {
  const Json reply = need(req);
  if (reply != true) fail(kNoReply);
}

Json command(const std::string& name) {
  Json r;
  r["command"] = name;
  return r;
}

Json need_text_reply(const Json& req, double timeout = 30.0) {
  Json reply = need(req, timeout);
  if (!reply.is_string()) fail(kNoReply);
  return reply;
}

// ---- accounts ----

std::string account_line(const Json& a) {
  return fmt::format("{} ({})", a.value("email", ""), cloud_label(a.value("cloud", "")));
}

Json get_accounts() {
  Json accounts = need(command("get_accounts"));
  if (!accounts.is_array()) fail(kNoReply);
  return accounts;
}

Json pick_account(const Json& accounts) {
  say("There are multiple accounts.");
  for (std::size_t i = 0; i < accounts.size(); ++i) say(fmt::format("{} - {}", i + 1, account_line(accounts[i])));
  const int n = ask_number(fmt::format("Choose an account (Input 1 - {})", accounts.size()), 1,
                           static_cast<int>(accounts.size()),
                           "Choosing an account needs a terminal; name it with --account EMAIL (and --cloud CLOUD).");
  return accounts[static_cast<std::size_t>(n - 1)];
}

// The account the command is about, chosen by e-mail and cloud, or from a menu.
Json choose_account(const std::optional<std::string>& email, const std::optional<std::string>& cloud) {
  const Json accounts = get_accounts();
  if (accounts.empty()) fail(kNoAccounts);
  if (!email && !cloud) return accounts.size() == 1 ? accounts[0] : pick_account(accounts);
  Json kept = Json::array();
  for (const auto& a : accounts) {
    if (email && a.value("email", "") != *email) continue;
    if (cloud && a.value("cloud", "") != *cloud) continue;
    auto same = std::find_if(kept.begin(), kept.end(), [&](const Json& k) { return email && k["cloud"] == a["cloud"]; });
    if (same != kept.end()) {
      *same = a;  // one per cloud: the later account of a cloud wins
    } else {
      kept.push_back(a);
    }
  }
  if (kept.empty()) fail(kNoSuchAccount);
  if (kept.size() == 1) return kept[0];
  if (!email) return pick_account(kept);  // only --cloud: several e-mails of that cloud
  std::vector<std::string> clouds;
  for (const auto& k : kept) clouds.push_back(k.value("cloud", ""));
  const auto chosen = ask_choice(
      fmt::format("There are {} accounts with that email address. Please specify the cloud provider:", kept.size()),
      clouds, "Choosing the cloud provider needs a terminal; add --cloud CLOUD.");
  for (const auto& k : kept) {
    if (k["cloud"] == chosen) return k;
  }
  fail(kNoSuchAccount);
}

// A path as the user typed it made absolute: "~" expanded, symbolic links
// resolved as far as the path exists. Absent when that fails.
std::optional<std::string> absolute_path(const std::string& typed) {
  if (typed.empty() || typed.find('\0') != std::string::npos) return std::nullopt;
  std::string path = typed;
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    path = std::string(home) + path.substr(1);
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  auto resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  return resolved.string();
}

std::string valid_path(const std::string& typed) {
  auto path = absolute_path(typed);
  if (!path) fail(fmt::format("Provided path \"{}\" is invalid. Please try again.", typed));
  return *path;
}

// Opens the sign-in address in the desktop's browser when there is a
// desktop; on a console a text browser would take over the terminal.
void open_in_browser(const std::string& url) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return;
  utils::ProcessOptions options;
  options.detach = true;
  utils::run_process({"xdg-open", url}, options);
}

int account_add(CLI::App& cmd, const std::optional<std::string>& cloud, const std::optional<std::string>& path,
                const std::optional<std::string>& export_option) {
  if (!cloud) {
    std::cout << cmd.help();
    return 1;
  }
  // Checked before the sign-in, which would otherwise be wasted.
  std::optional<std::string> absolute;
  if (path) absolute = valid_path(*path);
  Json url_request = command("get_login_url");
  url_request["cloud"] = *cloud;
  const auto url = need_text_reply(url_request).get<std::string>();
  say("Enter the following link in your browser and login: " + url);
  open_in_browser(url);
  const std::string code = ask_text("Please enter the auth code");
  Json add = command("add_account");
  add["cloud"] = *cloud;
  add["auth_code"] = code;
  if (absolute) add["path"] = *absolute;
  if (export_option) add["export_option"] = *export_option;
  const auto text = need_text_reply(add, kAddAccountTimeout).get<std::string>();
  say(text);
  const bool added = text.ends_with(" successfully added!") || text.ends_with(" is already being synced.");
  return added ? 0 : 1;
}

int account_remove(const std::string& email, const std::optional<std::string>& cloud, double timeout) {
  const Json account = choose_account(email, cloud);
  const std::string id = account.value("id", "");
  const std::string shown = account.value("email", "");
  if (!confirm(fmt::format("Remove account {} from Ruvela? Your files will remain on the cloud and on this computer.",
                           shown))) {
    return 0;
  }
  Json remove = command("remove_account");
  remove["account_id"] = id;
  need_true(remove);
  // The daemon answers once the removal started; it is done when the account
  // is no longer listed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    const Json accounts = get_accounts();
    const bool listed = std::any_of(accounts.begin(), accounts.end(), [&](const Json& a) { return a["id"] == id; });
    if (!listed) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      fail(fmt::format("Ruvela is still removing account {}; ruvela-headless account list shows when it is gone.",
                       shown));
    }
    std::this_thread::sleep_for(kRemovalPoll);
  }
  say(fmt::format("Account {} removed.", shown));
  return 0;
}

int account_list() {
  const Json accounts = get_accounts();
  if (accounts.empty()) {
    say(kNoAccounts);
    return 0;
  }
  for (const auto& a : accounts) say(account_line(a));
  return 0;
}

Json account_request(const std::string& name, const Json& account) {
  Json r = command(name);
  r["account_id"] = account.value("id", "");
  return r;
}

int export_option_command(const std::optional<std::string>& value, const std::optional<std::string>& email,
                          const std::optional<std::string>& cloud) {
  const Json account = choose_account(email, cloud);
  if (!value) {
    say("Export option: " + need_text_reply(account_request("get_export_option", account)).get<std::string>());
    return 0;
  }
  Json set = account_request("set_export_option", account);
  set["export_option"] = *value;
  need_true(set);
  return 0;
}

// ---- status ----

std::string progress_line(const Json& item) {
  static const std::map<std::string, std::string> verbs = {
      {"UPLOAD", "uploading"}, {"DOWNLOAD", "downloading"}, {"SCAN", "scanning"},
      {"REMOVE", "removing"},  {"UNSYNC", "unsyncing"}};
  const std::string type = item.value("type", "");
  auto verb = verbs.find(type);
  std::string line = fmt::format("{} - {}", item.value("filename", ""), verb != verbs.end() ? verb->second : type);
  const auto number = [&](const char* key) -> double {
    return item.contains(key) && item[key].is_number() ? item[key].get<double>() : 0.0;
  };
  const double size = number("size");
  if (size > 0) {
    const double transferred = number("transferred_bytes");
    line += fmt::format(" {} of {} ({:.1f}%)", utils::file_size(static_cast<std::uint64_t>(transferred)),
                        utils::file_size(static_cast<std::uint64_t>(size)), transferred * 100.0 / size);
  }
  return line;
}

int status_command(const std::optional<std::string>& file_path) {
  if (file_path) {
    Json ask = command("get_file_status");
    ask["full_path"] = valid_path(*file_path);
    say(need_text_reply(ask).get<std::string>());
    return 0;
  }
  const Json accounts = get_accounts();
  if (accounts.empty()) {
    say(kNoAccounts);
    return 0;
  }
  std::vector<std::string> lines = {"Accounts:"};
  for (const auto& a : accounts) lines.push_back(account_line(a));
  const std::string status = need_text_reply(command("get_app_status")).get<std::string>();
  lines.push_back("");
  lines.push_back("Sync status: " + status);
  if (status == "ERROR") {
    lines.push_back("(See ruvela-headless error list or ruvela-headless conflict list for details.)");
  }
  const Json items = need(command("get_progress_items"));
  if (!items.is_array()) fail(kNoReply);
  if (!items.empty()) {
    lines.push_back("");
    lines.push_back("Syncing files:");
    for (const auto& item : items) lines.push_back(progress_line(item));
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  say(out);
  return 0;
}

// ---- errors and conflicts ----

int notice_menu(bool conflicts) {
  Json notices = Json::array();
  if (conflicts) {
    notices = need(command("get_conflicts"));
    if (!notices.is_array()) fail(kNoReply);
  } else {
    const Json all = need(command("get_notices"));
    if (!all.is_object()) fail(kNoReply);
    for (const char* type : {"ACTION", "ERROR"}) {
      if (all.contains(type) && all[type].is_array()) {
        for (const auto& n : all[type]) notices.push_back(n);
      }
    }
  }
  const std::string none = conflicts ? "No conflicts." : "No errors or actions required.";
  const std::string what = conflicts ? "a conflict" : "an error";
  const std::string without_terminal = fmt::format(
      "Choosing {} to resolve needs a terminal; run this command in one.", what);
  while (!notices.empty()) {
    for (std::size_t i = 0; i < notices.size(); ++i) say(fmt::format("{} - {}", i + 1, notices[i].value("message", "")));
    const int chosen = ask_number(fmt::format("Choose {} to resolve (1 - {}, 0 to quit)", what, notices.size()), 0,
                                  static_cast<int>(notices.size()), without_terminal);
    if (chosen == 0) return 0;
    const Json notice = notices[static_cast<std::size_t>(chosen - 1)];
    const Json options = notice.contains("options") && notice["options"].is_array() ? notice["options"] : Json::array();
    if (options.empty()) {
      say("There is nothing to choose for this one.");
      continue;
    }
    for (std::size_t i = 0; i < options.size(); ++i) say(fmt::format("{} - {}", i + 1, options[i].value("text", "")));
    const int option = ask_number(fmt::format("Choose an option (1 - {}, 0 to cancel)", options.size()), 0,
                                  static_cast<int>(options.size()), without_terminal);
    if (option == 0) continue;
    Json choose = command("choose_notice_option");
    choose["notice_id"] = notice["id"];
    choose["option_id"] = options[static_cast<std::size_t>(option - 1)]["id"];
    need_true(choose);
    notices.erase(static_cast<std::size_t>(chosen - 1));
  }
  if (notices.empty()) say(none);
  return 0;
}

int conflict_resolution(const std::optional<std::string>& email, const std::optional<std::string>& cloud) {
  const Json account = choose_account(email, cloud);
  Json map = need(account_request("get_conflict_resolution", account));
  if (!map.is_object()) fail(kNoReply);
  const std::string without_terminal = "Setting the resolution options needs a terminal; run this command in one.";
  for (;;) {
    for (int i = 0; i < 3; ++i) {
      const auto& c = kConflictCases[i];
      if (!map.contains(c.name) || !map[c.name].is_string()) map[c.name] = kResolutionOptions[0];
      const std::string current = map[c.name].get<std::string>();
      std::string label = current;
      for (int o = 0; o < 3; ++o) {
        if (current == kResolutionOptions[o]) label = c.options[o];
      }
      say(fmt::format("{} - {}: {}", i + 1, c.label, label));
    }
    const int chosen = ask_number("Choose a conflict case to set the automatic resolution option for (1 - 3, 0 to quit)",
                                  0, 3, without_terminal);
    if (chosen == 0) return 0;
    const auto& c = kConflictCases[chosen - 1];
    for (int o = 0; o < 3; ++o) say(fmt::format("{} - {}", o + 1, c.options[o]));
    const int option = ask_number("Choose an option to set for this case (1 - 3, 0 to cancel)", 0, 3, without_terminal);
    if (option == 0) continue;
    map[c.name] = kResolutionOptions[option - 1];
    Json set = account_request("set_conflict_resolution", account);
    set["conflict_resolution"] = map;
    need_true(set);
  }
}

// ---- settings ----

std::string shown_value(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::optional<bool> parse_boolean(std::string word) {
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* yes : {"1", "true", "t", "yes", "y", "on"}) {
    if (word == yes) return true;
  }
  for (const char* no : {"0", "false", "f", "no", "n", "off"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

int config_command(CLI::App& cmd, bool list, const std::optional<std::string>& key,
                   const std::optional<std::string>& new_value) {
  if (list) {
    const Json settings = need(command("get_app_settings"));
    if (!settings.is_object()) fail(kNoReply);
    for (const auto& [name, value] : settings.items()) {
      if (std::find(kAppSettings.begin(), kAppSettings.end(), name) != kAppSettings.end()) {
        say(fmt::format("{}: {}", name, shown_value(value)));
      }
    }
    return 0;
  }
  if (!key) {
    std::cout << cmd.help();
    return 1;
  }
  if (new_value) {
    Json save = command("save_app_setting");
    save["key"] = *key;
    save["value"] = *parse_boolean(*new_value);  // checked by the parser
    need_true(save);
    return 0;
  }
  Json get = command("get_app_setting");
  get["key"] = *key;
  const auto reply = request(get);
  if (!reply) fail(kNoReply);
  if (is_api_error(*reply)) fail((*reply)["message"].get<std::string>());
  say(shown_value(*reply));
  return 0;
}

int get_proxy() {
  Json get = command("get_app_setting");
  get["key"] = "proxy_config";
  const Json proxy = need(get);
  if (!proxy.is_object()) fail(kNoReply);
  say("Mode: " + shown_value(proxy.value("mode", Json())));
  if (proxy.value("mode", "") != "MANUAL") return 0;
  for (const auto& [name, value] : proxy.items()) {
    if (name == "mode") continue;
    std::string label = name;
    if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    // The password is never shown, whatever the daemon sent.
    say(fmt::format("{}: {}", label, name == "password" ? "***" : shown_value(value)));
  }
  return 0;
}

struct ProxyArgs {
  std::string mode;
  std::optional<std::string> type, host, username, password;
  std::optional<int> port;
};

int set_proxy(ProxyArgs args) {
  Json set = command("set_proxy");
  set["mode"] = args.mode;
  if (args.mode == "MANUAL") {
    if (!args.type) fail("Please provide the proxy type.");
    if (!args.host || !args.port) fail("Please provide both the proxy host and port.");
    set["type"] = *args.type;
    set["host"] = *args.host;
    set["port"] = *args.port;
    if (args.username && !args.username->empty()) {
      set["username"] = *args.username;
      if (args.password && *args.password == "-") {
        // Read here, so that it never shows in the process list.
        args.password = ask_secret("Proxy password");
      }
      if (args.password && !args.password->empty()) set["password"] = *args.password;
    }
  }
  need_true(set);
  return 0;
}

// ---- daemon ----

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

std::string bold(const std::string& text) {
  return ::isatty(STDOUT_FILENO) == 1 ? "\033[1m" + text + "\033[0m" : text;
}

std::string completions_help() {
  const std::string restart = "Restart your shell to apply the added completions by running the command below";
  return "Generate auto-completion scripts for Bash, Zsh, and Fish.\n\n"
         "To enable shell completion, run the command below specific to your shell\n\n" +
         bold("BASH:") +
         "\nCompletion scripts live in the folder that this command prints (by default "
         "/usr/share/bash-completion/completions):\n    " +
         bold("$ pkg-config --variable=completionsdir bash-completion") +
         "\nInstall the script there:\n    " +
         bold("$ ruvela-headless completions bash | sudo tee /usr/share/bash-completion/completions/ruvela-headless "
              ">/dev/null") +
         "\n" + restart + ":\n    " + bold("$ exec bash") + "\n\n" + bold("ZSH:") +
         "\nCompletion scripts live in one of the folders listed in $fpath:\n    " + bold("$ print -rl -- $fpath") +
         "\nInstall the script in one of them:\n    " +
         bold("$ ruvela-headless completions zsh | sudo tee /usr/share/zsh/functions/Completion/X/_ruvela-headless "
              ">/dev/null") +
         "\n" + restart + ":\n    " + bold("$ exec zsh") + "\n\n" + bold("FISH:") +
         "\nCompletion scripts live in the folders of $fish_complete_path (commonly ~/.config/fish/completions/):\n    " +
         bold("$ echo $fish_complete_path") + "\nInstall the script there:\n    " +
         bold("$ mkdir -p ~/.config/fish/completions") + "\n    " +
         bold("$ ruvela-headless completions fish > ~/.config/fish/completions/ruvela-headless.fish") + "\n" +
         restart + ":\n    " + bold("$ exec fish");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Command line interface for the Ruvela process. Ruvela is an application that syncs all your Google Drive, "
      "OneDrive, and Dropbox accounts to your local filesystem. It integrates with your file manager so you can use "
      "your Google Drive,OneDrive, or Dropbox files locally while getting the benefits of the cloud. Syncany local "
      "folder, sync multiple accounts and sync across Linux, Windows and Mac.",
      "ruvela-headless"};
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);
  app.require_subcommand(1);
  CompletionHints hints;
  const auto cloud_choice = [&hints](CLI::Option* opt) {
    opt->check(CLI::IsMember(kClouds));
    hints.choices[opt] = kClouds;
    return opt;
  };
  const std::string cloud_help = fmt::format("Cloud provider of the account to manage: {}.", kCloudSuffix);
  const std::string account_help = "Email of the account to manage. Required only if there are multiple accounts.";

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
  auto* pause = app.add_subcommand("pause", "Pause syncing (for all accounts).");
  auto* resume = app.add_subcommand("resume", "Resume syncing (for all accounts).");

  // account
  auto* account = app.add_subcommand("account", "List, add, or remove accounts. ");
  formatter->short_help[account] = "Manage accounts.";
  account->require_subcommand(1);
  auto* account_add_cmd = account->add_subcommand("add", "Add an account.");
  std::optional<std::string> add_cloud, add_path, add_export;
  cloud_choice(account_add_cmd->add_option(
      "-c,--cloud", add_cloud, fmt::format("Cloud provider to add the account for: {}.", kCloudSuffix)));
  hints.paths.insert(account_add_cmd->add_option("-p,--path", add_path, "Path to sync your files to."));
  auto* add_export_opt =
      account_add_cmd->add_option("-e,--export-option", add_export, "Export option for Google-format items.")
          ->check(CLI::IsMember(kExportOptions));
  hints.choices[add_export_opt] = kExportOptions;
  auto* account_remove_cmd = account->add_subcommand("remove", "Remove an account.");
  std::string remove_email;
  std::optional<std::string> remove_cloud;
  account_remove_cmd->add_option("EMAIL", remove_email, "Email of the account to remove.")->required();
  double removal_timeout = kRemovalTimeout;
  account_remove_cmd->add_option("--timeout", removal_timeout)->group("")->check(CLI::NonNegativeNumber);
  cloud_choice(account_remove_cmd->add_option(
      "-c,--cloud", remove_cloud, fmt::format("Cloud provider of the account to remove: {}.", kCloudSuffix)));
  auto* account_list_cmd = account->add_subcommand("list", "List existing accounts.");

  // export-option
  auto* export_option = app.add_subcommand(
      "export-option",
      "Manage the export option (for Google-format files). Returns current value if EXPORT_OPTION is not provided, "
      "else sets it.");
  std::optional<std::string> export_value, export_email, export_cloud;
  hints.choices[export_option->add_option("EXPORT_OPTION", export_value)->check(CLI::IsMember(kExportOptions))] =
      kExportOptions;
  export_option->add_option("-a,--account", export_email, account_help);
  cloud_choice(export_option->add_option("-c,--cloud", export_cloud, cloud_help));

  // ignore-rules
  auto* ignore = app.add_subcommand(
      "ignore-rules",
      "Manage the ignore rules for an account. Ignore rules follow .gitignore syntax and are case-sensitive.\n\n"
      "To ignore a specific file or folder, enter its full name:\n\n"
      "$ ruvela-headless ignore-rules add Picture.jpeg \"Vacation Photos\"\n\n"
      "To ignore by path, enter the path relative to the base syncing folder:\n\n"
      "$ ruvela-headless ignore-rules add Photos/Private\n\n"
      "(This will ignore, e.g., ~/Ruvela-headless/john.doe@example.com/Google Drive/Photos/Private)");
  formatter->short_help[ignore] = "Manage rules for an account to ignore specific files from syncing.";
  ignore->require_subcommand(1);
  std::optional<std::string> ignore_email, ignore_cloud;
  ignore->add_option("-a,--account", ignore_email, account_help);
  cloud_choice(ignore->add_option("-c,--cloud", ignore_cloud, cloud_help));
  auto* ignore_list = ignore->add_subcommand("list", "List current ignore rules.");
  auto* ignore_add = ignore->add_subcommand("add", "Add new ignore rules.");
  std::vector<std::string> new_rules;
  ignore_add->add_option("IGNORE_RULES", new_rules)->required()->expected(1, -1);
  auto* ignore_clear = ignore->add_subcommand("clear", "Clear all ignore rules for the account.");

  // status
  auto* status = app.add_subcommand("status", "Get the overall app status, or per-file sync status.");
  std::optional<std::string> status_path;
  hints.paths.insert(status->add_option("-f,--file-path", status_path,
                                        "If provided, return the sync status of the file at given path."));

  // error, conflict
  auto* error = app.add_subcommand("error", "Manage and resolve errors and items that require attention.");
  error->require_subcommand(1);
  auto* error_list = error->add_subcommand("list", "List and resolve errors individually.");
  auto* error_retry = error->add_subcommand("retry-all", "Retry all errors that can be retried.");
  auto* error_dismiss = error->add_subcommand("dismiss-all", "Dismiss all errors that can be dismissed.");
  auto* conflict = app.add_subcommand("conflict", "Resolve conflicts, and set automatic resolution options.");
  conflict->require_subcommand(1);
  auto* conflict_list = conflict->add_subcommand("list", "List and resolve conflicts.");
  auto* conflict_res =
      conflict->add_subcommand("resolution", "Set automatic conflict resolution options for an account.");
  std::optional<std::string> res_email, res_cloud;
  conflict_res->add_option("-a,--account", res_email, account_help);
  cloud_choice(conflict_res->add_option("-c,--cloud", res_cloud, cloud_help));

  // config
  auto* config = app.add_subcommand("config",
                                    "Manage app settings.\n\nIf KEY is provided, show the corresponding value.\n"
                                    "If NEW_VALUE is also provided, set the corresponding setting to NEW_VALUE.");
  formatter->short_help[config] = "Manage app settings.";
  std::optional<std::string> config_key, config_value;
  bool config_list = false;
  hints.choices[config->add_option("KEY", config_key)->check(CLI::IsMember(kAppSettings))] = kAppSettings;
  config
      ->add_option("NEW_VALUE", config_value)
      ->check(CLI::Validator(
          [](std::string& word) -> std::string {
            return parse_boolean(word) ? std::string() : "'" + word + "' is not a valid boolean";
          },
          "BOOLEAN"));
  config->add_flag("-l,--list", config_list, "List all settings and their current values.");

  // proxy
  auto* get_proxy_cmd = app.add_subcommand("get-proxy", "Get current proxy settings.");
  auto* set_proxy_cmd = app.add_subcommand(
      "set-proxy",
      "Set proxy settings. For MANUAL proxies, TYPE, HOST, and PORT are required.\n\n"
      "A PASSWORD given on the command line can be read by every user of this computer in the process list: give - "
      "as PASSWORD to type it at a prompt that does not show it, or to pipe it on standard input "
      "(printf '%s\\n' \"$PW\" | ruvela-headless set-proxy MANUAL HTTP host 3128 user -).");
  formatter->short_help[set_proxy_cmd] = "Set proxy settings. For MANUAL proxies, TYPE, HOST, and PORT are required.";
  ProxyArgs proxy;
  std::optional<std::string> proxy_type, proxy_host, proxy_user, proxy_password;
  std::optional<int> proxy_port;
  const std::vector<std::string> modes = {"NONE", "SYSTEM", "MANUAL"};
  const std::vector<std::string> types = {"HTTP", "HTTPS", "SOCKS4", "SOCKS5"};
  hints.choices[set_proxy_cmd->add_option("MODE", proxy.mode)->required()->check(CLI::IsMember(modes))] = modes;
  hints.choices[set_proxy_cmd->add_option("TYPE", proxy_type)->check(CLI::IsMember(types))] = types;
  set_proxy_cmd->add_option("HOST", proxy_host);
  set_proxy_cmd->add_option("PORT", proxy_port);
  set_proxy_cmd->add_option("USERNAME", proxy_user);
  set_proxy_cmd->add_option("PASSWORD", proxy_password, "The password, or - to type it at a prompt or pipe it in.");

  auto* version = app.add_subcommand("version", "Show version");
  auto* completions = app.add_subcommand("completions", completions_help());
  formatter->short_help[completions] = "Generate auto-completion scripts for Bash, Zsh, and Fish";
  completions->group("");
  std::string shell;
  const std::vector<std::string> shells = {"bash", "zsh", "fish"};
  hints.choices[completions->add_option("SHELL", shell)->required()->check(CLI::IsMember(shells))] = shells;

  attach_env_names(app, "RUVELA_HEADLESS");
  if (answer_completion(app, hints)) return 0;

  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  try {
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
      return run("ruvela", args, report_fd);
    }
    if (quit->parsed()) return quit_daemon(quit_timeout);
    if (pause->parsed() || resume->parsed()) {
      need_true(command(pause->parsed() ? "pause" : "resume"));
      return 0;
    }
    if (account_add_cmd->parsed()) return account_add(*account_add_cmd, add_cloud, add_path, add_export);
    if (account_remove_cmd->parsed()) return account_remove(remove_email, remove_cloud, removal_timeout);
    if (account_list_cmd->parsed()) return account_list();
    if (export_option->parsed()) return export_option_command(export_value, export_email, export_cloud);
    if (ignore->parsed()) {
      const Json chosen = choose_account(ignore_email, ignore_cloud);
      if (ignore_list->parsed()) {
        const auto rules = need_text_reply(account_request("get_ignore_rules", chosen)).get<std::string>();
        say(rules.empty() ? "No ignore rules set." : rules);
      } else if (ignore_add->parsed()) {
        const auto current = need_text_reply(account_request("get_ignore_rules", chosen)).get<std::string>();
        std::string added;
        for (const auto& r : new_rules) added += (added.empty() ? "" : "\n") + r;
        Json set = account_request("set_ignore_rules", chosen);
        set["ignore_rules"] = current.empty() ? added : current + "\n" + added;
        need_true(set);
      } else if (ignore_clear->parsed()) {
        need_true(account_request("clear_ignore_rules", chosen));
      }
      return 0;
    }
    if (status->parsed()) return status_command(status_path);
    if (error_list->parsed()) return notice_menu(false);
    if (error_retry->parsed() || error_dismiss->parsed()) {
      need_true(command(error_retry->parsed() ? "retry_all" : "dismiss_all"));
      return 0;
    }
    if (conflict_list->parsed()) return notice_menu(true);
    if (conflict_res->parsed()) return conflict_resolution(res_email, res_cloud);
    if (config->parsed()) return config_command(*config, config_list, config_key, config_value);
    if (get_proxy_cmd->parsed()) return get_proxy();
    if (set_proxy_cmd->parsed()) {
      proxy.type = proxy_type;
      proxy.host = proxy_host;
      proxy.port = proxy_port;
      proxy.username = proxy_user;
      proxy.password = proxy_password;
      return set_proxy(std::move(proxy));
    }
    if (version->parsed()) {
      std::cout << RUVELA_VERSION << std::endl;
      return 0;
    }
    if (completions->parsed()) {
      std::cout << *completion_script(shell);
      return 0;
    }
  } catch (const Exit& e) {
    return e.status();
  } catch (const nlohmann::json::exception& e) {
    std::cout << "Ruvela gave a reply this command cannot read: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace ruvela::headless::cli
