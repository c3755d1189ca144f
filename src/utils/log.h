#pragma once
// The process-wide logger. Every line has the form
//   "LEVEL    2026-12-15 02:19:13,123 [module:function:line] message"
// where module is the source file's stem. Use the RLOG_* macros so that the
// source location reaches the line. Safe to call from any thread.

#include <memory>
#include <spdlog/spdlog.h>

namespace ruvela::log {

// The logger, created on first use with one sink on standard error.
spdlog::logger& logger();

// Maps the environment's debug level to a log level: 0 info, 1 debug, 2+ everything.
void set_debug_level(int debug);

// Replaces the sinks (the formatter is applied to each new sink).
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// Flushes every sink; used before the process ends.
void flush();

}  // namespace ruvela::log

#define RLOG_TRACE(...) SPDLOG_LOGGER_TRACE(&::ruvela::log::logger(), __VA_ARGS__)
#define RLOG_DEBUG(...) SPDLOG_LOGGER_DEBUG(&::ruvela::log::logger(), __VA_ARGS__)
#define RLOG_INFO(...) SPDLOG_LOGGER_INFO(&::ruvela::log::logger(), __VA_ARGS__)
#define RLOG_WARNING(...) SPDLOG_LOGGER_WARN(&::ruvela::log::logger(), __VA_ARGS__)
#define RLOG_ERROR(...) SPDLOG_LOGGER_ERROR(&::ruvela::log::logger(), __VA_ARGS__)
#define RLOG_CRITICAL(...) SPDLOG_LOGGER_CRITICAL(&::ruvela::log::logger(), __VA_ARGS__)
