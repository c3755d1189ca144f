#pragma once
// Account records: the account as the accounts API shows it (control socket
// "get_accounts"), and the parent change of a cloud move.

#include <optional>
#include <string>

#include <boost/describe/class.hpp>

namespace ruvela::cloud {

struct QuotaInfo {
  double used_bytes = 0;
  double limit_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(QuotaInfo, (), (used_bytes, limit_bytes))

struct Account {
  std::string id;
  std::string cloud;  // "gd", "od" or "dx"
  std::string email;
  std::string name;
  std::optional<std::string> photo_url;
  double added_at = 0;  // seconds since the epoch
  std::optional<QuotaInfo> quota_info;
  bool has_teams_folders = true;
  bool initialized = true;  // false when the account's syncer failed to load
};
BOOST_DESCRIBE_STRUCT(Account, (),
                      (id, cloud, email, name, photo_url, added_at, quota_info, has_teams_folders, initialized))

// The parent change of an item moved in the cloud.
struct ParentMove {
  std::optional<std::string> old_parent_id;
  std::string new_parent_id;
  bool operator==(const ParentMove&) const = default;
};

}  // namespace ruvela::cloud
