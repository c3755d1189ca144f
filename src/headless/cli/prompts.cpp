/*
 * Asks questions on a stream and reads the answers straight from a file descriptor, repeating a
 * question until the answer is acceptable. Each prompt writes through say and reads through
 * read_line, and the end of input becomes an Exit exception. The secret prompt also turns echo off
 * and shares the saved terminal settings with a signal handler through two globals, so only one
 * such prompt may run at a time.
 */
#include "headless/cli/prompts.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace ruvela::headless::cli {
namespace {

// One line from `fd`, read a byte at a time so that nothing after it is
// taken from a pipe; absent at the end of input before any byte.
std::optional<std::string> read_line(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    // A signal may interrupt the read before a byte arrives; that is not the end of input.
    if (n < 0 && errno == EINTR) continue;
    // A last line without a newline still counts as an answer. A read error is treated like the
    // end of input.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    line.push_back(c);
  }
  // Lines ending in CR LF lose the CR too.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // For "  5 " first and last are both 2, so the length is 2 - 2 + 1 = 1 and "5" remains.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void say(const PromptIO& io, const std::string& text) {
  std::fputs(text.c_str(), io.out);
  // A prompt has no newline at its end, so without the flush it could stay in the buffer while the
  // program waits.
  std::fflush(io.out);
}

[[noreturn]] void aborted(const PromptIO& io) {
  say(io, "\nAborted!\n");
  throw Exit(1);
}

void need_terminal(const PromptIO& io, const std::string& without_terminal) {
  if (input_is_terminal(io)) return;
  say(io, without_terminal + "\n");
  throw Exit(1);
}

std::string answer(const PromptIO& io, const std::string& prompt) {
  say(io, prompt);
  auto line = read_line(io.in_fd);
  if (!line) aborted(io);
  return *line;
}

}  // namespace

bool input_is_terminal(const PromptIO& io) { return ::isatty(io.in_fd) == 1; }

int ask_number(const std::string& question, int low, int high, const std::string& without_terminal,
               const PromptIO& io) {
  need_terminal(io, without_terminal);
  for (;;) {
    const std::string text = trimmed(answer(io, question + ": "));
    if (text.empty()) continue;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // errno catches a number too big for long, the second test a text without digits, and the
    // third trailing characters as in "5x".
    if (errno != 0 || end == text.c_str() || *end != '\0') {
      say(io, "Error: '" + text + "' is not a valid number.\n");
    } else if (value < low || value > high) {
      say(io, "Error: " + text + " is not in the range " + std::to_string(low) + " - " + std::to_string(high) + ".\n");
    } else {
      // The cast loses nothing, as the value lies between two ints.
      return static_cast<int>(value);
    }
  }
}

std::string ask_choice(const std::string& question, const std::vector<std::string>& choices,
                       const std::string& without_terminal, const PromptIO& io) {
  need_terminal(io, without_terminal);
  std::string listed;
  for (const auto& c : choices) listed += (listed.empty() ? "" : ", ") + c;
  for (;;) {
    const std::string text = trimmed(answer(io, question + " (" + listed + "): "));
    if (text.empty()) continue;
    // The match is exact, including upper and lower case.
    if (std::find(choices.begin(), choices.end(), text) != choices.end()) return text;
    say(io, "Error: '" + text + "' is not one of " + listed + ".\n");
  }
}

std::string ask_text(const std::string& question, const PromptIO& io) {
  for (;;) {
    const std::string text = trimmed(answer(io, question + ": "));
    if (!text.empty()) return text;
  }
}

namespace {

// The terminal's settings while echo is off, put back by an interrupt too.
termios g_saved_terminal{};
// -1 while echo is untouched; the handler then leaves the terminal alone.
int g_quiet_fd = -1;

// Puts echo back, then raises the signal again with its default action, so that the process still
// ends by that signal and its parent can see it.
void restore_and_reraise(int signal) {
  if (g_quiet_fd >= 0) ::tcsetattr(g_quiet_fd, TCSANOW, &g_saved_terminal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

std::string ask_secret(const std::string& question, const PromptIO& io) {
  // Fails on a pipe or a file, and then the line is read with no terminal changes.
  const bool terminal = ::tcgetattr(io.in_fd, &g_saved_terminal) == 0;
  struct sigaction restore {}, old_int{}, old_term{}, old_quit{};
  if (terminal) {
    restore.sa_handler = restore_and_reraise;
    ::sigemptyset(&restore.sa_mask);
    ::sigaction(SIGINT, &restore, &old_int);
    ::sigaction(SIGTERM, &restore, &old_term);
    ::sigaction(SIGQUIT, &restore, &old_quit);
    // Set before echo goes off, so that an interrupt at any moment from there on restores the
    // terminal.
    g_quiet_fd = io.in_fd;
    termios quiet = g_saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Enter still moves to a new line although the typed text stays unseen.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(io.in_fd, TCSAFLUSH, &quiet);
  }
  say(io, question + ": ");
  auto line = read_line(io.in_fd);
  // Runs before the check for a missing line, because aborted throws and would leave echo off.
  if (terminal) {
    ::tcsetattr(io.in_fd, TCSAFLUSH, &g_saved_terminal);
    g_quiet_fd = -1;
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
  }
  if (!line) aborted(io);
  // Not trimmed, unlike the other answers: spaces may belong to the secret.
  return *line;
}

bool confirm(const std::string& question, const PromptIO& io) {
  for (;;) {
    std::string text = trimmed(answer(io, question + " [y/N]: "));
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text.empty() || text == "n" || text == "no") return false;
    if (text == "y" || text == "yes") return true;
    say(io, "Error: invalid input\n");
  }
}

}  // namespace ruvela::headless::cli
