#pragma once
// Provider addresses and the OAuth2 client this installation signs in with.
// They are settings, not constants: the endpoints file (start option
// --endpoints-file, variable RUVELA_ENDPOINTS_FILE) overrides, per provider
// code, what it names:
//
//   {"gd": {"api_base": "...", "upload_base": "...", "auth_uri": "...",
//           "token_uri": "...", "userinfo_uri": "...",
//           "client_id": "...", "client_secret": "..."},
//    "relay": {"connect": "...", "handover": "...", "redirect_uri": "..."}}
//
// Every address must be https://, or http:// on a loopback host (127.0.0.0/8,
// ::1, localhost). Unknown keys are refused, so a typo fails loudly. The
// client secret is a concealed text. Any thread after start.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "utils/concealed.h"

namespace ruvela::cloud {

struct ProviderEndpoints {
  std::optional<std::string> api_base;
  std::optional<std::string> upload_base;
  std::optional<std::string> auth_uri;
  std::optional<std::string> token_uri;
  std::optional<std::string> userinfo_uri;
  std::optional<std::string> client_id;
  std::optional<utils::ConcealedStr> client_secret;
};

struct RelayEndpoints {
  std::optional<std::string> connect;
  std::optional<std::string> handover;
  std::optional<std::string> redirect_uri;
};

struct EndpointsFile {
  std::string path;  // "" when no file was given
  std::map<std::string, ProviderEndpoints> providers;
  RelayEndpoints relay;
};

// A file that cannot be used; the message names the file and the field.
class EndpointsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the file. Throws EndpointsFileError.
EndpointsFile load_endpoints_file(const std::string& path);
// The same from text (`path` only names it in messages).
EndpointsFile parse_endpoints(const std::string& text, const std::string& path);

// Whether `uri` may be used: https://, or http:// to a loopback host.
bool is_allowed_address(const std::string& uri);

// The endpoints of this run (empty until set; set once at start).
const EndpointsFile& endpoints();
void set_endpoints(EndpointsFile file);

}  // namespace ruvela::cloud
