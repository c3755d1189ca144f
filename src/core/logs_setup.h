#pragma once
// Setting up the process-wide logger (called by the application's logs
// layer), the text sink, and the background pruner of logs.db and out.txt.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "core/logs_db.h"

namespace ruvela::core {

inline constexpr const char* kLogsDBName = "logs.db";
inline constexpr const char* kOutTxtName = "out.txt";
inline constexpr const char* kNewOutTxtName = "new-out.txt";
inline constexpr std::uintmax_t kMaxOutTxtBytes = 26214400;  // 25 MiB kept after pruning
inline constexpr std::size_t kOutTxtCopyChunk = 524288;
inline constexpr std::chrono::seconds kFirstPruneDelay{60};
inline constexpr std::chrono::seconds kPruneInterval{1200};

// The text sink: the line format of utils/log.h, then the record's exception
// text (if any) on the following lines; written and flushed per record to
// `stream` (not owned). Thread-safe.
class TextSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit TextSink(std::FILE* stream) : stream_(stream) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::FILE* stream_;
};

// Text level of the `debug` start-up option: 0 info, 1 debug, 2+ everything.
spdlog::level::level_enum text_level(int debug);

// Keeps the last `max_bytes` of `text_path`: copies them, in chunks, into
// `copy_path` and moves the copy over the file. Nothing happens for a file of
// at most max_bytes (or a missing one); true when the file was replaced. A
// failed move is logged as "While replacing out txt with the pruned copy"
// (false); a failed copy throws std::system_error / std::filesystem_error.
bool prune_text_file(const std::filesystem::path& text_path, const std::filesystem::path& copy_path,
                     std::uintmax_t max_bytes = kMaxOutTxtBytes, std::size_t chunk = kOutTxtCopyChunk);

// Points the process's standard output and error at `path` (opened for
// appending, created 0600). Throws std::system_error.
void redirect_std_streams(const std::filesystem::path& path);

// The background pruner, thread "LogsPruner": waits 60 s, then prunes and
// waits 1200 s, endlessly, until stop(). Every wait goes through `sleep`,
// which tests replace so that no test waits for real.
class LogsPruner {
 public:
  // Waits `d`; gives false when the pruner is stopping (ends the thread).
  using Sleep = std::function<bool(std::chrono::seconds d)>;
  struct Options {
    std::int64_t max_rows = kMaxLogRows;
    // The text file and its copy; no text pruning when text_path is empty.
    std::filesystem::path text_path;
    std::filesystem::path copy_path;
    std::uintmax_t max_text_bytes = kMaxOutTxtBytes;
    // After replacing the text file, point standard output and error at the
    // new file (they were redirected to it), so that the old one is freed and
    // later output lands in the file that is pruned.
    bool reopen_std_streams = false;
    Sleep sleep;  // empty: real time, cut short by stop()
  };

  // `sink` (may be null) must outlive the pruner.
  LogsPruner(LogsDBSink* sink, Options options);
  ~LogsPruner();  // stop()
  LogsPruner(const LogsPruner&) = delete;
  LogsPruner& operator=(const LogsPruner&) = delete;

  // One pass: logs.db down to max_rows, then the text file while in use. Errors
  // are logged, never thrown. Any thread (the pruner's normally).
  void run_pass() noexcept;
  // The text file is no longer pruned (its sink was closed).
  void stop_text_pruning();
  // Ends the thread and waits for it (an injected sleep must return for that).
  void stop();

 private:
  bool real_sleep(std::chrono::seconds d);
  void run();

  LogsDBSink* sink_;
  Options options_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool text_in_use_;
  std::thread thread_;
};

struct LoggingOptions {
  std::filesystem::path data_dir;  // holds logs.db, out.txt, new-out.txt
  int debug = 0;
  bool skip_logs_pruning = false;
  // Standard error is a terminal (Environment::log_to_stderr): the text sink
  // writes to text_stream. Otherwise standard output and error are redirected
  // to out.txt, which then receives only what is written to those streams,
  // unless text_sink_when_detached also adds the text sink there.
  bool log_to_stderr = true;
  bool text_sink_when_detached = false;
  std::FILE* text_stream = stderr;
  LogsPruner::Sleep prune_sleep;  // tests inject; empty: real time
};

// What setup_logging made; destroying it (or close()) stops the pruner and
// closes the database sink, taking it off the logger.
class Logging {
 public:
  ~Logging();
  void close();
  LogsDBSink* db_sink() const { return db_sink_.get(); }
  TextSink* text_sink() const { return text_sink_.get(); }
  LogsPruner* pruner() const { return pruner_.get(); }

 private:
  friend std::unique_ptr<Logging> setup_logging(const LoggingOptions& options) noexcept;
  std::shared_ptr<TextSink> text_sink_;
  std::shared_ptr<LogsDBSink> db_sink_;
  std::unique_ptr<LogsPruner> pruner_;
};

// Sets up the process-wide logger: moves a leftover new-out.txt over out.txt,
// sets the logger to pass debug records (everything with debug 2+), replaces
// its sinks with the text sink (level by `debug`) or the redirection to
// out.txt, and the logs.db sink (failure logged as "While adding
// LogsDBHandler"; logging goes on without it), with the pruner unless
// skip_logs_pruning. Never throws: any other failure is logged as "While
// setting up logging" and start-up goes on. Call once, from any thread,
// before other threads log much.
std::unique_ptr<Logging> setup_logging(const LoggingOptions& options) noexcept;

// Makes a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) leave a
// stack dump on standard error ("Fatal signal <n> (<name>)", then one line a
// frame) before the process ends by that signal as it would have; detached,
// standard error is out.txt. Installed once per process; any thread.
void install_crash_dumps();

// Logs the run header "Core(app_version=..., platform=...) initialized" at info
// level with app_version, platform, machine_name and env as extras.
void log_run_header(const std::string& app_version, const std::string& platform, const std::string& machine_name,
                    const nlohmann::ordered_json& env);

}  // namespace ruvela::core
