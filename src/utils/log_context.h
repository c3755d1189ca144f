#pragma once
// What a log record carries besides its text: the account of the syncer that
// logged it, an error's traceback and extra attributes. The logs.db sink
// stores them in their own columns; the text sink writes the traceback on the
// lines after the record's line.
//
// A context is thread-local and set by a scope, so it must never be kept
// across a co_await. Code of a syncer gets its account on every record
// through the syncer's logger (context_logger below), which sets the scope
// for the moment of each record.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "utils/log.h"

namespace ruvela::log {

// Tracebacks: a section longer than kTracebackMaxLines keeps its first
// kTracebackKeepHead and last kTracebackKeepTail lines.
inline constexpr int kTracebackKeepHead = 20;
inline constexpr int kTracebackKeepTail = 20;
inline constexpr int kTracebackMaxLines = 50;

struct LogContext {
  std::optional<std::string> account_id = std::nullopt;
  std::optional<std::string> email = std::nullopt;
  std::optional<std::string> exc_text = std::nullopt;  // stored shortened
  nlohmann::ordered_json extras = nullptr;             // an object, or null
};

// The attributes the records logged by this thread carry while the scope
// lives. Scopes nest; the innermost wins for each field it sets, and extras
// merge.
class ScopedLogContext {
 public:
  explicit ScopedLogContext(LogContext context);
  ~ScopedLogContext();
  ScopedLogContext(const ScopedLogContext&) = delete;
  ScopedLogContext& operator=(const ScopedLogContext&) = delete;
  // The merged context of this thread's live scopes, or null when there is none.
  static const LogContext* current();

 private:
  LogContext merged_;
  const LogContext* previous_;
};

// Shortens an exception text: each section starting at a line that begins
// with "Traceback" (the first also covers the lines before it) that has more
// than 50 lines keeps its first 20 and last 20 lines with one line
// "**[Truncated <n> lines]**" between; shorter sections stay whole. Pure.
std::string shorten_traceback(std::string_view text);

// A logger that writes through `target`'s sinks (whatever they are when a
// record comes) and sets its context around each record. Its level is the
// target's when it is made. Thread-safe as the target is; the context can be
// replaced at any time (an account's e-mail changes), so the logger object
// that works hold stays the same.
class ContextLogger final : public spdlog::logger {
 public:
  ContextLogger(spdlog::logger& target, LogContext context);
  void set_context(LogContext context);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  spdlog::logger& target_;
  std::mutex m_;
  std::shared_ptr<const LogContext> context_;
};

}  // namespace ruvela::log

// Logs at error level through `logger_ptr` with `trace` (a text) as the
// record's traceback: exc_text in logs.db, so pruning keeps the record, and
// the lines after the record's line in the text output.
#define RLOG_LOGGER_ERROR_TRACE(logger_ptr, trace, ...)                                                  \
  do {                                                                                                  \
    ::ruvela::log::ScopedLogContext rlog_trace_scope_(::ruvela::log::LogContext{.exc_text = (trace)});   \
    SPDLOG_LOGGER_ERROR(logger_ptr, __VA_ARGS__);                                                       \
  } while (0)
#define RLOG_ERROR_TRACE(trace, ...) RLOG_LOGGER_ERROR_TRACE(&::ruvela::log::logger(), trace, __VA_ARGS__)
