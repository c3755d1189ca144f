#pragma once
// URI: the parsed address of one request, and the redaction of addresses for
// log lines.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruvela::net {

// scheme "://" host path. `path` keeps everything after the host, query
// included, and always starts with "/".
struct URI {
  std::string scheme;
  std::string host;
  std::string path;

  // Splits at the first "://"; the host runs up to the next "/". Never fails:
  // the caller checks the scheme.
  static URI parse(std::string_view text);
  std::string text() const { return scheme + "://" + host + path; }
  bool operator==(const URI&) const = default;
};

// The address as it may appear in a log line: user information in the host
// is dropped and the values of query parameters that carry credentials
// (access_token, code, client_secret, password, key, signature and the like)
// become "***".
std::string redact_uri(std::string_view text);

// Percent-encodes everything but RFC 3986's unreserved characters.
std::string percent_encode(std::string_view text);
// Undoes "%XX" escapes (others are kept as they are); with `plus_is_space`,
// "+" reads as a blank, as in form bodies and queries.
std::string percent_decode(std::string_view text, bool plus_is_space = false);
// "a=b&c=d" of percent-encoded pairs, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// The decoded fields of a query ("a=b&c=d"; what follows "#" is not read);
// a later repeat of a name wins.
std::map<std::string, std::string> parse_query(std::string_view query);

}  // namespace ruvela::net
