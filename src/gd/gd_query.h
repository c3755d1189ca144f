#pragma once
// Drive's query language as the client writes it: literals, the checked ids
// that go into addresses and queries, and the search query. Pure functions;
// any thread.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ruvela::gd {

// A literal between single quotes: every backslash doubled, then every "'"
// preceded by a backslash.
std::string escape_query_string(std::string_view text);

// An id that is not Drive's form ([A-Za-z0-9_-]+), e.g. read from a damaged
// link file on the local disk.
class InvalidDriveId : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// The id when it is one; InvalidDriveId otherwise. Ids go into addresses and
// queries only through this check.
const std::string& checked_id(const std::string& id);

enum class SearchLocation { ANYWHERE, STARRED, TRASHED, SHARED_WITH_ME, MY_DRIVE };
enum class SearchPeriod { ANY, TODAY, LAST_WEEK, LAST_MONTH, THIS_YEAR, LAST_YEAR, CUSTOM };

struct SearchRequest {
  std::string text;
  bool title_only = false;
  SearchLocation location = SearchLocation::ANYWHERE;
  std::vector<std::string> filetypes;  // the first known one is used
  std::optional<std::string> person;   // an owner's address
  SearchPeriod period = SearchPeriod::ANY;
  double after = 0;   // CUSTOM: seconds since the epoch
  double before = 0;  // CUSTOM
};

// The "q" of a search; absent for an empty text (no result). `now` is the
// current time in seconds (periods are counted from local midnight and the
// local new year).
std::optional<std::string> search_query(const SearchRequest& request, double now);

}  // namespace ruvela::gd
