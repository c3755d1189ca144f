#include "utils/log_context.h"

#include <cstdio>
#include <vector>

#include <spdlog/sinks/sink.h>

#include <fmt/format.h>

namespace ruvela::log {
namespace {

thread_local const LogContext* t_context = nullptr;

}  // namespace

ScopedLogContext::ScopedLogContext(LogContext context) : merged_(std::move(context)), previous_(t_context) {
  if (previous_) {
    if (!merged_.account_id) merged_.account_id = previous_->account_id;
    if (!merged_.email) merged_.email = previous_->email;
    if (!merged_.exc_text) merged_.exc_text = previous_->exc_text;
    if (previous_->extras.is_object()) {
      auto extras = previous_->extras;
      if (merged_.extras.is_object()) extras.update(merged_.extras);
      merged_.extras = std::move(extras);
    }
  }
  if (merged_.exc_text) merged_.exc_text = shorten_traceback(*merged_.exc_text);
  t_context = &merged_;
}

ScopedLogContext::~ScopedLogContext() { t_context = previous_; }

const LogContext* ScopedLogContext::current() { return t_context; }

std::string shorten_traceback(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  out.reserve(text.size());
  bool first = true;
  auto emit_section = [&](std::size_t begin, std::size_t end) {
    const std::size_t n = end - begin;
    auto put = [&](std::string_view line) {
      if (!first) out += '\n';
      first = false;
      out += line;
    };
    if (n <= static_cast<std::size_t>(kTracebackMaxLines)) {
      for (std::size_t i = begin; i < end; ++i) put(lines[i]);
      return;
    }
    for (std::size_t i = begin; i < begin + kTracebackKeepHead; ++i) put(lines[i]);
    const std::string marker =
        fmt::format("**[Truncated {} lines]**", n - kTracebackKeepHead - kTracebackKeepTail);
    put(marker);
    for (std::size_t i = end - kTracebackKeepTail; i < end; ++i) put(lines[i]);
  };
  std::size_t section = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].starts_with("Traceback")) {
      emit_section(section, i);
      section = i;
    }
  }
  emit_section(section, lines.size());
  return out;
}

ContextLogger::ContextLogger(spdlog::logger& target, LogContext context)
    : spdlog::logger(target.name()), target_(target), context_(std::make_shared<const LogContext>(std::move(context))) {
  set_level(target.level());
  flush_on(target.flush_level());
}

void ContextLogger::set_context(LogContext context) {
  auto replacement = std::make_shared<const LogContext>(std::move(context));
  std::lock_guard lock(m_);
  context_ = std::move(replacement);
}

void ContextLogger::sink_it_(const spdlog::details::log_msg& msg) {
  std::shared_ptr<const LogContext> context;
  {
    std::lock_guard lock(m_);
    context = context_;
  }
  ScopedLogContext scope(*context);
  for (auto& sink : target_.sinks()) {
    if (!sink->should_log(msg.level)) continue;
    try {
      sink->log(msg);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to log a record: %s\n", e.what());
    }
  }
  if (should_flush_(msg)) flush_();
}

void ContextLogger::flush_() {
  for (auto& sink : target_.sinks()) {
    try {
      sink->flush();
    } catch (const std::exception&) {
    }
  }
}

}  // namespace ruvela::log
