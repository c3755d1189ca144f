#include "gd/gd_oauth.h"

#include "cloud/endpoints.h"

namespace ruvela::gd {

GDEndpoints GDEndpoints::current() {
  GDEndpoints out;
  const auto& file = cloud::endpoints();
  if (auto it = file.providers.find("gd"); it != file.providers.end()) {
    if (it->second.api_base) out.api_base = *it->second.api_base;
    if (it->second.upload_base) out.upload_base = *it->second.upload_base;
    if (it->second.userinfo_uri) out.userinfo_uri = *it->second.userinfo_uri;
  }
  return out;
}

std::shared_ptr<cloud::OAuth2ClientKind> make_gd_oauth_kind() {
  auto kind = std::make_shared<cloud::OAuth2ClientKind>();
  kind->cloud = "gd";
  kind->auth_uri = "https://accounts.google.com/o/oauth2/auth";
  kind->token_uri = "https://accounts.google.com/o/oauth2/token";
  kind->userinfo_uri = GDEndpoints().userinfo_uri;
  kind->access_type = "offline";
  kind->prompt = "consent";
  kind->scopes = {"openid", "email", "profile", "https://www.googleapis.com/auth/drive",
                  "https://www.googleapis.com/auth/drive.appdata"};
  kind->apply_endpoints();
  return kind;
}

void register_gd_oauth() { cloud::OAuth2ClientKind::register_kind(make_gd_oauth_kind()); }

}  // namespace ruvela::gd
