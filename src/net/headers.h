#pragma once
// Header maps of requests and the parsed header fields of responses.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruvela::net {

// Request headers: name -> value, one line each ("Name: value").
using HeaderMap = std::map<std::string, std::string>;

// Response header fields in arrival order: names compare without regard to
// case and repeated fields are all kept.
class HeaderFields {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True when the two names are equal but for case.
bool same_name(std::string_view a, std::string_view b);

// The final status and fields of a response.
struct ResponseHead {
  int status = 0;
  std::string reason;
  HeaderFields headers;
};

// Parses one header block ("HTTP/1.1 200 OK\r\nName: value\r\n…"). Any status
// code 100-599 is accepted: classifying it is the caller's matter. Throws
// BadStatusLineError when the first line is no status line.
ResponseHead parse_header_block(std::string_view block);

}  // namespace ruvela::net
