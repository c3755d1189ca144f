/*
 * Registers the daemon's commands on the IPC server and turns each request into calls on the
 * settings store, the account functions or objects owned by the core loop. Handlers run on a
 * connection thread: they check and convert the arguments there, then, where loop state is needed,
 * run a coroutine on the loop and block until it gives the reply. An empty Reply means that no
 * answer is given, which differs from a JSON null. Sync commands pass a readiness check first,
 * while settings and the basic commands work without the sync layer. The handlers share one
 * read-only context, and the tree commands also share one open tree.
 */
#include "headless/commands.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "api/app_api.h"
#include "async/bridge.h"
#include "core/main.h"
#include "core/settings.h"
#include "sync/progress_feed.h"
#include "sync/status.h"
#include "sync/sync_main.h"
#include "sync/sync_preferences.h"
#include "sync/tree.h"
#include "utils/records.h"

namespace ruvela::headless {

namespace {

// Never returns, so the code after a failed check can rely on what was checked.
[[noreturn]] void invalid(std::string message) { throw core::InvalidSettingValueError(std::move(message)); }

// Takes only a JSON string: a number is refused, not converted. `command` serves the error message
// alone.
std::string text_argument(const nlohmann::ordered_json& args, const char* name, std::string_view command) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) {
    invalid(fmt::format("{} needs the argument '{}' (a text).", command, name));
  }
  return it->get<std::string>();
}

}  // namespace

// Gives nothing for a command outside these four, so a caller can tell "not mine" from a reply.
// Bad arguments leave as InvalidSettingValueError, which is not caught here.
std::optional<nlohmann::ordered_json> handle_settings_command(core::AppSettings& settings, std::string_view command,
                                                    const nlohmann::ordered_json& args) {
  if (command != "get_app_settings" && command != "get_app_setting" && command != "save_app_setting" &&
      command != "set_proxy") {
    return std::nullopt;
  }
  if (!args.is_object() && !args.is_null()) invalid(fmt::format("{} takes its arguments as a map.", command));
  // Null arguments become an empty object, so the look-ups below work and report the missing
  // member. The reference is bound to a temporary, whose life it extends to the end of the
  // function.
  const nlohmann::ordered_json& a = args.is_object() ? args : nlohmann::ordered_json::object();
  if (command == "get_app_settings") return settings.get_settings();
  if (command == "get_app_setting") return settings.get_setting(text_argument(a, "key", command));
  if (command == "save_app_setting") {
    const auto key = text_argument(a, "key", command);
    auto value = a.find("value");
    // Only a missing member is refused here; an explicit null goes on to the settings store.
    if (value == a.end()) invalid("save_app_setting needs the argument 'value'.");
    settings.save_setting(std::string_view(key), *value);
    return true;
  }
  // The proxy's fields lie directly in the arguments, so they are gathered into one record:
  // {"command": "set_proxy", "x": 1} gives {"x": 1}. The record is saved whole, not merged here
  // with the stored one.
  nlohmann::ordered_json proxy = nlohmann::ordered_json::object();
  for (const auto& [key, value] : a.items()) {
    if (key == "command") continue;
    proxy[key] = value;  // unknown members are refused by the record's checks
  }
  settings.save_setting(core::AppSetting::PROXY_CONFIG, proxy);
  return true;
}


namespace {

using Reply = std::optional<nlohmann::ordered_json>;

// Runs `f` (a coroutine function giving the reply) on the core loop and waits.
template <class F>
Reply on_loop(F f) {
  // Blocks the calling thread until the coroutine is done. It must not be called on the loop
  // itself, which could not run `f` while it waits.
  return async::run(std::move(f)).result();
}

std::set<sync::NoticeType> notice_types(std::initializer_list<sync::NoticeType> types) { return types; }

nlohmann::ordered_json notices_json(const std::vector<sync::Notice>& notices) {
  return utils::to_json_value(notices);
}

// A command that needs the sync layer. While it did not start, the command
// answers an error at once: the functions the layer provides would never
// come, and the client would wait out its time-out.
void add_sync_command(IpcServer& server, const std::shared_ptr<const CommandContext>& context, const std::string& name,
                      IpcServer::Command command) {
  // Readiness is asked at each call, not at registration, so the commands can be registered before
  // syncing has started. Context and command are captured by value because the handler outlives
  // this function.
  server.add_command(name, [context, command](const nlohmann::json& args) -> Reply {
    if (!context->sync_ready()) return api::Error("Syncing did not start; the daemon's log (out.txt) tells why.").to_json();
    return command(args);
  });
}

// pause, resume, get_accounts, remove_account, get_login_url, add_account and the notice commands.
void register_sync_commands(IpcServer& server, const std::shared_ptr<const CommandContext>& context) {
  // Pause and resume are submitted, not waited for.
  for (const bool paused : {true, false}) {
    // Both commands share this body; `paused` is copied into the handler, since the loop variable
    // is gone when a request comes.
    add_sync_command(server, context, paused ? "pause" : "resume", [paused](const nlohmann::json&) -> Reply {
      async::send([paused]() -> async::Awaitable<void> {
        auto setting = api::app::set_paused(paused);
        co_await std::move(setting);
      });
      // True means that the request was handed over, not that the new state is in force. A later
      // failure does not reach the client.
      return true;
    });
  }
  add_sync_command(server, context, "get_accounts", [](const nlohmann::json&) -> Reply {
    return utils::to_json_value(api::accounts::get_all.blocking());
  });
  add_sync_command(server, context, "remove_account", [](const nlohmann::json& args) -> Reply {
    // A missing id becomes an empty text and takes the same path as an unknown one. value() throws
    // if the arguments are not a JSON object.
    const std::string id = args.value("account_id", std::string());
    try {
      api::accounts::remove_account.blocking(id);
    } catch (const sync::UnknownAccountError& e) {
      // A clear answer rather than none: the caller named no synced account.
      return e.to_json();
    }
    return true;
  });
  add_sync_command(server, context, "get_login_url", [](const nlohmann::json& args) -> Reply {
    // contains() has to come first: on a const JSON object, [] with a missing key is undefined. A
    // value that is not a text counts as missing.
    const auto cloud = args.contains("cloud") && args["cloud"].is_string() ? args["cloud"].get<std::string>() : "";
    try {
      return api::accounts::get_alternative_login_url.blocking(cloud);
    } catch (const std::exception& e) {
      // Any failure becomes an error record carrying the exception's text, so the client gets a
      // reply with the reason.
      return api::Error(e.what()).to_json();
    }
  });
  // Never fails at the protocol level: every outcome is one message text.
  add_sync_command(server, context, "add_account", [](const nlohmann::json& args) -> Reply {
    // Absent for a missing member or one that is not a text. Cloud and code then fall back to an
    // empty text, while path and export option stay absent, which lets the setup tell "not given"
    // from "given".
    const auto text = [&](const char* key) -> std::optional<std::string> {
      if (!args.contains(key) || !args[key].is_string()) return std::nullopt;
      return args[key].get<std::string>();
    };
    try {
      // Waits for the whole account setup, so the connection thread is held until it ends. Catch
      // clauses are tried from top to bottom, so the narrow cases must stay above the general one.
      const auto account = api::accounts::headless_setup.blocking(text("cloud").value_or(""),
                                                                  text("auth_code").value_or(""), text("path"),
                                                                  text("export_option"));
      return fmt::format("Account {} successfully added!", account.email);
    } catch (const sync::ExistingAccountError& e) {
      return fmt::format("Account {} is already being synced.", e.account().email);
    } catch (const api::Error& e) {
      // The main folder chosen with --path lies inside or around one already synced.
      if (e.type() == "OverlappingPathError") {
        // The location is shown as the request gave it, not expanded or resolved.
        return fmt::format("Chosen location {} is already being synced. Please choose another location.",
                           text("path").value_or(""));
      }
      return fmt::format("Sorry, an error occurred: {}", e.what());
    } catch (const std::exception& e) {
      return fmt::format("Sorry, an error occurred: {}", e.what());
    }
  });
  add_sync_command(server, context, "get_notices", [](const nlohmann::json&) -> Reply {
    return on_loop([]() -> async::Awaitable<Reply> {
      auto feed = co_await sync::get_notice_feed();
      nlohmann::ordered_json reply;
      // Both lists are read with no suspension in between, so no other task on the loop can change
      // the feed from one to the other. Conflicts are not part of this reply; get_conflicts gives
      // them.
      reply["ERROR"] = notices_json(feed->get_notices(notice_types({sync::NoticeType::ERROR})));
      reply["ACTION"] = notices_json(feed->get_notices(notice_types({sync::NoticeType::ACTION})));
      co_return reply;
    });
  });
  add_sync_command(server, context, "get_conflicts", [](const nlohmann::json&) -> Reply {
    return on_loop([]() -> async::Awaitable<Reply> {
      auto feed = co_await sync::get_notice_feed();
      co_return notices_json(feed->get_notices(notice_types({sync::NoticeType::CONFLICT})));
    });
  });
  add_sync_command(server, context, "choose_notice_option", [](const nlohmann::json& args) -> Reply {
    // Both ids are required: at() throws on a missing member and get() on a wrong type, before
    // anything is run on the loop.
    const auto notice_id = args.at("notice_id").get<std::int64_t>();
    const auto option_id = args.at("option_id").get<std::string>();
    return on_loop([notice_id, option_id]() -> async::Awaitable<Reply> {
      auto feed = co_await sync::get_notice_feed();
      feed->choose_option(notice_id, option_id);
      co_return true;
    });
  });
  for (const bool retry : {true, false}) {
    // One body serves two commands, told apart by the copied `retry`.
    add_sync_command(server, context, retry ? "retry_all" : "dismiss_all", [retry](const nlohmann::json&) -> Reply {
      return on_loop([retry]() -> async::Awaitable<Reply> {
        auto feed = co_await sync::get_notice_feed();
        if (retry) {
          feed->retry_all();
        } else {
          feed->dismiss_all();
        }
        co_return true;
      });
    });
  }
}

// The account preference commands (export option, ignore rules, conflict resolution).
void register_preference_commands(IpcServer& server, const std::shared_ptr<const CommandContext>& context) {
  using Prefs = std::shared_ptr<sync::SyncPreferences>;
  using Handler = std::function<nlohmann::ordered_json(sync::SyncPreferences&, const nlohmann::json&)>;
  // Wraps a handler in what the preference commands have in common: reading the account id,
  // looking up its preferences and turning an api::Error into a reply. The references to server
  // and context are used only while registering; the stored handler is copied.
  const auto add = [&server, &context](const std::string& name, Handler handler) {
    add_sync_command(server, context, name, [handler](const nlohmann::json& args) -> Reply {
      const std::string account_id = args.value("account_id", std::string());
      try {
        return on_loop([account_id, handler, args]() -> async::Awaitable<Reply> {
          // The look-up and the handler both run on the loop, so a handler must not block or call
          // on_loop itself.
          auto lookup = sync::get_sync_preferences(account_id);
          Prefs prefs = co_await std::move(lookup);
          // No preferences object means no reply, not an error record.
          if (!prefs) co_return std::nullopt;
          co_return handler(*prefs, args);
        });
      } catch (const api::Error& e) {
        // An unknown account or a value outside the allowed ones: nothing was
        // stored, and the caller learns why.
        return e.to_json();
      }
    });
  };
  add("get_export_option", [](sync::SyncPreferences& p, const nlohmann::json&) -> nlohmann::ordered_json {
    return std::string(utils::to_text(p.get_export_option()));
  });
  add("set_export_option", [](sync::SyncPreferences& p, const nlohmann::json& args) -> nlohmann::ordered_json {
    // A value that is not a text is passed to the parser in its JSON form, so the parser alone
    // decides what is allowed: 3 becomes "3" and a missing member becomes "null".
    const auto& value = args.contains("export_option") ? args["export_option"] : nlohmann::json();
    p.save_export_option(sync::SyncPreferences::parse_export_option(value.is_string() ? value.get<std::string>() : value.dump()));
    return true;
  });
  add("get_ignore_rules", [](sync::SyncPreferences& p, const nlohmann::json&) -> nlohmann::ordered_json {
    return p.get_ignore_rules();
  });
  add("set_ignore_rules", [](sync::SyncPreferences& p, const nlohmann::json& args) -> nlohmann::ordered_json {
    const auto& value = args.contains("ignore_rules") ? args["ignore_rules"] : nlohmann::json();
    // A missing member is null here and is refused as well, so a request without rules cannot wipe
    // the stored ones.
    if (!value.is_string()) throw sync::InvalidPreferenceError("The ignore rules must be a text.");
    p.save_ignore_rules(value.get<std::string>());
    return true;
  });
  add("clear_ignore_rules", [](sync::SyncPreferences& p, const nlohmann::json&) -> nlohmann::ordered_json {
    p.save_ignore_rules("");
    return true;
  });
  add("get_conflict_resolution", [](sync::SyncPreferences& p, const nlohmann::json&) -> nlohmann::ordered_json {
    return utils::to_json_value(p.get_conflict_resolution_option());
  });
  add("set_conflict_resolution", [](sync::SyncPreferences& p, const nlohmann::json& args) -> nlohmann::ordered_json {
    // The value stays JSON for this parser, unlike the export option, and a missing member reaches
    // it as null. Parsing comes before saving, so a value it rejects with an exception leaves the
    // stored one alone.
    const auto value = nlohmann::ordered_json(args.contains("conflict_resolution") ? args["conflict_resolution"]
                                                                                   : nlohmann::json());
    p.save_conflict_resolution_option(sync::SyncPreferences::parse_conflict_resolution(value));
    return true;
  });
}

// A local path from a request: a leading "~" expanded, made absolute and
// normal; with `resolve`, symbolic links resolved too (as far as the path
// exists). Connection thread: never on the loop.
std::string request_path(std::string path, bool resolve) {
  // Only "~" itself and "~/..." are expanded; "~name/x" is left as it is. With HOME=/home/u,
  // "~/a/../b" becomes "/home/u/a/../b" and, once normal, "/home/u/b". Without HOME the "~" is
  // treated as an ordinary name.
  if (path == "~" || path.rfind("~/", 0) == 0) {
    if (const char* home = std::getenv("HOME")) path = std::string(home) + path.substr(1);
  }
  std::error_code ec;
  // A relative path is taken from this process's working directory. The error_code form does not
  // throw for a file system error; the path is then used as given.
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  if (resolve) {
    // Resolves the part that exists and normalises the rest. If that fails, the path is only
    // cleaned up as text below, where "link/.." folds away without following the link.
    auto resolved = std::filesystem::weakly_canonical(p, ec);
    if (!ec) return resolved.string();
  }
  return p.lexically_normal().string();
}

// Asks the shell on the core loop and waits: the shell's sets, the changer
// registry and the sync database belong to the loop, and reading them from a
// connection thread would race with the engine.
template <class F>
Reply ask_shell(F question) {
  return on_loop([question]() -> async::Awaitable<Reply> {
    auto lookup = sync::get_shell();
    std::shared_ptr<sync::Shell> shell = co_await std::move(lookup);
    // Without a shell there is no reply.
    if (!shell) co_return std::nullopt;
    // The question runs in one go on the loop and must return plain data: the shell reference is
    // good only during the call.
    co_return question(*shell);
  });
}

// get_app_status, get_progress_items, get_file_status, context_menu_items and
// the action request: all answered on the core loop.
void register_status_commands(IpcServer& server, const std::shared_ptr<const CommandContext>& context) {
  add_sync_command(server, context, "get_app_status", [](const nlohmann::json&) -> Reply {
    return ask_shell([](sync::Shell& shell) -> Reply { return std::string(utils::to_text(shell.get_app_status())); });
  });
  add_sync_command(server, context, "get_progress_items", [](const nlohmann::json&) -> Reply {
    return on_loop([]() -> async::Awaitable<Reply> {
      auto lookup = sync::get_progress_feed();
      std::shared_ptr<sync::ProgressFeed> feed = co_await std::move(lookup);
      // A missing feed gives no reply, while an existing feed answers with its list, whatever its
      // length.
      if (!feed) co_return std::nullopt;
      co_return utils::to_json_value(feed->get_progress_items());
    });
  });
  add_sync_command(server, context, "get_file_status", [](const nlohmann::json& args) -> Reply {
    // Links are not resolved, so the shell is asked about the path as it was named.
    const auto path = request_path(args.at("full_path").get<std::string>(), false);
    return ask_shell([path](sync::Shell& shell) -> Reply { return std::string(utils::to_text(shell.get_status(path))); });
  });
  add_sync_command(server, context, "context_menu_items", [](const nlohmann::json& args) -> Reply {
    const auto path = request_path(args.at("full_path").get<std::string>(), false);
    return ask_shell([path](sync::Shell& shell) -> Reply {
      const auto menu = shell.get_context_menu(path);
      // An explicit null is a reply: it tells the client that this path has no menu, where an
      // empty Reply would send nothing.
      if (!menu) return nlohmann::ordered_json(nullptr);
      nlohmann::ordered_json items = nlohmann::ordered_json::array();
      for (const auto& item : menu->items) {
        // Each entry is a pair, so the whole reply has the form [menu title, [[title, action],
        // ...]]. Clients read it by position, so the order matters.
        items.push_back(nlohmann::ordered_json::array({item.title, utils::to_json_value(item.action)}));
      }
      return nlohmann::ordered_json::array({menu->title, items});
    });
  });
  // Actions return nothing to the caller, so one that arrives before syncing is ready is dropped
  // silently. Links are resolved here, unlike in the status and menu commands.
  server.set_action_handler([context](const std::string& method, const std::string& full_path) {
    if (!context->sync_ready()) return;
    const auto path = request_path(full_path, true);
    ask_shell([method, path](sync::Shell& shell) -> Reply {
      // The order of the arguments is reversed here: the handler gets the method first, do_action
      // the path.
      shell.do_action(path, method);
      return std::nullopt;
    });
  });
}

// The selective-sync tree commands. One tree is open at a time, shared by
// all connections and replaced by each get_tree; it is only ever touched on
// the core loop (the session's pointer included). A tree command before any
// get_tree, or one that fails, gets no reply.
void register_tree_commands(IpcServer& server, const std::shared_ptr<const CommandContext>& context) {
  struct Session {
    std::shared_ptr<sync::Tree> tree;  // loop thread only
  };
  // Held by the handlers that use it, so it lives on after this function returns.
  auto session = std::make_shared<Session>();
  using TreeCall = std::function<async::Awaitable<Reply>(sync::Tree&)>;
  // Runs `call` on the current tree, on the loop, and waits.
  const auto on_tree = [session](TreeCall call) -> Reply {
    return on_loop([session, call]() -> async::Awaitable<Reply> {
      // This copy keeps the tree alive while the call is suspended, even if a get_tree on another
      // connection replaces the session's pointer meanwhile.
      auto tree = session->tree;
      if (!tree) throw std::runtime_error("No selective-sync tree is open; get_tree comes first.");
      // The call takes the tree by reference, which is why the copy above has to last until the
      // await is over.
      auto calling = call(*tree);
      co_return co_await std::move(calling);
    });
  };
  // Gives an id as text: "name" stays as it is and 12 becomes "12". Other kinds, such as true,
  // null or 1.5, throw.
  const auto id_text = [](const nlohmann::json& value) -> std::string {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return std::to_string(value.get<sync::NodeID>());
    throw std::invalid_argument("a tree or node id is a number or a tree name");
  };
  // An integer is used directly. A text has to be a tree name, which stands for the id of that
  // tree's base node.
  const auto node_id = [id_text](const nlohmann::json& value) -> sync::NodeID {
    if (value.is_number_integer()) return value.get<sync::NodeID>();
    if (auto base = sync::parse_tree_id(id_text(value))) return *base;
    throw std::invalid_argument("unknown node id");
  };
  // Commands that change the selection reply with this, so the client learns the new status
  // without a second request.
  const auto status_text = [](sync::Tree& tree) -> Reply {
    return std::string(utils::to_text(tree.get_selsync_status()));
  };

  add_sync_command(server, context, "get_tree", [session, id_text](const nlohmann::json& args) -> Reply {
    const auto account_id = args.at("account_id").get<std::string>();
    const auto tree_id = id_text(args.at("tree_id"));
    return on_loop([session, account_id, tree_id]() -> async::Awaitable<Reply> {
      // The pointer is emptied before the old tree is closed and the new one opened. Tree commands
      // arriving in between find no tree, and the same holds afterwards if opening fails.
      if (auto previous = std::exchange(session->tree, nullptr)) previous->close();
      auto opening = sync::get_tree(account_id, tree_id);
      auto tree = co_await std::move(opening);
      // Stored before the nodes are loaded, so other tree commands can already use it, and it
      // stays open if the loading fails.
      session->tree = tree;
      auto loading = tree->get_nodes();
      const auto nodes = co_await std::move(loading);
      nlohmann::ordered_json base_path = nullptr;
      for (const auto& node : nodes) {
        // Stays null when no node carries the base id. Nodes without an id are passed over.
        if (node.contains("id") && node["id"] == tree->base_id()) base_path = node["sync_path"];
      }
      // Read by position: the two flags, then the base path.
      co_return nlohmann::ordered_json::array(
          {tree->get_auto_sync_partial(), tree->get_download_new_root_children(), base_path});
    });
  });
  add_sync_command(server, context, "get_nodes", [on_tree, node_id](const nlohmann::json& args) -> Reply {
    const sync::NodeID parent = node_id(args.at("parent_id"));
    // Without this member the call does not ask to wait for the children.
    const bool wait = args.value("wait_for_children", false);
    return on_tree([parent, wait](sync::Tree& tree) -> async::Awaitable<Reply> {
      auto browsing = tree.browse(parent, wait);
      const auto nodes = co_await std::move(browsing);
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& node : nodes) {
        // The parent's own entry, if browse includes it, is left out of the reply.
        if (node.contains("id") && node["id"] == parent) continue;
        out.push_back(node);
      }
      co_return out;
    });
  });
  add_sync_command(server, context, "set_sync_option", [on_tree, node_id, status_text](const nlohmann::json& args) -> Reply {
    const sync::NodeID node = node_id(args.at("node_id"));
    // Parsed before on_tree, so a text that the parser rejects by throwing never reaches the tree.
    const auto option = utils::parse_enum<sync::SyncOption>(args.at("sync_option").get<std::string>());
    return on_tree([node, option, status_text](sync::Tree& tree) -> async::Awaitable<Reply> {
      tree.set_sync_option(node, option);
      co_return status_text(tree);
    });
  });
  // The two flags differ only in the setter called, so they share one handler body; `partial` is
  // copied into it and on into the coroutine.
  for (const bool partial : {true, false}) {
    const std::string name = partial ? "set_auto_sync_partial" : "set_download_new_root_children";
    add_sync_command(server, context, name, [on_tree, partial, status_text](const nlohmann::json& args) -> Reply {
      // Only true and false are accepted; 1 or "true" throws.
      const bool value = args.at("value").get<bool>();
      return on_tree([partial, value, status_text](sync::Tree& tree) -> async::Awaitable<Reply> {
        if (partial) {
          tree.set_auto_sync_partial(value);
        } else {
          tree.set_download_new_root_children(value);
        }
        co_return status_text(tree);
      });
    });
  }
  add_sync_command(server, context, "get_selsync_status", [on_tree, status_text](const nlohmann::json&) -> Reply {
    return on_tree([status_text](sync::Tree& tree) -> async::Awaitable<Reply> { co_return status_text(tree); });
  });
  add_sync_command(server, context, "reset_sync_options", [on_tree](const nlohmann::json&) -> Reply {
    return on_tree([](sync::Tree& tree) -> async::Awaitable<Reply> {
      // The reply is a plain true, not the status that the setters give; a client that shows the
      // status has to ask for it.
      tree.reset_sync_options();
      co_return true;
    });
  });
  add_sync_command(server, context, "save_sync_options", [on_tree](const nlohmann::json&) -> Reply {
    return on_tree([](sync::Tree& tree) -> async::Awaitable<Reply> {
      // Awaited, so true is sent only after the save has finished without an exception.
      auto saving = tree.save_sync_options();
      co_await std::move(saving);
      co_return true;
    });
  });
  // Paths are made absolute with symbolic links resolved here, on the
  // connection's thread, so that the tree compares real places.
  add_sync_command(server, context, "check_overlapping_path", [on_tree](const nlohmann::json& args) -> Reply {
    const auto path = request_path(args.at("path").get<std::string>(), true);
    return on_tree([path](sync::Tree& tree) -> async::Awaitable<Reply> {
      // The check reports a refusal by throwing InvalidPathError, which becomes false here; true
      // means that it raised no objection. Other exceptions pass through, so they are not mistaken
      // for a taken path.
      bool free = true;
      try {
        auto checking = tree.check_overlapping_path(path);
        co_await std::move(checking);
      } catch (const sync::InvalidPathError&) {
        free = false;
      }
      co_return free;
    });
  });
  add_sync_command(server, context, "set_base_path", [on_tree](const nlohmann::json& args) -> Reply {
    const auto path = request_path(args.at("new_location").get<std::string>(), true);
    return on_tree([path](sync::Tree& tree) -> async::Awaitable<Reply> {
      // A refusal is not turned into false here, unlike in check_overlapping_path: an exception
      // leaves the handler, and true means that the path was set.
      auto setting = tree.set_base_path(path);
      co_await std::move(setting);
      co_return true;
    });
  });
  add_sync_command(server, context, "sync_to_location", [on_tree, node_id](const nlohmann::json& args) -> Reply {
    const sync::NodeID node = node_id(args.at("node_id"));
    // Resolved on the connection thread like the other tree paths, because looking up links
    // touches the file system and would hold up the loop.
    const auto location = request_path(args.at("location").get<std::string>(), true);
    return on_tree([node, location](sync::Tree& tree) -> async::Awaitable<Reply> {
      auto syncing = tree.sync_to_location(node, location, false);
      co_await std::move(syncing);
      co_return true;
    });
  });
}

}  // namespace

// Sets up the full command table. The context moves into one shared const object, and the handlers
// that need it hold a share, so it outlives this call for as long as they are registered.
void register_commands(IpcServer& server, CommandContext context) {
  auto shared = std::make_shared<const CommandContext>(std::move(context));
  auto yes = [](const nlohmann::json&) -> Reply { return true; };
  // Registered without the readiness check, so the daemon answers as alive even when syncing did
  // not start.
  server.add_command("is_alive", yes);
  // The app dialog has no window in the headless daemon.
  server.add_command("show", yes);
  server.add_command("hide", yes);
  server.add_command("quit", [shared](const nlohmann::json&) -> std::optional<nlohmann::ordered_json> {
    // Called before the reply is returned, so quit() has to request the shutdown and come back;
    // the client gets its true only after that.
    shared->quit();
    return true;
  });
  // Settings: answered on the connection thread (the settings store is safe
  // from any thread; its callbacks are scheduled on the loop).
  for (const char* name : {"get_app_settings", "get_app_setting", "save_app_setting", "set_proxy"}) {
    std::string command = name;
    server.add_command(command, [shared, command](const nlohmann::json& args) -> std::optional<nlohmann::ordered_json> {
      // Asked for at each request, since the core or its settings may not exist yet. The request
      // then gets no reply.
      const auto core = shared->core();
      if (!core || !core->app_settings()) return std::nullopt;
      // The settings code works on ordered JSON, so the arguments are converted first. Its
      // exceptions for bad values are not caught here.
      return handle_settings_command(*core->app_settings(), command, nlohmann::ordered_json(args));
    });
  }
  register_sync_commands(server, shared);
  register_preference_commands(server, shared);
  register_status_commands(server, shared);
  register_tree_commands(server, shared);
  // The answer is false whatever the arguments are, and needs neither the sync layer nor the loop.
  server.add_command("is_file_shared",
                     [](const nlohmann::json&) -> std::optional<nlohmann::ordered_json> { return false; });
}

}  // namespace ruvela::headless
