#include "cloud/cloud_time.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "utils/log.h"

namespace ruvela::cloud {

namespace {

// "YYYY-MM-DDTHH:MM:SS" as UTC, exactly.
std::optional<double> parse_seconds(std::string_view s) {
  if (s.size() != 19) return std::nullopt;
  std::tm tm{};
  const std::string text(s);
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<double>(::timegm(&tm));
}

}  // namespace

double cl_to_unix_time(std::string_view text) {
  if (text.size() >= 2) {
    std::string_view body = text.substr(0, text.size() - 1);
    std::string_view fraction;
    if (auto dot = body.rfind('.'); dot != std::string_view::npos) {
      fraction = body.substr(dot + 1);
      body = body.substr(0, dot);
    }
    bool digits = !fraction.empty() || text.find('.') == std::string_view::npos;
    for (char c : fraction) digits = digits && c >= '0' && c <= '9';
    if (auto seconds = parse_seconds(body); seconds && digits) {
      int ms = 0;
      for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
      return *seconds + ms / 1000.0;
    }
  }
  RLOG_WARNING("While parsing GD timestamp: {}", std::string(text));
  return kFallbackCloudTime;
}

std::string unix_to_cl_time(double seconds, bool truncate_ms) {
  if (!(seconds >= 0)) seconds = 0;
  // Rounded to the millisecond first: 0.123 is not 0.12299999.
  const long long total_ms = std::llround(seconds * 1000);
  const auto whole = static_cast<std::time_t>(truncate_ms ? std::floor(seconds) : total_ms / 1000);
  std::tm tm{};
  if (!::gmtime_r(&whole, &tm)) {
    RLOG_ERROR("While converting the unix timestamp to cl_time (secs={})", seconds);
    throw std::runtime_error(fmt::format("Cannot convert {} to a cloud time", seconds));
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  if (truncate_ms) return fmt::format("{}Z", buf);
  const auto ms = total_ms % 1000;
  return fmt::format("{}.{:03}Z", buf, ms);
}

std::optional<double> http_to_unix_time(std::string_view text) {
  const std::string s(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S", "%A, %d-%b-%y %H:%M:%S", "%a %b %d %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    if (!end) continue;
    // The zone field ("GMT") is not applied.
    return static_cast<double>(::timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace ruvela::cloud
