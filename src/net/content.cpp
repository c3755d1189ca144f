#include "net/content.h"

#include <memory>
#include <utility>

namespace ruvela::net {

Content Content::from_bytes(std::string bytes, std::optional<std::string> type) {
  Content c;
  c.length = bytes.size();
  c.type = std::move(type);
  auto data = std::make_shared<std::optional<std::string>>(std::move(bytes));
  c.parts = [data]() -> std::optional<std::string> {
    if (!*data) return std::nullopt;
    return std::exchange(*data, std::nullopt);
  };
  return c;
}

}  // namespace ruvela::net
