#include "core/environment.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace ruvela::core {
namespace {

bool g_stderr_tty = false;
bool g_detached = false;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

bool truthy(std::string v) {
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "true" || v == "yes" || v == "on" || v == "y" || v == "t";
}

std::optional<int> to_int(const std::string& v) {
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  try {
    return std::stoi(v);
  } catch (...) {
  }
  return std::nullopt;
}

// A value fit to quote in a message: short, without control characters.
std::string shown(const std::string& v) {
  std::string out;
  for (unsigned char c : v.substr(0, 64)) out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  return v.size() > 64 ? out + "..." : out;
}

enum class Kind { text, integer, flag };

struct Field {
  const char* name;  // field name; option is "--" + name with '_' -> '-'
  Kind kind;
  std::function<void(Environment&, const std::string&)> set;
};

const std::vector<Field>& fields() {
  static const std::vector<Field> all = {
      {"profile", Kind::text,
       [](Environment& e, const std::string& v) {
         if (auto problem = profile_problem(v)) throw std::invalid_argument(*problem);
         e.profile = v;
       }},
      {"host", Kind::text, [](Environment& e, const std::string& v) { e.host = v; }},
      {"ca_path", Kind::text, [](Environment& e, const std::string& v) { e.ca_path = v; }},
      {"ca_bundle", Kind::text, [](Environment& e, const std::string& v) { e.ca_bundle = v; }},
      {"endpoints_file", Kind::text, [](Environment& e, const std::string& v) { e.endpoints_file = v; }},
      {"debug", Kind::integer,
       [](Environment& e, const std::string& v) {
         auto n = to_int(v);
         if (!n) {
           throw std::invalid_argument("Invalid debug level '" + shown(v) +
                                       "': allowed are 0 (info), 1 (debug) and 2 or more (everything).");
         }
         e.debug = *n;
       }},
      {"skip_logs_pruning", Kind::flag, [](Environment& e, const std::string& v) { e.skip_logs_pruning = truthy(v); }},
      {"skip_local_scan", Kind::flag, [](Environment& e, const std::string& v) { e.skip_local_scan = truthy(v); }},
      {"persist", Kind::flag, [](Environment& e, const std::string& v) { e.persist = truthy(v); }},
      {"reset", Kind::flag, [](Environment& e, const std::string& v) { e.reset = truthy(v); }},
      {"user_settings_db_path", Kind::text,
       [](Environment& e, const std::string& v) { e.user_settings_db_path = v; }},
  };
  return all;
}

}  // namespace

Environment Environment::build(const std::string& app_name, const std::vector<std::string>& args,
                               const char* (*getenv)(const char*)) {
  if (!getenv) getenv = [](const char* n) -> const char* { return std::getenv(n); };
  Environment env;
  std::vector<bool> given(fields().size(), false);

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) continue;
    std::string name = a.substr(2);
    std::optional<std::string> inline_value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    std::replace(name.begin(), name.end(), '-', '_');
    for (size_t f = 0; f < fields().size(); ++f) {
      const auto& field = fields()[f];
      if (name != field.name) continue;
      if (field.kind == Kind::flag) {
        field.set(env, inline_value.value_or("true"));
      } else if (inline_value) {
        field.set(env, *inline_value);
      } else if (i + 1 < args.size()) {
        field.set(env, args[++i]);
      } else {
        break;
      }
      given[f] = true;
    }
  }

  const std::string prefix = upper(app_name) + "_";
  for (size_t f = 0; f < fields().size(); ++f) {
    if (given[f]) continue;
    if (const char* v = getenv((prefix + upper(fields()[f].name)).c_str())) fields()[f].set(env, v);
  }

  env.app_name = app_name;
  if (!env.host) env.host = default_app_host(app_name);
  env.log_to_stderr = stderr_was_terminal();
  return env;
}

std::optional<std::string> profile_problem(const std::string& profile) {
  const std::string why =
      profile.empty()                                   ? "it is empty"
      : profile.size() > kMaxProfileLength              ? "it is longer than " + std::to_string(kMaxProfileLength) + " characters"
      : profile == "." || profile == ".."               ? "it names a folder"
      : profile.find('/') != std::string::npos          ? "it holds '/'"
      : std::any_of(profile.begin(), profile.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })
          ? "it holds control characters"
          : "";
  if (why.empty()) return std::nullopt;
  return "Invalid profile name '" + shown(profile) + "': " + why +
         ". A profile is a plain name (its data folder is ~/.config/Ruvela-<profile>).";
}

std::string Environment::profile_name() const {
  std::string name = app_name;
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  if (profile != "prod") name += "-" + profile;
  return name;
}

std::string default_app_host(const std::string& app_name) {
  // Settings of this build; the sister service has a host of its own.
  if (app_name == "pemra") return "https://www.pemra.app";
  return "https://www.ruvela.app";
}

void record_stderr_is_terminal(bool is_tty) { g_stderr_tty = is_tty; }
void set_detached(bool d) { g_detached = d; }
bool detached() { return g_detached; }
bool stderr_was_terminal() { return g_stderr_tty; }

}  // namespace ruvela::core
