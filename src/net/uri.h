#pragma once
// URI: the parsed address of one request, and the redaction of addresses for
// log lines.

#include <string>
#include <string_view>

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

}  // namespace ruvela::net
