#pragma once
// The logs database ("logs.db") and the spdlog sink that writes every record
// of the process-wide logger into it.
//
// LogsDB runs without journal and without synchronous writes (logging never
// waits on the disk's flushes), in incremental auto-vacuum mode, opened for
// use from any thread (every call serialised by the object's lock), file 0600.
//
// LogsDBSink turns each record into a `Log` on the logging thread (the
// message is the already formatted payload, so a ConcealedStr argument is
// stored as '***') and hands it to its own writer thread "LogsWriter", which
// inserts whatever has queued in one transaction. A caller waits only when the
// queue is full, and for records at error level and above until they are
// stored, so that an error is on disk before the caller goes on. The
// writer's gathering time (below) is real time: it only groups records and
// never delays what a caller waits for (flush(), errors).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/sink.h>

#include "db/sqlite_db.h"
#include "db/table.h"
#include "utils/log.h"
#include "utils/log_context.h"

namespace ruvela::core {

// Limits of the logs.
inline constexpr std::int64_t kMaxLogRows = 50000;

// One stored record, in column order.
struct Log {
  std::string threadName;
  double created = 0;  // real seconds since the epoch
  int levelno = 0;
  std::optional<std::string> module = std::nullopt;
  std::optional<std::string> funcName = std::nullopt;
  std::optional<int> lineno = std::nullopt;
  std::optional<std::string> message = std::nullopt;
  std::optional<std::string> exc_text = std::nullopt;
  std::optional<std::string> stack_info = std::nullopt;
  std::optional<std::string> task_name = std::nullopt;
  std::optional<std::string> account_id = std::nullopt;
  std::optional<std::string> email = std::nullopt;
  std::optional<nlohmann::ordered_json> extras = std::nullopt;
};

// Level numbers of the records: debug 10, info 20, warning 30, error 40,
// critical 50; trace records (shown only with debug 2+) get 5.
int levelno_of(int spdlog_level);

// The record context and traceback shortening live with the logger (utils).
using log::LogContext;
using log::ScopedLogContext;
using log::shorten_traceback;

// A context whose exc_text is the exception's text as async::describe gives it.
LogContext exception_context(const std::exception_ptr& error);

// The logs database. Errors as the database layer's (DBError, DBCorruptedError).
class LogsDB : public db::SqliteDB {
 public:
  static constexpr int kSchemaVersion = 2;
  // Opens the file with the logs' options (above); runs no installer.
  explicit LogsDB(std::filesystem::path path);

  // Schema version 1 had only these two tables; nothing reads or writes them.
  db::Table app_runs{*this, "app_runs", {"id INTEGER PRIMARY KEY"}};
  db::Table event_logs{*this, "event_logs", {"id INTEGER PRIMARY KEY"}};
  db::Table logs{*this,
                 "logs",
                 {"id INTEGER PRIMARY KEY", "run_id INTEGER NOT NULL", "threadName TEXT NOT NULL",
                  "created REAL NOT NULL", "levelno INTEGER NOT NULL", "module TEXT", "funcName TEXT",
                  "lineno INTEGER", "message TEXT", "exc_text TEXT", "stack_info TEXT", "task_name TEXT",
                  "account_id TEXT", "email TEXT", "extras JSON"}};

  // Computes the run id (highest id in logs + 1); vacuums once when the file
  // is not yet in incremental auto-vacuum mode.
  void setup();
  std::int64_t run_id() const { return run_id_; }

  void add(const Log& log);
  // All of `logs` in one transaction.
  void add_all(const std::vector<Log>& logs);
  std::int64_t count();
  bool has_log(const db::Fields& equals);
  // Brings the table down to max_count rows, sparing the run's first row and,
  // in a first pass, rows with a traceback; true when anything was deleted.
  bool prune_logs(std::int64_t max_count = kMaxLogRows);

  db::Schema get_schema(int version) const override;

 protected:
  UpgradeSteps upgrade_steps() override;

 private:
  bool prune_pass(std::int64_t max_count, bool spare_tracebacks);
  std::int64_t run_id_ = 1;
};

// Installs and sets up the logs database at `path`. When that fails, logs
// "While opening logs database"; a damaged file (DBCorruptedError) is moved
// aside to "logs.db.corrupt-<time>" and a new one made (a second failure
// propagates); any other failure (permission, a folder or a symbolic link in
// its place, a lock) leaves the file alone and propagates. Any thread.
std::unique_ptr<LogsDB> open_logs_db(const std::filesystem::path& path);

// The database sink. Thread-safe; the logger calls log() on the logging thread.
class LogsDBSink final : public spdlog::sinks::sink {
 public:
  static constexpr std::size_t kMaxQueued = 20000;
  // The writer stores a batch once it holds kBatch records, kGatherTime after
  // its first record, or at once for a flush or an error-level record; so at
  // most kGatherTime of records is lost when the process dies.
  static constexpr std::size_t kBatch = 1000;
  static constexpr std::chrono::milliseconds kGatherTime{5};

  explicit LogsDBSink(std::unique_ptr<LogsDB> db);
  ~LogsDBSink() override;

  void log(const spdlog::details::log_msg& msg) override;
  // Does not wait: the logger flushes every sink after each record, and the
  // writer stores records within kGatherTime anyway. See drain().
  void flush() override {}
  // Waits until every record queued so far is stored (or failed to store).
  // Not on the writer thread (returns at once there).
  void drain();
  // Only the message itself is stored: the line pattern and formatter are ignored.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Stores what is queued, stops the writer and closes the database. Later
  // records are dropped. Harmless when closed.
  void close();
  // The database while open (the pruner uses it); null after close().
  LogsDB* db();

 private:
  void run_writer();
  void write_batch(const std::vector<Log>& batch) noexcept;

  std::unique_ptr<LogsDB> db_;
  std::mutex m_;
  std::condition_variable cv_work_;
  std::condition_variable cv_done_;
  std::vector<Log> queue_;
  std::uint64_t queued_ = 0;   // records ever queued
  std::uint64_t written_ = 0;  // records handled by the writer
  std::uint64_t flush_wanted_ = 0;  // store up to this record at once
  bool stopping_ = false;
  bool closed_ = false;
  std::thread writer_;
};

}  // namespace ruvela::core

// Logs at error level with the exception's text (shortened) as the record's
// traceback: stored in exc_text and written on the lines after the text line.
#define RLOG_EXCEPTION(error_ptr, ...)                                                                  \
  do {                                                                                                  \
    ::ruvela::log::ScopedLogContext rlog_exception_scope_(::ruvela::core::exception_context(error_ptr)); \
    RLOG_ERROR(__VA_ARGS__);                                                                            \
  } while (0)
