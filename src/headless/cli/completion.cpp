/*
 * Answers shell completion by replaying the typed words against the CLI11 command tree. A script
 * for one of three shells calls the program back with the words in environment variables;
 * answer_completion splits them, complete walks from the root app down to the subcommand being
 * typed, and the script sorts the printed lines by the kind before the comma. The tree is only
 * read, never parsed into, and nothing is kept between calls. A change to the line form or the
 * variables has to be made in the scripts and here alike.
 */
#include "headless/cli/completion.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace ruvela::headless::cli {
namespace {

// IFS is a newline, so the words are joined by newlines and the answer is split by line;
// answer_completion splits on any white space and takes both forms. nosort keeps the program's
// order.
constexpr const char* kBashScript = R"SCRIPT(# bash completion for ruvela-headless
_ruvela_headless_complete() {
    local IFS=$'\n'
    local line kind value
    local answer
    answer=$(env COMP_WORDS="${COMP_WORDS[*]}" COMP_CWORD="$COMP_CWORD" _RUVELA_HEADLESS_COMPLETE=bash_complete "$1")
    COMPREPLY=()
    for line in $answer; do
        kind=${line%%,*}
        value=${line#*,}
        if [[ $kind == file ]]; then
            compopt -o default
        elif [[ $kind == plain ]]; then
            COMPREPLY+=("$value")
        fi
    done
    return 0
}
complete -o nosort -F _ruvela_headless_complete ruvela-headless
)SCRIPT";

// CURRENT counts from 1 in zsh, hence the minus 1. compadd gets -U because the words are already
// filtered by prefix. The last lines serve both an autoloaded file and a sourced one.
constexpr const char* kZshScript = R"SCRIPT(#compdef ruvela-headless
# zsh completion for ruvela-headless
_ruvela_headless() {
    local -a words_found
    local line kind value
    local -a answer
    answer=("${(@f)$(env COMP_WORDS="${words[*]}" COMP_CWORD=$((CURRENT-1)) _RUVELA_HEADLESS_COMPLETE=zsh_complete ruvela-headless)}")
    for line in $answer; do
        kind=${line%%,*}
        value=${line#*,}
        if [[ $kind == file ]]; then
            _path_files -f
        elif [[ $kind == plain ]]; then
            words_found+=("$value")
        fi
    done
    if (( ${#words_found} )); then
        compadd -U -V unsorted -a words_found
    fi
}
if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
    _ruvela_headless "$@"
else
    compdef _ruvela_headless ruvela-headless
fi
)SCRIPT";

// COMP_CWORD holds the text of the current token here, not an index as in the other two scripts.
constexpr const char* kFishScript = R"SCRIPT(# fish completion for ruvela-headless
function _ruvela_headless_complete
    set -l answer (env _RUVELA_HEADLESS_COMPLETE=fish_complete COMP_WORDS=(commandline -cp) COMP_CWORD=(commandline -t) ruvela-headless)
    for line in $answer
        set -l parts (string split -m 1 "," -- $line)
        if test "$parts[1]" = file
            __fish_complete_path $parts[2]
        else if test "$parts[1]" = plain
            echo $parts[2]
        end
    end
end
complete --no-files --command ruvela-headless --arguments "(_ruvela_headless_complete)"
)SCRIPT";

// CLI11 leaves entries with an empty group out of its help; completion follows the same mark.
bool hidden(const CLI::App& app) { return app.get_group().empty(); }
bool hidden(const CLI::Option& opt) { return opt.get_group().empty(); }

const CLI::Option* find_option(const CLI::App& app, const std::string& word) {
  // "--name=value" is looked up as "--name"; a word without "=" is kept whole, since find then
  // gives npos.
  const std::string name = word.substr(0, word.find('='));
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_lnames().empty() && opt->get_snames().empty()) continue;
    if (opt->check_name(name)) return opt;
  }
  return nullptr;
}

const CLI::App* find_subcommand(const CLI::App& app, const std::string& word) {
  // The filter makes CLI11 list the defined subcommands; without it only those already parsed
  // would come, and nothing has been parsed for this walk. Hidden ones match too.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->check_name(word)) return sub;
  }
  return nullptr;
}

void add_if_prefix(std::vector<std::string>& out, const std::string& word, const std::string& prefix) {
  if (word.rfind(prefix, 0) == 0) out.push_back("plain," + word);
}

// A path hint wins over choices, and its value stays empty because the shell finds the files
// itself. An option with no hint adds nothing.
void values_of(const CLI::Option* opt, const CompletionHints& hints, const std::string& prefix,
               std::vector<std::string>& out) {
  if (hints.paths.contains(opt)) {
    out.push_back("file,");
    return;
  }
  if (auto it = hints.choices.find(opt); it != hints.choices.end()) {
    for (const auto& c : it->second) add_if_prefix(out, c, prefix);
  }
}

}  // namespace

std::optional<std::string> completion_script(const std::string& shell) {
  if (shell == "bash") return kBashScript;
  if (shell == "zsh") return kZshScript;
  if (shell == "fish") return kFishScript;
  return std::nullopt;
}

// Replays the words before `current` to learn the subcommand, the option still waiting for a value
// and the number of positionals, then offers what fits there. For "completions b" with current 2,
// word 1 moves into that subcommand and "b" filters the choices of its first positional.
std::vector<std::string> complete(const CLI::App& root, const CompletionHints& hints,
                                  const std::vector<std::string>& words, std::size_t current) {
  const CLI::App* app = &root;
  const CLI::Option* pending = nullptr;  // an option waiting for its value
  std::size_t positionals = 0;
  for (std::size_t i = 1; i < current && i < words.size(); ++i) {
    const std::string& w = words[i];
    // The word after such an option is its value, even if it starts with a dash or equals a
    // subcommand's name.
    if (pending) {
      pending = nullptr;
      continue;
    }
    // A lone "-" is no option and counts as a positional.
    if (w.size() > 1 && w[0] == '-') {
      const CLI::Option* opt = find_option(*app, w);
      // A type size of 0 means a flag, which takes no value.
      if (opt && opt->get_type_size() != 0 && w.find('=') == std::string::npos) pending = opt;
      continue;
    }
    if (const CLI::App* sub = find_subcommand(*app, w)) {
      app = sub;
      // Positionals are counted per subcommand.
      positionals = 0;
      continue;
    }
    ++positionals;
  }
  const std::string prefix = current < words.size() ? words[current] : std::string();
  std::vector<std::string> out;
  if (pending) {
    values_of(pending, hints, prefix, out);
    return out;
  }
  if (!prefix.empty() && prefix[0] == '-') {
    for (const CLI::Option* opt : app->get_options()) {
      // --help is offered even when its group is hidden.
      if (opt->get_positional() || (hidden(*opt) && opt->get_name() != "--help")) continue;
      for (const auto& l : opt->get_lnames()) add_if_prefix(out, "--" + l, prefix);
      for (const auto& s : opt->get_snames()) add_if_prefix(out, "-" + s, prefix);
    }
    return out;
  }
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    if (!hidden(*sub)) add_if_prefix(out, sub->get_name(), prefix);
  }
  // The positional argument at this place, if it has values to offer.
  std::size_t index = 0;
  for (const CLI::Option* opt : app->get_options()) {
    if (!opt->get_positional() || !opt->get_lnames().empty() || !opt->get_snames().empty()) continue;
    const bool many = opt->get_items_expected_max() > 1;
    // A positional that takes many values also covers the later places: with 3 positionals typed
    // and a repeating one at index 1, index 0 is passed over and index 1 matches.
    if (index == positionals || (many && index <= positionals)) {
      values_of(opt, hints, prefix, out);
      break;
    }
    ++index;
  }
  return out;
}

bool answer_completion(const CLI::App& app, const CompletionHints& hints) {
  const char* mode = std::getenv(kCompleteVariable);
  if (!mode) return false;
  const std::string m = mode;
  const char* line = std::getenv("COMP_WORDS");
  const char* cword = std::getenv("COMP_CWORD");
  std::vector<std::string> words;
  std::istringstream split(line ? line : "");
  for (std::string w; split >> w;) words.push_back(w);
  std::size_t current = words.size();
  if (m == "fish_complete") {
    // Fish gives the line up to the cursor and the word being typed.
    const std::string typed = cword ? cword : "";
    // For "ruvela-headless sta" the last word equals the token, so current is 1. After a trailing
    // space the token is empty, and an empty word is appended at index 2.
    if (!typed.empty() && !words.empty() && words.back() == typed) current = words.size() - 1;
    if (current == words.size()) words.push_back(typed);
  } else if (cword) {
    current = static_cast<std::size_t>(std::strtoul(cword, nullptr, 10));
  }
  for (const auto& c : complete(app, hints, words, current)) std::cout << c << "\n";
  std::cout.flush();
  return true;
}

}  // namespace ruvela::headless::cli
