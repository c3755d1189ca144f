#pragma once
// What file works ask of the account's cloud service (the CLOUD group
// variable): the account-wide questions that one failing work must not ask on
// its own. The cloud service of the account implements them; a syncer without
// one answers them by logging and letting the work back off. Loop thread only.

#include <cstdint>
#include <string>

#include "async/loop.h"

namespace ruvela::sync {

class CloudHooks {
 public:
  virtual ~CloudHooks() = default;
  // Shows the account's re-authentication prompt (`reason`: "has expired" or
  // "is invalid"), one for all callers, and returns once new credentials
  // arrived.
  virtual async::Awaitable<void> prompt_reauthenticate(std::string reason) = 0;
  // An upload found the cloud full after `size` bytes: shows the account's
  // full-cloud prompt once, waits for the user's retry, then throws
  // work::Retry.
  virtual async::Awaitable<void> handle_insufficient_space_error(std::int64_t size) = 0;
  // Ends an upload session at the provider.
  virtual async::Awaitable<void> delete_upload_session(std::string upload_uri) = 0;
};

}  // namespace ruvela::sync
