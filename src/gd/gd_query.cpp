#include "gd/gd_query.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "cloud/cloud_time.h"
#include "gd/gd_resources.h"

namespace ruvela::gd {

std::string escape_query_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out;
}

const std::string& checked_id(const std::string& id) {
  const bool ok = !id.empty() && id.size() <= 256 && id.find_first_not_of(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") == std::string::npos;
  if (!ok) throw InvalidDriveId(fmt::format("Not a Drive id: {:?}", id.substr(0, 80)));
  return id;
}

namespace {

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(' ', start);
    out.push_back(escape_query_string(text.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Local midnight of `now`'s day, or local 1 January of its year (offset years back).
double local_start(double now, bool year, int years_back = 0) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  if (year) {
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_year -= years_back;
  }
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

}  // namespace

std::optional<std::string> search_query(const SearchRequest& request, double now) {
  if (request.text.empty()) return std::nullopt;
  const auto words = words_of(request.text);
  std::string q = fmt::format("(name contains '{}'", words[0]);
  for (std::size_t i = 1; i < words.size(); ++i) q += fmt::format(" and name contains '{}'", words[i]);
  q += ")";
  if (!request.title_only) {
    q = "(" + q + fmt::format(" or (fullText contains '{}'", words[0]);
    for (std::size_t i = 1; i < words.size(); ++i) q += fmt::format(" and fullText contains '{}'", words[i]);
    q += "))";
  }
  switch (request.location) {
    case SearchLocation::STARRED: q += " and starred = true and trashed = false"; break;
    case SearchLocation::TRASHED: q += " and trashed = true"; break;
    case SearchLocation::SHARED_WITH_ME: q += " and sharedWithMe and trashed = false"; break;
    case SearchLocation::MY_DRIVE: q += " and 'me' in owners and trashed = false"; break;
    case SearchLocation::ANYWHERE: break;
  }
  for (const auto& wanted : request.filetypes) {
    const auto& map = filetype_mimetypes();
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == wanted; });
    if (it == map.end()) continue;
    q += fmt::format(" and (mimeType contains '{}'", it->second[0]);
    for (std::size_t i = 1; i < it->second.size(); ++i) q += fmt::format(" or mimeType contains '{}'", it->second[i]);
    q += ")";
    break;
  }
  if (request.person) q += fmt::format(" and '{}' in owners", escape_query_string(*request.person));
  std::optional<double> after;
  std::optional<double> before;
  switch (request.period) {
    case SearchPeriod::ANY: break;
    case SearchPeriod::TODAY: after = local_start(now, false); break;
    case SearchPeriod::LAST_WEEK: after = now - 7 * 86400.0; break;
    case SearchPeriod::LAST_MONTH: after = now - 30 * 86400.0; break;
    case SearchPeriod::THIS_YEAR: after = local_start(now, true); break;
    case SearchPeriod::LAST_YEAR:
      after = local_start(now, true, 1);
      before = local_start(now, true) - 0.000001;
      break;
    case SearchPeriod::CUSTOM:
      after = request.after;
      before = request.before;
      break;
  }
  if (after && before) {
    q += fmt::format(" and (modifiedTime > '{}' and modifiedTime < '{}')", cloud::unix_to_cl_time(*after),
                     cloud::unix_to_cl_time(*before));
  } else if (after) {
    q += fmt::format(" and modifiedTime > '{}'", cloud::unix_to_cl_time(*after));
  }
  return q;
}

}  // namespace ruvela::gd
