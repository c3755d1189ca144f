/*
 * Connects a stored account to its OAuth2 client. The key is read out of the account to create the
 * client, and each token refresh travels back through a callback that merges the new key into the
 * account and saves it.
 */
#include "sync/account_auth.h"

#include <fmt/format.h>

#include "sync/syncer.h"
#include "sync/syncer_system.h"

namespace ruvela::sync {

cloud::OAuth2ApiKey api_key_of(const Account& account) {
  cloud::OAuth2ApiKey key;
  // A value of another JSON type counts as absent, so get never throws on it.
  const auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = account.extras.find(name);
    if (it == account.extras.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  key.api_id = text("api_id").value_or("");
  key.account_id = text("account_id");
  key.team_id = text("team_id");
  if (auto it = account.secrets.find("api_secret"); it != account.secrets.end()) key.api_secret = it->second;
  if (auto it = account.secrets.find("refresh_token"); it != account.secrets.end()) key.refresh_token = it->second;
  return key;
}

// Works on its own copy of the account. Ids missing from the key leave the stored ones in place,
// while both secrets are overwritten.
Account with_api_key(Account account, const cloud::OAuth2ApiKey& key) {
  account.extras["api_id"] = key.api_id;
  if (key.account_id) account.extras["account_id"] = *key.account_id;
  if (key.team_id) account.extras["team_id"] = *key.team_id;
  account.secrets["api_secret"] = key.api_secret;
  account.secrets["refresh_token"] = key.refresh_token;
  return account;
}

std::unique_ptr<cloud::OAuth2Client> make_account_auth(Syncer& syncer, net::CurlHTTPClient& http) {
  const auto& account = syncer.account();
  auto* kind = cloud::OAuth2ClientKind::for_cloud(account.cloud);
  if (!kind) throw std::runtime_error(fmt::format("No provider serves the cloud \"{}\"", account.cloud));
  auto client = std::make_unique<cloud::OAuth2Client>(*kind, http, api_key_of(account), account.id);
  // The callback must not keep the syncer alive; once the syncer is gone, a refresh saves nothing.
  // shared_from_this needs a syncer already owned by a shared_ptr, so this cannot run in its
  // constructor.
  std::weak_ptr<Syncer> weak = syncer.shared_from_this();
  client->set_token_refresh_callback([weak](const cloud::OAuth2ApiKey& key) -> async::Awaitable<void> {
    // Reads the account at refresh time, so changes made since the client was created are not
    // overwritten by an old copy.
    if (auto s = weak.lock()) s->system().save_account(with_api_key(s->account(), key));
    co_return;
  });
  return client;
}

}  // namespace ruvela::sync
