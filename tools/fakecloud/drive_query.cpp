#include "fakecloud/drive_query.h"

#include <cctype>
#include <stdexcept>

namespace ruvela::fakecloud {
namespace {

struct Token {
  enum Kind { kWord, kString, kOp, kEnd } kind;
  std::string text;
};

std::vector<Token> tokenize(const std::string& q) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < q.size()) {
    char c = q[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '\'') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < q.size()) {
        if (q[i] == '\\' && i + 1 < q.size()) {
          text += q[i + 1];
          i += 2;
        } else if (q[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          text += q[i++];
        }
      }
      if (!closed) throw std::invalid_argument("unterminated string");
      out.push_back({Token::kString, text});
    } else if (c == '=') {
      out.push_back({Token::kOp, "="});
      ++i;
    } else if (c == '!' && i + 1 < q.size() && q[i + 1] == '=') {
      out.push_back({Token::kOp, "!="});
      i += 2;
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      std::string word;
      while (i < q.size() && (std::isalnum(static_cast<unsigned char>(q[i])) || q[i] == '_')) word += q[i++];
      out.push_back({Token::kWord, word});
    } else {
      throw std::invalid_argument(std::string("unexpected character '") + c + "'");
    }
  }
  out.push_back({Token::kEnd, ""});
  return out;
}

}  // namespace

DriveQuery DriveQuery::parse(const std::string& q) {
  DriveQuery query;
  auto tokens = tokenize(q);
  std::size_t i = 0;
  if (tokens[0].kind == Token::kEnd) return query;
  while (true) {
    const Token& t = tokens[i];
    if (t.kind == Token::kString) {
      if (tokens[i + 1].kind != Token::kWord || tokens[i + 1].text != "in" || tokens[i + 2].kind != Token::kWord ||
          tokens[i + 2].text != "parents") {
        throw std::invalid_argument("expected 'in parents'");
      }
      query.terms_.push_back({"parents", false, t.text});
      i += 3;
    } else if (t.kind == Token::kWord && (t.text == "starred" || t.text == "sharedWithMe") &&
               tokens[i + 1].kind != Token::kOp) {
      query.terms_.push_back({t.text, false, "true"});
      i += 1;
    } else if (t.kind == Token::kWord) {
      const Token& op = tokens[i + 1];
      const Token& value = tokens[i + 2];
      if (op.kind != Token::kOp) throw std::invalid_argument("expected an operator after " + t.text);
      bool negated = op.text == "!=";
      if (t.text == "trashed" || t.text == "starred") {
        if (value.kind != Token::kWord || (value.text != "true" && value.text != "false")) {
          throw std::invalid_argument(t.text + " takes true or false");
        }
      } else if (t.text == "name" || t.text == "mimeType") {
        if (value.kind != Token::kString) throw std::invalid_argument(t.text + " takes a string");
      } else {
        throw std::invalid_argument("unsupported field " + t.text);
      }
      query.terms_.push_back({t.text, negated, value.text});
      i += 3;
    } else {
      throw std::invalid_argument("expected a condition");
    }
    if (tokens[i].kind == Token::kEnd) break;
    if (tokens[i].kind != Token::kWord || tokens[i].text != "and") throw std::invalid_argument("expected 'and'");
    ++i;
  }
  return query;
}

void DriveQuery::resolve_parent_alias(const std::string& alias, const std::string& id) {
  for (auto& term : terms_) {
    if (term.field == "parents" && term.value == alias) term.value = id;
  }
}

bool DriveQuery::matches(const nlohmann::json& file) const {
  for (const auto& term : terms_) {
    bool holds = false;
    if (term.field == "parents") {
      for (const auto& p : file.value("parents", nlohmann::json::array())) holds = holds || p == term.value;
    } else if (term.field == "trashed" || term.field == "starred") {
      holds = file.value(term.field, false) == (term.value == "true");
    } else if (term.field == "sharedWithMe") {
      holds = file.contains("sharedWithMeTime");
    } else {
      holds = file.value(term.field, std::string()) == term.value;
    }
    if (holds == term.negated) return false;
  }
  return true;
}

}  // namespace ruvela::fakecloud
