#include "utils/string_enum.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "utils/repr_text.h"

namespace ruvela::utils::detail {

void throw_unknown_enum_text(const std::type_info& type, std::string_view text,
                             std::span<const std::string_view> allowed) {
  std::string message = quoted(text);
  message += " is not a valid ";
  message += short_type_name(type);
  message += "; allowed: ";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) message += ", ";
    append_quoted(message, allowed[i]);
  }
  throw std::invalid_argument(message);
}

void abort_enum_value_without_text(const std::type_info& type, long long value) {
  std::fprintf(stderr, "fatal: value %lld of %s has no text\n", value, short_type_name(type).c_str());
  std::abort();
}

}  // namespace ruvela::utils::detail
