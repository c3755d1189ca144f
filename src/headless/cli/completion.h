#pragma once
// Shell completion. `completions SHELL` prints a script for bash, zsh or
// fish; the script calls the program back with _RUVELA_HEADLESS_COMPLETE set
// ("bash_complete", "zsh_complete", "fish_complete") and the words typed in
// COMP_WORDS and COMP_CWORD, and the program answers one candidate a line:
// "plain,<word>", or "file," when the shell should complete a path.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace ruvela::headless::cli {

constexpr const char* kCompleteVariable = "_RUVELA_HEADLESS_COMPLETE";

// What the parser cannot tell about an option's values.
struct CompletionHints {
  std::map<const CLI::Option*, std::vector<std::string>> choices;
  std::set<const CLI::Option*> paths;
};

// The script for "bash", "zsh" or "fish"; absent for another shell.
std::optional<std::string> completion_script(const std::string& shell);

// The candidates for the word at `current` of `words` (words[0] is the program).
std::vector<std::string> complete(const CLI::App& app, const CompletionHints& hints,
                                  const std::vector<std::string>& words, std::size_t current);

// Answers a completion call-back when the variable is set: prints the
// candidates and gives true. False when this run is no completion call-back.
bool answer_completion(const CLI::App& app, const CompletionHints& hints);

}  // namespace ruvela::headless::cli
