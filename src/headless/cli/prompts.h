#pragma once
// What the command line asks of the user: numbered menus, a choice among
// words, a line of text, a secret typed without echo, and a yes/no question.
//
// Menus need a terminal on standard input: without one (a pipe, a file, a
// closed stream) they fail at once with Exit(1) and a message saying how to
// do without, instead of reading answers nobody typed. Text, secrets and
// confirmations may also come from a pipe, one line each. The end of input
// (Ctrl-D, a closed pipe) aborts with "Aborted!" and Exit(1), never a loop.

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ruvela::headless::cli {

// Ends the command with `status` (its message is already printed).
class Exit : public std::exception {
 public:
  explicit Exit(int status) : status_(status) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return "exit"; }

 private:
  int status_;
};

struct PromptIO {
  int in_fd = 0;
  std::FILE* out = stdout;
};

// An integer from `low` to `high`, asked as "{question}: " until one is
// given. `without_terminal` is printed (with Exit(1)) when standard input is
// not a terminal.
int ask_number(const std::string& question, int low, int high, const std::string& without_terminal,
               const PromptIO& io = {});

// One of `choices`, asked as "{question} (a, b): ". A menu: needs a terminal.
std::string ask_choice(const std::string& question, const std::vector<std::string>& choices,
                       const std::string& without_terminal, const PromptIO& io = {});

// A non-empty line, asked as "{question}: ".
std::string ask_text(const std::string& question, const PromptIO& io = {});

// A line typed without echo on a terminal (or read from a pipe); may be empty.
std::string ask_secret(const std::string& question, const PromptIO& io = {});

// "{question} [y/N]: "; an empty answer is no.
bool confirm(const std::string& question, const PromptIO& io = {});

bool input_is_terminal(const PromptIO& io = {});

}  // namespace ruvela::headless::cli
