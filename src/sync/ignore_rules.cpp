#include "sync/ignore_rules.h"

#include <algorithm>
#include <cctype>

namespace ruvela::sync {

namespace {

enum class Wild { MATCH, NO_MATCH, ABORT_ALL, ABORT_TO_STARSTAR };

bool class_matches(std::string_view name, unsigned char c, bool& known) {
  known = true;
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  known = false;
  return false;
}

// Matches pattern[pi..] against text[ti..]. The abort results cut the search
// short: ABORT_ALL when no later start position can match either,
// ABORT_TO_STARSTAR when only an enclosing "**" may still help.
Wild match_from(std::string_view pat, std::size_t pi, std::string_view txt, std::size_t ti) {
  const std::size_t pn = pat.size();
  const std::size_t tn = txt.size();
  for (; pi < pn; ++pi, ++ti) {
    unsigned char pc = static_cast<unsigned char>(pat[pi]);
    if (ti >= tn && pc != '*') return Wild::ABORT_ALL;
    const unsigned char tc = ti < tn ? static_cast<unsigned char>(txt[ti]) : 0;
    switch (pc) {
      case '\\':
        // An escaped character is itself; a trailing "\" matches nothing.
        if (++pi >= pn) return Wild::NO_MATCH;
        pc = static_cast<unsigned char>(pat[pi]);
        if (tc != pc) return Wild::NO_MATCH;
        continue;
      default:
        if (tc != pc) return Wild::NO_MATCH;
        continue;
      case '?':
        if (tc == '/') return Wild::NO_MATCH;
        continue;
      case '*': {
        bool crosses_folders = false;
        std::size_t q = pi + 1;
        if (q < pn && pat[q] == '*') {
          const std::size_t first = pi;
          while (q < pn && pat[q] == '*') ++q;
          const bool segment_start = first == 0 || pat[first - 1] == '/';
          const bool segment_end =
              q == pn || pat[q] == '/' || (pat[q] == '\\' && q + 1 < pn && pat[q + 1] == '/');
          if (segment_start && segment_end) {
            // "**/" may also match no folder at all.
            if (q < pn && pat[q] == '/' && match_from(pat, q + 1, txt, ti) == Wild::MATCH) return Wild::MATCH;
            crosses_folders = true;
          }
        }
        pi = q;
        if (pi == pn) {
          // A trailing "**" matches everything; a trailing "*" the rest of one name.
          if (!crosses_folders && txt.find('/', ti) != std::string_view::npos) return Wild::NO_MATCH;
          return Wild::MATCH;
        }
        if (!crosses_folders && pat[pi] == '/') {
          // "*/": the rest of this name, then the slash.
          const auto slash = txt.find('/', ti);
          if (slash == std::string_view::npos) return Wild::NO_MATCH;
          ti = slash;
          break;  // the loop's step consumes both slashes
        }
        for (; ti < tn; ++ti) {
          const Wild m = match_from(pat, pi, txt, ti);
          if (m != Wild::NO_MATCH) {
            if (!crosses_folders || m != Wild::ABORT_TO_STARSTAR) return m;
          } else if (!crosses_folders && txt[ti] == '/') {
            return Wild::ABORT_TO_STARSTAR;
          }
        }
        return Wild::ABORT_ALL;
      }
      case '[': {
        if (++pi >= pn) return Wild::ABORT_ALL;
        pc = static_cast<unsigned char>(pat[pi]);
        if (pc == '^') pc = '!';
        const bool negated = pc == '!';
        if (negated) {
          if (++pi >= pn) return Wild::ABORT_ALL;
          pc = static_cast<unsigned char>(pat[pi]);
        }
        unsigned char prev = 0;
        bool matched = false;
        // The first character of a set is taken as is, even "]".
        for (;;) {
          if (pc == '\\') {
            if (++pi >= pn) return Wild::ABORT_ALL;
            pc = static_cast<unsigned char>(pat[pi]);
            if (tc == pc) matched = true;
          } else if (pc == '-' && prev && pi + 1 < pn && pat[pi + 1] != ']') {
            pc = static_cast<unsigned char>(pat[++pi]);
            if (pc == '\\') {
              if (++pi >= pn) return Wild::ABORT_ALL;
              pc = static_cast<unsigned char>(pat[pi]);
            }
            if (tc <= pc && tc >= prev) matched = true;
            pc = 0;  // a range cannot start another range
          } else if (pc == '[' && pi + 1 < pn && pat[pi + 1] == ':') {
            const std::size_t start = pi + 2;
            std::size_t end = start;
            while (end < pn && pat[end] != ']') ++end;
            if (end >= pn) return Wild::ABORT_ALL;
            if (end - start < 1 || pat[end - 1] != ':') {
              // Not a "[:name:]": an ordinary "[" of the set.
              if (tc == '[') matched = true;
            } else {
              bool known = false;
              if (class_matches(pat.substr(start, end - start - 1), tc, known)) matched = true;
              if (!known) return Wild::ABORT_ALL;
              pi = end;
              pc = 0;
            }
          } else if (tc == pc) {
            matched = true;
          }
          prev = pc;
          if (++pi >= pn) return Wild::ABORT_ALL;
          pc = static_cast<unsigned char>(pat[pi]);
          if (pc == ']') break;
        }
        if (matched == negated || tc == '/') return Wild::NO_MATCH;
        continue;
      }
    }
  }
  return ti >= tn ? Wild::MATCH : Wild::NO_MATCH;
}

bool has_wildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Drops trailing blanks that are not escaped by a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    std::size_t backslashes = 0;
    for (std::size_t i = end - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  return match_from(pattern, 0, text, 0) == Wild::MATCH;
}

void IgnoreMatcher::raise(Best& best, int index, bool dir_only) {
  int& slot = dir_only ? best.dir : best.any;
  slot = std::max(slot, index);
}

IgnoreMatcher::IgnoreMatcher(std::string_view rules_text) {
  std::size_t start = 0;
  while (start <= rules_text.size()) {
    const std::size_t end = std::min(rules_text.find('\n', start), rules_text.size());
    std::string_view line = rules_text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_spaces(line);
    Rule rule;
    if (!line.empty() && line.front() == '!') {
      rule.negative = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    rule.basename = line.find('/') == std::string_view::npos;
    if (!rule.basename && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    rule.pattern = std::string(line);

    const int index = static_cast<int>(rules_.size());
    const std::string_view pat = rule.pattern;
    const auto mark_length = [](std::vector<bool>& lengths, std::size_t n) {
      if (lengths.size() <= n) lengths.resize(n + 1);
      lengths[n] = true;
    };
    if (rule.basename && !has_wildcard(pat)) {
      raise(literal_names_[rule.pattern], index, rule.dir_only);
      mark_length(literal_name_lengths_, pat.size());
    } else if (!rule.basename && !has_wildcard(pat)) {
      raise(literal_paths_[rule.pattern], index, rule.dir_only);
      mark_length(literal_path_lengths_, pat.size());
    } else if (rule.basename && pat.size() > 1 && pat.front() == '*' && !has_wildcard(pat.substr(1))) {
      raise(name_suffixes_[std::string(pat.substr(1))], index, rule.dir_only);
      if (std::find(suffix_lengths_.begin(), suffix_lengths_.end(), pat.size() - 1) == suffix_lengths_.end()) {
        suffix_lengths_.push_back(pat.size() - 1);
      }
    } else {
      const auto first = pat.find_first_of("*?[\\");
      const auto last = pat.find_last_of("*?]\\");
      rule.prefix = std::string(pat.substr(0, first));
      // The tail after the last special character is literal when no escape
      // or set could reach into it.
      if (last != std::string_view::npos && pat.find('\\') == std::string_view::npos) {
        rule.suffix = std::string(pat.substr(last + 1));
      }
      auto& lists = rule.basename ? general_names_ : general_paths_;
      lists[rule.prefix.empty() ? 256 : static_cast<unsigned char>(rule.prefix[0])].push_back(index);
    }
    rules_.push_back(std::move(rule));
  }
  for (auto* lists : {&general_names_, &general_paths_}) {
    for (auto& list : *lists) std::reverse(list.begin(), list.end());
  }
}

int IgnoreMatcher::last_match(std::string_view path, bool is_dir) const {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  int best = -1;
  const auto take = [&](const Table& table, std::string_view key) {
    if (table.empty()) return;
    auto it = table.find(key);
    if (it == table.end()) return;
    best = std::max(best, it->second.any);
    if (is_dir) best = std::max(best, it->second.dir);
  };
  const auto has_length = [](const std::vector<bool>& lengths, std::size_t n) {
    return n < lengths.size() && lengths[n];
  };
  if (has_length(literal_name_lengths_, name.size())) take(literal_names_, name);
  if (has_length(literal_path_lengths_, path.size())) take(literal_paths_, path);
  for (const std::size_t length : suffix_lengths_) {
    if (name.size() >= length) take(name_suffixes_, name.substr(name.size() - length));
  }
  // Each candidate list runs from its highest index down; a rule at or below
  // the best match so far cannot change the answer.
  const auto scan = [&](const std::vector<int>& list, std::string_view text) {
    for (const int index : list) {
      if (index <= best) return;
      const Rule& rule = rules_[static_cast<std::size_t>(index)];
      if (rule.dir_only && !is_dir) continue;
      if (!text.starts_with(rule.prefix) || !text.ends_with(rule.suffix)) continue;
      if (wildmatch(rule.pattern, text)) {
        best = index;
        return;
      }
    }
  };
  scan(general_names_[256], name);
  if (!name.empty()) scan(general_names_[static_cast<unsigned char>(name[0])], name);
  scan(general_paths_[256], path);
  if (!path.empty()) scan(general_paths_[static_cast<unsigned char>(path[0])], path);
  return best;
}

bool IgnoreMatcher::is_ignored(std::string_view rel_path, bool is_dir) const {
  if (rules_.empty() || rel_path.empty()) return false;
  // An ignored folder hides everything below it.
  for (std::size_t slash = rel_path.find('/'); slash != std::string_view::npos;
       slash = rel_path.find('/', slash + 1)) {
    const int index = last_match(rel_path.substr(0, slash), true);
    if (index >= 0 && !rules_[static_cast<std::size_t>(index)].negative) return true;
  }
  const int index = last_match(rel_path, is_dir);
  return index >= 0 && !rules_[static_cast<std::size_t>(index)].negative;
}

}  // namespace ruvela::sync
