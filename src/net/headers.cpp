/*
 * Turns a raw header block into a ResponseHead and looks up fields without regard to case.
 * parse_header_block checks the status line first and throws before it reads a single field; then
 * it takes the remaining lines one at a time and adds them in order. Only the status line is
 * converted to UTF-8, while field values keep the bytes they arrived with.
 */
#include "net/headers.h"

#include <cctype>

#include "net/errors.h"

namespace ruvela::net {
namespace {

// The result is a view into the caller's buffer, so it must not outlive that buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// ISO-8859-1 bytes to UTF-8, so the reason text of a line is valid text.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Code points 0x80 to 0xFF take two bytes in UTF-8: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which bytes from 0x80 up
    // can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<std::string> HeaderFields::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HeaderFields::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (same_name(n, name)) out.push_back(v);
  }
  return out;
}

ResponseHead parse_header_block(std::string_view block) {
  auto eol = block.find('\n');
  std::string line = latin1_to_utf8(trim(block.substr(0, eol)));
  ResponseHead head;
  // version, then the code, then an optional reason.
  auto sp = line.find_first_of(" \t");
  // For "HTTP/1.1 200 OK" the rest is "200 OK", the code "200" and the reason "OK". These are
  // views into the local line, which therefore must stay unchanged while they are in use. A line
  // without a blank leaves the code empty and fails the check below.
  std::string_view rest = sp == std::string::npos ? std::string_view() : trim(std::string_view(line).substr(sp));
  std::string_view version = std::string_view(line).substr(0, sp);
  auto sp2 = rest.find_first_of(" \t");
  std::string_view code = rest.substr(0, sp2);
  bool ok = version.starts_with("HTTP/") && code.size() == 3;
  // std::stoi alone would take "+20" or read "2x0" as 2, so each character has to be a digit. With
  // exactly three digits it can neither throw nor overflow.
  for (char c : code) ok = ok && std::isdigit(static_cast<unsigned char>(c));
  if (ok) {
    head.status = std::stoi(std::string(code));
    ok = head.status >= 100 && head.status <= 599;
  }
  if (!ok) throw BadStatusLineError(line);
  if (sp2 != std::string_view::npos) head.reason = std::string(trim(rest.substr(sp2)));

  std::string_view fields = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
  while (!fields.empty()) {
    auto e = fields.find('\n');
    std::string_view raw = fields.substr(0, e);
    fields = e == std::string_view::npos ? std::string_view() : fields.substr(e + 1);
    std::string_view l = raw;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // A blank line is skipped and does not end the parse.
    if (l.empty()) continue;
    if ((l.front() == ' ' || l.front() == '\t') && !head.headers.empty()) {
      // An obsolete continuation line belongs to the field before it.
      auto items = head.headers.items();
      HeaderFields rebuilt;
      for (std::size_t i = 0; i + 1 < items.size(); ++i) rebuilt.add(items[i].first, items[i].second);
      rebuilt.add(items.back().first, items.back().second + " " + std::string(trim(l)));
      head.headers = std::move(rebuilt);
      continue;
    }
    auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.add(std::string(trim(l.substr(0, colon))), std::string(trim(l.substr(colon + 1))));
  }
  return head;
}

}  // namespace ruvela::net
