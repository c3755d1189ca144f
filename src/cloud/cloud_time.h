#pragma once
// Cloud timestamps: UTC "%Y-%m-%dT%H:%M:%S", an optional "." and fraction,
// and one zone letter ("Z"), as the providers' APIs write them. Pure
// functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace ruvela::cloud {

// What an unreadable timestamp reads as: "2015-01-01T00:00:00.000Z".
inline constexpr double kFallbackCloudTime = 1420070400;

// Seconds since the epoch, to the millisecond (the fraction's first three
// digits); an unreadable text logs a warning and reads as the fallback.
double cl_to_unix_time(std::string_view text);
// "2020-05-01T10:20:30.500Z"; without milliseconds when `truncate_ms`.
// Negative seconds count as 0.
std::string unix_to_cl_time(double seconds, bool truncate_ms = false);
// An HTTP date (RFC 5322 / RFC 9110 IMF-fixdate) read as UTC; absent when it
// is not one.
std::optional<double> http_to_unix_time(std::string_view text);

}  // namespace ruvela::cloud
