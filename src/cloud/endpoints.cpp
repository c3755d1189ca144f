#include "cloud/endpoints.h"

#include <arpa/inet.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "net/uri.h"
#include "utils/json_reader.h"

namespace ruvela::cloud {

namespace {

bool is_loopback_host(std::string host) {
  // "[::1]:8080", "127.0.0.1:8765", "localhost"
  if (!host.empty() && host.front() == '[') {
    const auto end = host.find(']');
    host = host.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    return host == "::1";
  }
  if (auto colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
  if (host == "localhost") return true;
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

std::string field_text(const nlohmann::ordered_json& value, const std::string& where) {
  if (!value.is_string() || value.get<std::string>().empty()) {
    throw EndpointsFileError(where + " must be a non-empty text");
  }
  return value.get<std::string>();
}

std::string address(const nlohmann::ordered_json& value, const std::string& where) {
  std::string text = field_text(value, where);
  if (!is_allowed_address(text)) {
    throw EndpointsFileError(where + " must be an https:// address, or http:// on a loopback host (127.0.0.1, ::1, "
                             "localhost)");
  }
  return text;
}

std::mutex g_mutex;
EndpointsFile g_endpoints;

}  // namespace

bool is_allowed_address(const std::string& uri) {
  const auto parsed = net::URI::parse(uri);
  if (parsed.host.empty() || parsed.host.find('@') != std::string::npos) return false;
  if (parsed.scheme == "https") return true;
  return parsed.scheme == "http" && is_loopback_host(parsed.host);
}

EndpointsFile parse_endpoints(const std::string& text, const std::string& path) {
  auto json = utils::parse_ordered_json(text);
  if (!json || !json->is_object()) throw EndpointsFileError(fmt::format("{} is not a JSON object", path));
  EndpointsFile out;
  out.path = path;
  for (const auto& [section, fields] : json->items()) {
    const std::string where = fmt::format("{}: \"{}\"", path, section);
    if (!fields.is_object()) throw EndpointsFileError(where + " must be an object");
    if (section == "relay") {
      for (const auto& [key, value] : fields.items()) {
        const std::string at = fmt::format("{}.\"{}\"", where, key);
        if (key == "connect") out.relay.connect = address(value, at);
        else if (key == "handover") out.relay.handover = address(value, at);
        else if (key == "redirect_uri") out.relay.redirect_uri = address(value, at);
        else throw EndpointsFileError(fmt::format("{}: unknown key \"{}\"", where, key));
      }
      continue;
    }
    if (section.size() != 2 || !std::islower(static_cast<unsigned char>(section[0])) ||
        !std::islower(static_cast<unsigned char>(section[1]))) {
      throw EndpointsFileError(fmt::format("{}: unknown section \"{}\" (a provider code such as \"gd\", or \"relay\")",
                                           path, section));
    }
    ProviderEndpoints p;
    for (const auto& [key, value] : fields.items()) {
      const std::string at = fmt::format("{}.\"{}\"", where, key);
      if (key == "api_base") p.api_base = address(value, at);
      else if (key == "upload_base") p.upload_base = address(value, at);
      else if (key == "auth_uri") p.auth_uri = address(value, at);
      else if (key == "token_uri") p.token_uri = address(value, at);
      else if (key == "userinfo_uri") p.userinfo_uri = address(value, at);
      else if (key == "client_id") p.client_id = field_text(value, at);
      else if (key == "client_secret") {
        if (!value.is_string()) throw EndpointsFileError(at + " must be a text");
        p.client_secret = utils::ConcealedStr(value.get<std::string>());
      } else {
        throw EndpointsFileError(fmt::format("{}: unknown key \"{}\"", where, key));
      }
    }
    out.providers[section] = std::move(p);
  }
  return out;
}

EndpointsFile load_endpoints_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EndpointsFileError(fmt::format("Cannot read the endpoints file {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().size() > (1u << 20)) throw EndpointsFileError(fmt::format("{} is larger than 1 MiB", path));
  return parse_endpoints(text.str(), path);
}

const EndpointsFile& endpoints() {
  std::lock_guard lock(g_mutex);
  return g_endpoints;
}

void set_endpoints(EndpointsFile file) {
  std::lock_guard lock(g_mutex);
  g_endpoints = std::move(file);
}

}  // namespace ruvela::cloud
