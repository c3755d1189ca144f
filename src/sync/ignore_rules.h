#pragma once
// Ignore rules in the language of Git's ignore files, matched against paths
// relative to a synced base folder. Case-sensitive.
//
//   IgnoreMatcher m("*.log\n!keep.log\nbuild/\n/notes.txt\ndocs/**/draft\n");
//   m.is_ignored("a/b/x.log", false)   → true
//   m.is_ignored("build", true)        → true   (a folder named build)
//   m.is_ignored("build", false)       → false  (a file named build)
//
// One rule per line: blank lines and lines starting with "#" are skipped;
// trailing spaces are dropped unless escaped with "\"; "!" negates; a trailing
// "/" limits the rule to folders; a rule without any other "/" matches the
// last name of a path at any depth, otherwise the whole relative path (a
// leading "/" only anchors). "*" and "?" never match "/"; "**" as a whole
// segment matches any number of folders; "[...]" sets with ranges, "!"/"^"
// negation and "[:class:]" names; "\" escapes. The last matching rule
// decides, and an ignored folder ignores everything below it (a later "!"
// rule cannot bring back a file whose folder is ignored).
//
// Compiled once; matching reads only, so one matcher may be shared by threads.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ruvela::sync {

// Whether `text` matches `pattern` under the rules above ("*", "?" and sets
// never match "/"; "**" segments cross folders).
bool wildmatch(std::string_view pattern, std::string_view text);

class IgnoreMatcher {
 public:
  IgnoreMatcher() = default;
  explicit IgnoreMatcher(std::string_view rules_text);

  // `rel_path`: relative to the base folder, "/"-separated, without a leading
  // or trailing "/".
  bool is_ignored(std::string_view rel_path, bool is_dir) const;
  bool empty() const { return rules_.empty(); }
  std::size_t size() const { return rules_.size(); }

 private:
  struct Rule {
    std::string pattern;
    bool negative = false;
    bool dir_only = false;
    bool basename = false;  // matched against the last name only
    // Literal text every match starts and ends with: a cheap test before
    // the full match.
    std::string prefix;
    std::string suffix;
  };
  // The best (highest) rule indexes found through a look-up table: one for
  // rules of any type, one for folder-only rules.
  struct Best {
    int any = -1;
    int dir = -1;
  };
  // Index of the last rule matching the path, or -1.
  int last_match(std::string_view path, bool is_dir) const;
  static void raise(Best& best, int index, bool dir_only);

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using Table = std::unordered_map<std::string, Best, TextHash, std::equal_to<>>;

  std::vector<Rule> rules_;
  Table literal_names_;  // basename rules without wildcards
  Table literal_paths_;  // path rules without wildcards
  Table name_suffixes_;  // basename rules "*<literal>"
  std::vector<std::size_t> suffix_lengths_;               // distinct lengths of those literals
  // The other rules, highest index first, by what they are matched against
  // (last name or whole path) and by the first character of their literal
  // start (slot 256: rules that start with a wildcard).
  std::vector<std::vector<int>> general_names_ = std::vector<std::vector<int>>(257);
  std::vector<std::vector<int>> general_paths_ = std::vector<std::vector<int>>(257);
  // Lengths that some literal rule has: most look-ups are skipped unhashed.
  std::vector<bool> literal_name_lengths_;
  std::vector<bool> literal_path_lengths_;
};

}  // namespace ruvela::sync
