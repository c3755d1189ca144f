#include "utils/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstring>
#include <string_view>

namespace ruvela::log {
namespace {

// Level names as the log lines spell them, left-justified to 8 characters.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE   "; break;
      case spdlog::level::debug: name = "DEBUG   "; break;
      case spdlog::level::info: name = "INFO    "; break;
      case spdlog::level::warn: name = "WARNING "; break;
      case spdlog::level::err: name = "ERROR   "; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "NOTSET  "; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// The source file's stem ("linux_app" for ".../linux_app.cpp").
class ModuleFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view file = msg.source.filename ? msg.source.filename : "";
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    if (auto dot = file.find('.'); dot != std::string_view::npos) file = file.substr(0, dot);
    dest.append(file.data(), file.data() + file.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ModuleFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelNameFlag>('*').add_flag<ModuleFlag>('&');
  f->set_pattern("%* %Y-%m-%d %H:%M:%S,%e [%&:%!:%#] %v");
  return f;
}

std::shared_ptr<spdlog::logger> make_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("ruvela", sink);
  logger->set_formatter(make_formatter());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

spdlog::logger& logger() {
  // Never destroyed: threads that outlive main may still log while the process ends.
  static auto* instance = new std::shared_ptr<spdlog::logger>(make_logger());
  return **instance;
}

void set_debug_level(int debug) {
  logger().set_level(debug <= 0 ? spdlog::level::info : debug == 1 ? spdlog::level::debug : spdlog::level::trace);
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& l = logger();
  l.sinks() = std::move(sinks);
  l.set_formatter(make_formatter());
}

void flush() { logger().flush(); }

}  // namespace ruvela::log
