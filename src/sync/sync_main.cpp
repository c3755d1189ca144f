#include "sync/sync_main.h"

#include <fmt/format.h>

#include "api/app_api.h"
#include "async/cancelled.h"
#include "utils/log.h"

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
      const auto parsed = nlohmann::json::parse(quota->get<std::string>(), nullptr, false);
      if (parsed.is_object() && parsed.contains("used_bytes") && parsed.contains("limit_bytes") &&
          parsed["used_bytes"].is_number() && parsed["limit_bytes"].is_number()) {
        out.quota_info = cloud::QuotaInfo{parsed["used_bytes"].get<double>(), parsed["limit_bytes"].get<double>()};
      }
    }
  }
  return out;
}

SyncMain::SyncMain(SyncMainConfig config) : config_(std::move(config)) {}

SyncMain::~SyncMain() = default;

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
        RLOG_ERROR("While loading {}\n{}", syncer->repr(), async::describe(std::current_exception()));
      }
    }
    co_await system_->set_paused(settings->get_paused());
  }
  provide_api();
}

void SyncMain::provide_api() {
  SyncerSystem* system = system_.get();
  api::app::get_paused.provide([system]() -> async::Awaitable<bool> { co_return system->is_paused(); });
  api::app::set_paused.provide([system](bool paused) { return system->set_paused(paused); });
  api::accounts::get_all.provide([system]() -> async::Awaitable<std::vector<cloud::Account>> {
    std::vector<cloud::Account> out;
    for (const auto& s : system->syncers()) out.push_back(_to_api_account(s->account(), s->state() != SyncerState::LOAD_FAILED));
    co_return out;
  });
  api::accounts::remove_account.provide([system](std::string account_id) -> async::Awaitable<void> {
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
  });
  get_sync_preferences.provide([system](std::string account_id) -> async::Awaitable<std::shared_ptr<SyncPreferences>> {
    auto syncer = system->get_syncer(account_id);
    if (!syncer) throw UnknownAccountError(account_id);
    co_return syncer->get_sync_preferences();
  });
  get_notice_feed.provide([system]() -> async::Awaitable<std::shared_ptr<NoticeFeed>> {
    co_return system->notice_feed();
  });
}

async::Awaitable<void> SyncMain::halt() {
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
