#include "sync/sync_main.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "utils/json_reader.h"
#include "api/app_api.h"
#include "async/clock.h"
#include "cloud/login.h"
#include "cloud/oauth2.h"
#include "sync/account_auth.h"
#include "sync/sync_preferences.h"
#include "sync/tree.h"
#include "async/cancelled.h"
#include "utils/log.h"
#include "utils/log_context.h"

namespace ruvela::sync {

cloud::Account _to_api_account(const Account& account, bool initialized) {
  cloud::Account out;
  out.id = account.id;
  out.cloud = account.cloud;
  out.email = account.email;
  out.name = account.name;
  out.photo_url = account.photo_url;
  out.added_at = account.added_at;
  out.initialized = initialized;
  if (account.extras.is_object() && !account.extras.empty()) {
    const auto teams = account.extras.find("has_teams_folders");
    out.has_teams_folders = teams == account.extras.end() || !teams->is_boolean() || teams->get<bool>();
    const auto quota = account.extras.find("quota_info");
    if (quota != account.extras.end() && quota->is_string()) {
      const auto parsed = utils::parse_json(quota->get<std::string>()).value_or(nlohmann::json());
      if (parsed.is_object() && parsed.contains("used_bytes") && parsed.contains("limit_bytes") &&
          parsed["used_bytes"].is_number() && parsed["limit_bytes"].is_number()) {
        out.quota_info = cloud::QuotaInfo{parsed["used_bytes"].get<double>(), parsed["limit_bytes"].get<double>()};
      }
    }
  }
  return out;
}

namespace {

// Sign-in attempts kept in the settings store (private to the user).
class SettingsLoginAttempts : public cloud::LoginAttemptStore {
 public:
  explicit SettingsLoginAttempts(std::shared_ptr<core::Settings> settings) : settings_(std::move(settings)) {}
  nlohmann::json load() override { return nlohmann::json::parse(settings_->get_login_attempts().dump()); }
  void save(const nlohmann::json& attempts) override {
    settings_->set_login_attempts(nlohmann::ordered_json::parse(attempts.dump()));
  }

 private:
  std::shared_ptr<core::Settings> settings_;
};

}  // namespace

SyncMain::SyncMain(SyncMainConfig config) : config_(std::move(config)) {
  if (config_.system.settings) {
    cloud::set_login_attempt_store(std::make_shared<SettingsLoginAttempts>(config_.system.settings));
  }
}

SyncMain::~SyncMain() {
  if (config_.system.settings) cloud::set_login_attempt_store(nullptr);
}

void SyncMain::start() {
  auto body = [this]() { return start_syncing(); };
  start_task_ = async::spawn(body);
}

async::Awaitable<void> SyncMain::start_syncing() {
  system_ = std::make_unique<CoreSyncerSystem>(config_.system);
  if (config_.register_providers) config_.register_providers(*system_);
  system_->start();
  const auto& settings = config_.system.settings;
  if (settings) {
    for (const auto& account : settings->get_accounts()) {
      auto syncer = system_->build_syncer(account);
      if (!syncer) {
        RLOG_ERROR("No provider serves the cloud '{}' of the stored account {} ({}); it is listed as not initialized",
                   account.cloud, account.id, account.email);
        syncer = system_->build_unserved_syncer(account);
      }
      try {
        co_await syncer->boot();
      } catch (const async::Cancelled&) {
        throw;
      } catch (...) {
        RLOG_LOGGER_ERROR_TRACE(&syncer->logger(), async::describe(std::current_exception()), "While loading {}",
                                syncer->repr());
      }
    }
    co_await system_->set_paused(settings->get_paused());
  }
  provide_api();
  started_ = true;
}

async::Awaitable<void> SyncMain::wait_started() {
  if (!start_task_.valid()) throw std::logic_error("syncing was not started");
  auto task = start_task_;
  co_await task.wait();
}

void SyncMain::provide_api() {
  SyncerSystem* system = system_.get();
  provisions_.push_back(api::app::get_paused.provide([system]() -> async::Awaitable<bool> { co_return system->is_paused(); }));
  provisions_.push_back(api::app::set_paused.provide([system](bool paused) { return system->set_paused(paused); }));
  provisions_.push_back(api::accounts::get_all.provide([system]() -> async::Awaitable<std::vector<cloud::Account>> {
    std::vector<cloud::Account> out;
    for (const auto& s : system->syncers()) out.push_back(_to_api_account(s->account(), s->state() != SyncerState::LOAD_FAILED));
    co_return out;
  }));
  provisions_.push_back(api::accounts::remove_account.provide([system](std::string account_id) -> async::Awaitable<void> {
    auto syncer = system->get_syncer(account_id);
    if (!syncer) throw UnknownAccountError(account_id);
    const std::string email = syncer->account().email;
    // Not waited: the removal goes on after the reply.
    auto removal = [system, account_id, email]() -> async::Awaitable<void> {
      auto removing = system->remove_syncer(account_id);
      co_await std::move(removing);
      auto shown = api::desktop::display_notification(
          fmt::format("Your {} account was removed from ruvela. No files have been removed.", email), std::string(),
          false);
      if (api::desktop::display_notification.is_provided()) co_await std::move(shown);
    };
    async::spawn(removal);
    co_return;
  }));
  provisions_.push_back(api::accounts::get_alternative_login_url.provide([](std::string cloud) -> async::Awaitable<std::string> {
    auto* kind = cloud::OAuth2ClientKind::for_cloud(cloud);
    if (!kind) throw std::runtime_error(fmt::format("No provider serves the cloud \"{}\"", cloud));
    co_return kind->login_uri().uri;
  }));
  provisions_.push_back(api::accounts::headless_setup.provide([this](std::string cloud, std::string code, std::optional<std::string> path,
                                               std::optional<std::string> export_option) {
    return setup_headless_account(std::move(cloud), std::move(code), std::move(path), std::move(export_option));
  }));
  provisions_.push_back(get_sync_preferences.provide([system](std::string account_id) -> async::Awaitable<std::shared_ptr<SyncPreferences>> {
    auto syncer = system->get_syncer(account_id);
    if (!syncer) throw UnknownAccountError(account_id);
    co_return syncer->get_sync_preferences();
  }));
  provisions_.push_back(get_notice_feed.provide([system]() -> async::Awaitable<std::shared_ptr<NoticeFeed>> {
    co_return system->notice_feed();
  }));
  provisions_.push_back(get_progress_feed.provide([system]() -> async::Awaitable<std::shared_ptr<ProgressFeed>> {
    co_return system->progress_feed();
  }));
  provisions_.push_back(get_shell.provide([system]() -> async::Awaitable<std::shared_ptr<Shell>> {
    co_return system->shell();
  }));
  provisions_.push_back(get_tree.provide([system](std::string account_id,
                                                  std::string tree_id) -> async::Awaitable<std::shared_ptr<Tree>> {
    auto syncer = system->get_syncer(account_id);
    if (!syncer) throw UnknownAccountError(account_id);
    const auto base = parse_tree_id(tree_id);
    if (!base) throw Error("Unknown tree; expected MAIN, SHARED or TEAM.");
    const auto state = syncer->state();
    if (!syncer->has_var(SUPERVISOR) || (state != SyncerState::SYNCING && state != SyncerState::PAUSED)) {
      throw SyncerStateError(state);
    }
    auto work = syncer->start_work<Tree>({.tree_id = *base});
    co_return std::dynamic_pointer_cast<Tree>(work);
  }));
}

namespace {

// The stored form of a signed-in user: the key's secrets go to the secrets.
Account account_of(const cloud::UserInfo& user) {
  Account a;
  a.cloud = user.cloud;
  a.id = user.id;
  a.email = user.email;
  a.name = user.name;
  a.photo_url = user.photo_url;
  a = with_api_key(std::move(a), user.key);
  a.added_at = std::floor(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  return a;
}

}  // namespace

async::Awaitable<std::shared_ptr<Syncer>> SyncMain::setup_account(std::string cloud, std::string auth_code) {
  auto* kind = cloud::OAuth2ClientKind::for_cloud(cloud);
  if (!kind || !system_) throw std::runtime_error(fmt::format("No provider serves the cloud \"{}\"", cloud));
  const auto& http = config_.system.http_client;
  if (!http) throw std::runtime_error("No HTTP client to sign in with");
  auto signing_in = cloud::alternative_login(*kind, *http, std::move(auth_code));
  const auto user = co_await std::move(signing_in);
  Account account = account_of(user);
  if (auto existing = system_->get_syncer(account.id)) {
    // Signed in again: the new tokens replace the stored ones.
    account.added_at = existing->account().added_at;
    system_->save_account(account);
    throw ExistingAccountError(_to_api_account(account));
  }
  auto syncer = system_->build_syncer(account);
  if (!syncer) throw std::runtime_error(fmt::format("No provider serves the cloud \"{}\"", cloud));
  co_await syncer->setup();
  co_return syncer;
}

async::Awaitable<cloud::Account> SyncMain::setup_headless_account(std::string cloud, std::string auth_code,
                                                                  std::optional<std::string> main_path,
                                                                  std::optional<std::string> export_option) {
  auto setting_up = setup_account(std::move(cloud), std::move(auth_code));
  auto syncer = co_await std::move(setting_up);
  const auto account = _to_api_account(syncer->account());
  system_->hub().publish(AccountsUpdate{{account}, {}, {}});
  std::exception_ptr failure;
  try {
    co_await async::sleep(5.0);
    if (export_option) {
      auto prefs = syncer->get_sync_preferences();
      if (!prefs) throw std::runtime_error("The account's preferences are not loaded");
      prefs->save_export_option(SyncPreferences::parse_export_option(*export_option));
    }
    co_await syncer->complete_setup();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    system_->hub().publish(AccountsUpdate{{}, {}, {account.id}});
    if (syncer->state() == SyncerState::SETUP_STARTED) co_await syncer->abort_setup();
    std::rethrow_exception(failure);
  }
  if (main_path) {
    // The main folder at the chosen place, the whole drive synced, through
    // the selective-sync tree as a user would save it. The tree needs the
    // booted syncer, so this comes after the set-up; a path the tree
    // refuses (it overlaps a base folder) removes the account again.
    std::shared_ptr<Tree> tree;
    try {
      tree = std::dynamic_pointer_cast<Tree>(syncer->start_work<Tree>({.tree_id = SpecialNodeID::MAIN}));
      if (!tree) throw std::runtime_error("The account has no selective-sync tree");
      auto loading = tree->get_nodes();
      co_await std::move(loading);
      auto placing = tree->set_base_path(*main_path);
      co_await std::move(placing);
      tree->set_sync_option(tree->base_id(), SyncOption::SYNC);
      auto saving = tree->save_sync_options();
      co_await std::move(saving);
    } catch (...) {
      failure = std::current_exception();
    }
    if (tree) tree->close();
    if (failure) {
      system_->hub().publish(AccountsUpdate{{}, {}, {account.id}});
      auto removing = system_->remove_syncer(account.id);
      co_await std::move(removing);
      std::rethrow_exception(failure);
    }
  }
  co_return _to_api_account(syncer->account());
}

async::Awaitable<void> SyncMain::halt() {
  // What was provided refers to this object and its system.
  provisions_.clear();
  if (start_task_.valid() && !start_task_.done()) {
    start_task_.cancel();
    try {
      co_await start_task_.wait();
    } catch (...) {
    }
  }
  if (system_) co_await system_->halt();
}

}  // namespace ruvela::sync
