#pragma once
// The subset of Drive's files.list "q" language that the daemon sends:
//   '<id>' in parents | trashed = true|false | name = '...' | name != '...'
//   mimeType = '...' | mimeType != '...' | starred | sharedWithMe
// joined with "and" (spaces around operators optional; strings use \' and \\).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ruvela::fakecloud {

// One parsed condition of a query.
struct QueryTerm {
  std::string field;  // "parents", "trashed", "name", "mimeType", "starred", "sharedWithMe"
  bool negated = false;
  std::string value;  // the id, the text, or "true"/"false"
};

// A parsed query: all terms must hold. An empty query matches everything.
class DriveQuery {
 public:
  // Throws std::invalid_argument (with a short reason) for anything outside the subset.
  static DriveQuery parse(const std::string& q);

  // Whether a Drive file resource satisfies every term.
  bool matches(const nlohmann::json& file) const;

  // Replaces a parent id alias (Drive's "root") by the id it stands for.
  void resolve_parent_alias(const std::string& alias, const std::string& id);

  const std::vector<QueryTerm>& terms() const { return terms_; }

 private:
  std::vector<QueryTerm> terms_;
};

}  // namespace ruvela::fakecloud
