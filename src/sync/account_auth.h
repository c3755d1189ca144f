#pragma once
// The OAuth2 client of one syncer's account: its key is read from the stored
// account (client id in the extras, secret and refresh token in the secrets),
// and a refresh token the provider rotates is written to the settings store
// before the new access token is used, so a crash right after a rotation
// never loses the account. Loop thread only.

#include <memory>

#include "cloud/oauth2.h"
#include "sync/keys.h"

namespace ruvela::net {
class CurlHTTPClient;
}

namespace ruvela::sync {

class Syncer;

// The key of a stored account.
cloud::OAuth2ApiKey api_key_of(const Account& account);
// The account with that key's fields.
Account with_api_key(Account account, const cloud::OAuth2ApiKey& key);

// A client for the syncer's account with the provider kind of its cloud, not
// yet opened; std::runtime_error when no kind serves the cloud.
std::unique_ptr<cloud::OAuth2Client> make_account_auth(Syncer& syncer, net::CurlHTTPClient& http);

}  // namespace ruvela::sync
