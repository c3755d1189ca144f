#pragma once
// Drive's OAuth2 client kind and addresses. The built-in addresses are
// Google's; the endpoints file overrides them (and supplies the client id
// and secret a user brings, since none ships with the program).

#include <memory>
#include <string>

#include "cloud/oauth2.h"

namespace ruvela::gd {

struct GDEndpoints {
  std::string api_base = "https://www.googleapis.com/drive/v3";
  std::string upload_base = "https://www.googleapis.com/upload/drive/v3";
  std::string userinfo_uri = "https://www.googleapis.com/oauth2/v1/userinfo";

  // The built-in addresses with this run's endpoints file applied.
  static GDEndpoints current();
};

// Drive's kind: offline access, consent prompt, the openid/email/profile,
// Drive and Drive application-data scopes, with this run's endpoints.
std::shared_ptr<cloud::OAuth2ClientKind> make_gd_oauth_kind();
// Registers Drive's kind under "gd" (again after the endpoints change).
void register_gd_oauth();

}  // namespace ruvela::gd
