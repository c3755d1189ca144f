#pragma once
// The sync engine's error family. Every kind derives from sync::Error, an
// API error (api/error.h): a record with `type` (the kind's name) and
// `message`, which can travel to a caller and over the control socket.
//
//   Error
//   ├── SyncerStateError        a syncer operation in a state that does not allow it
//   ├── UnknownAccountError     a request about an account that no syncer serves
//   ├── ExistingAccountError    the account that signed in is synced already
//   ├── InvalidPreferenceError  a preference value that is not one of the allowed ones
//   ├── UnknownNoticeError      a notice id that no pending prompt has
//   ├── ParentNotFoundError     the parent of an item is not (yet) known
//   └── CloudItemGoneError      a cloud node disappeared before it became a synced item
//
// Plain values; any thread.

#include <string>
#include <string_view>

#include "api/error.h"
#include "cloud/account_records.h"

namespace ruvela::sync {

enum class SyncerState;

class Error : public api::Error {
 public:
  using api::Error::Error;
  std::string_view type() const override { return "SyncError"; }
};

#define RUVELA_SYNC_ERROR(Name)                                   \
  class Name : public Error {                                     \
   public:                                                        \
    using Error::Error;                                           \
    std::string_view type() const override { return #Name; }      \
  };

// "Invalid syncer state: SyncerState.<STATE>".
class SyncerStateError : public Error {
 public:
  explicit SyncerStateError(SyncerState state);
  std::string_view type() const override { return "SyncerStateError"; }
};

// "No account with ID <id> is being synced."
class UnknownAccountError : public Error {
 public:
  explicit UnknownAccountError(const std::string& account_id)
      : Error("No account with ID " + account_id + " is being synced.") {}
  std::string_view type() const override { return "UnknownAccountError"; }
};

// The account that signed in is synced already (its stored record was
// refreshed with the new sign-in).
class ExistingAccountError : public Error {
 public:
  explicit ExistingAccountError(cloud::Account account)
      : Error("Account has already been added"), account_(std::move(account)) {}
  std::string_view type() const override { return "ExistingAccountError"; }
  const cloud::Account& account() const { return account_; }

 private:
  cloud::Account account_;
};

// Nothing is stored when a preference value is refused.
RUVELA_SYNC_ERROR(InvalidPreferenceError)
RUVELA_SYNC_ERROR(UnknownNoticeError)
RUVELA_SYNC_ERROR(ParentNotFoundError)
// Callers drop or retry their work.
RUVELA_SYNC_ERROR(CloudItemGoneError)

#undef RUVELA_SYNC_ERROR

}  // namespace ruvela::sync
