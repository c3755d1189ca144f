/*
 * Splits addresses, masks credentials for log lines and converts between plain and percent-encoded
 * text. URI::parse only cuts the text and validates nothing; redact_uri builds on it, rewrites the
 * host and query, and joins the parts again. The query functions split on "&" and "=" before they
 * decode, so an encoded separator inside a value stays part of that value.
 */
#include "net/uri.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace ruvela::net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Query parameter names whose values are credentials. A name matches when it
// equals one of these or ends with "_" + one of them ("client_secret",
// "refresh_token").
constexpr std::array<std::string_view, 14> kSecretParams = {
    "token", "access_token", "code", "secret", "password", "passwd", "pass", "key", "api_key",
    "apikey", "sig", "signature", "auth", "authorization"};

// The separator before the suffix is what counts: "client_secret" matches through "secret", while
// "monkey" does not match "key". The size test keeps the index in range and asks for at least one
// character before the separator.
bool secret_param(std::string_view name) {
  const std::string n = lower(name);
  for (auto s : kSecretParams) {
    if (n == s) return true;
    if (n.size() > s.size() + 1 && n.ends_with(s) && n[n.size() - s.size() - 1] == '_') return true;
    if (n.size() > s.size() + 1 && n.ends_with(s) && n[n.size() - s.size() - 1] == '-') return true;
  }
  return false;
}

}  // namespace

// Without "://" the scheme stays empty and the text is read as host and path: "example.com/a"
// gives the host "example.com" and the path "/a". A missing path becomes "/", so text() can differ
// from the input.
URI URI::parse(std::string_view text) {
  URI uri;
  std::string_view rest = text;
  if (auto p = text.find("://"); p != std::string_view::npos) {
    uri.scheme = std::string(text.substr(0, p));
    rest = text.substr(p + 3);
  } else {
    rest = text;
  }
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    uri.host = std::string(rest);
    uri.path = "/";
  } else {
    uri.host = std::string(rest.substr(0, slash));
    uri.path = std::string(rest.substr(slash));
  }
  return uri;
}

std::string redact_uri(std::string_view text) {
  URI uri = URI::parse(text);
  // "user:password@host" must not reach a log line.
  if (auto at = uri.host.rfind('@'); at != std::string::npos) uri.host = "***@" + uri.host.substr(at + 1);
  auto q = uri.path.find('?');
  if (q == std::string::npos) return uri.text();
  std::string out = uri.path.substr(0, q + 1);
  std::string_view query = std::string_view(uri.path).substr(q + 1);
  std::string_view fragment;
  // The fragment is set aside first, or it would count as part of the last parameter's value and
  // vanish with it.
  if (auto h = query.find('#'); h != std::string_view::npos) {
    fragment = query.substr(h);
    query = query.substr(0, h);
  }
  bool first = true;
  // The loop ends after the pair that has no "&" behind it, so empty pairs survive:
  // "a=1&&token=x&" becomes "a=1&&token=***&".
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && secret_param(pair.substr(0, eq))) {
      out += pair.substr(0, eq + 1);
      out += "***";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  out += fragment;
  uri.path = out;
  return uri.text();
}

std::string percent_encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 within 0 to 15; a negative char would index outside the table. The
  // bytes 0xC3 0xA9 become "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and hexadecimal, so "100%" and "%4" pass through unchanged and
    // std::stoi below cannot throw.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Moves past the digits so that the output is not decoded twice: "%2541" gives "%41".
      i += 2;
    } else {
      // Only a literal "+" becomes a blank; "%2B" gives "+" in either mode.
      out += plus_is_space && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Each field adds at least "=", so an empty result marks the first field even when its name is
    // empty.
    if (!out.empty()) out += '&';
    out += percent_encode(k) + "=" + percent_encode(v);
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  query = query.substr(0, query.find('#'));
  std::map<std::string, std::string> out;
  for (std::size_t at = 0; at < query.size();) {
    // find returns npos, the largest size_t, when no "&" is left, and min turns that into the end
    // of the query. "a=1&&b" gives a = "1" and b = "", with the empty field skipped.
    const auto end = std::min(query.find('&', at), query.size());
    const auto field = query.substr(at, end - at);
    const auto eq = field.find('=');
    if (eq != std::string_view::npos) {
      out[percent_decode(field.substr(0, eq), true)] = percent_decode(field.substr(eq + 1), true);
    } else if (!field.empty()) {
      out[percent_decode(field, true)] = "";
    }
    at = end + 1;
  }
  return out;
}

}  // namespace ruvela::net
