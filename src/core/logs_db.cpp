#include "core/logs_db.h"

#include <sys/prctl.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "async/loop.h"
#include "utils/log.h"

namespace ruvela::core {
namespace {

// Set on the writer thread: a record it logs itself (the database layer's
// warnings) must never wait for the writer.
thread_local bool t_is_writer = false;

db::OpenOptions logs_open_options() {
  db::OpenOptions o;
  o.allow_other_threads = true;
  o.check_integrity = true;
  o.busy_timeout = std::chrono::milliseconds(1000);
  o.exclusive = false;
  o.journal_mode = db::JournalMode::OFF;
  o.synchronous = db::SyncLevel::OFF;
  o.foreign_keys = false;
  o.shared_cache = false;
  o.incremental_vacuum = true;
  return o;
}

std::string current_thread_name() {
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return "?";
  return name;
}

std::string_view file_stem(const char* filename) {
  std::string_view file = filename ? filename : "";
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (auto dot = file.find('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  return file;
}

db::Value opt(const std::optional<std::string>& s) { return s ? db::Value(*s) : db::Value(nullptr); }

constexpr std::string_view kInsert =
    "INSERT INTO logs (run_id, threadName, created, levelno, module, funcName, lineno, message, exc_text, "
    "stack_info, task_name, account_id, email, extras) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

int levelno_of(int spdlog_level) {
  switch (spdlog_level) {
    case spdlog::level::trace: return 5;
    case spdlog::level::debug: return 10;
    case spdlog::level::info: return 20;
    case spdlog::level::warn: return 30;
    case spdlog::level::err: return 40;
    case spdlog::level::critical: return 50;
    default: return 0;
  }
}

LogContext exception_context(const std::exception_ptr& error) {
  LogContext context;
  if (error) context.exc_text = async::describe(error);
  return context;
}

// ---------------------------------------------------------------- LogsDB

LogsDB::LogsDB(std::filesystem::path path) : SqliteDB("LogsDB", kSchemaVersion, std::move(path), logs_open_options()) {}

db::Schema LogsDB::get_schema(int version) const {
  if (version == 1) return db::Schema({app_runs.decl(), event_logs.decl()});
  return SqliteDB::get_schema(version);
}

LogsDB::UpgradeSteps LogsDB::upgrade_steps() {
  return {{1, [this] {
             logs.create();
             return 2;
           }}};
}

void LogsDB::setup() {
  auto max_id = get_first("SELECT max(id) FROM logs");
  const auto& v = (*max_id)[0];
  run_id_ = (v.is_null() ? 0 : v.as<std::int64_t>()) + 1;
  auto mode = get_first("PRAGMA auto_vacuum");
  if (mode && (*mode)[0].as<std::int64_t>() == 0) vacuum();
}

void LogsDB::add(const Log& log) { add_all({log}); }

void LogsDB::add_all(const std::vector<Log>& batch) {
  if (batch.empty()) return;
  exec_transaction([&] {
    auto stmt = prepare(kInsert);
    for (const Log& l : batch) {
      stmt.run({run_id_, l.threadName, l.created, l.levelno, opt(l.module), opt(l.funcName),
                l.lineno ? db::Value(*l.lineno) : db::Value(nullptr), opt(l.message), opt(l.exc_text),
                opt(l.stack_info), opt(l.task_name), opt(l.account_id), opt(l.email),
                l.extras ? db::Value(*l.extras) : db::Value(nullptr)});
    }
  });
}

std::int64_t LogsDB::count() { return logs.count(); }

bool LogsDB::has_log(const db::Fields& equals) { return logs.has_one(db::Where(equals)); }

bool LogsDB::prune_pass(std::int64_t max_count, bool spare_tracebacks) {
  const std::int64_t n = count() - max_count;
  if (n <= 0) return false;
  const std::string cond = spare_tracebacks ? "exc_text IS NULL AND id != ?" : "id != ?";
  auto cut = get_first(fmt::format("SELECT id FROM logs WHERE {} ORDER BY id LIMIT 1 OFFSET ?", cond),
                       {run_id_, n});
  if (!cut) return false;
  execute(fmt::format("DELETE FROM logs WHERE {} AND id < ?", cond), {run_id_, (*cut)[0]});
  incremental_vacuum();
  return true;
}

bool LogsDB::prune_logs(std::int64_t max_count) {
  bool deleted = prune_pass(max_count, true);
  if (count() > max_count) deleted = prune_pass(max_count, false) || deleted;
  return deleted;
}

std::unique_ptr<LogsDB> open_logs_db(const std::filesystem::path& path) {
  auto attempt = [&] {
    auto db = std::make_unique<LogsDB>(path);
    db->install();
    db->setup();
    return db;
  };
  try {
    return attempt();
  } catch (const db::DBCorruptedError& e) {
    RLOG_ERROR("While opening logs database: {}", e.what());
  } catch (const std::exception& e) {
    // Not damage (a lock, a permission, a folder or a link in its place): the
    // file is left as it is and the caller goes on without it.
    RLOG_ERROR("While opening logs database: {}", e.what());
    throw;
  }
  // Only a damaged file is moved aside (never deleted), then a new one is made.
  db::move_corrupted_aside(path);
  return attempt();
}

// ---------------------------------------------------------------- LogsDBSink

LogsDBSink::LogsDBSink(std::unique_ptr<LogsDB> db) : db_(std::move(db)) {
  set_level(spdlog::level::trace);
  writer_ = std::thread([this] { run_writer(); });
}

LogsDBSink::~LogsDBSink() { close(); }

void LogsDBSink::log(const spdlog::details::log_msg& msg) {
  Log l;
  l.threadName = current_thread_name();
  l.created = std::chrono::duration<double>(msg.time.time_since_epoch()).count();
  l.levelno = levelno_of(msg.level);
  if (msg.source.filename) l.module = std::string(file_stem(msg.source.filename));
  if (msg.source.funcname) l.funcName = msg.source.funcname;
  if (msg.source.line > 0) l.lineno = msg.source.line;
  // The payload is the formatted message: secrets are already '***'.
  l.message = std::string(msg.payload.data(), msg.payload.size());
  if (const LogContext* ctx = ScopedLogContext::current()) {
    l.account_id = ctx->account_id;
    l.email = ctx->email;
    l.exc_text = ctx->exc_text;
    if (ctx->extras.is_object() && !ctx->extras.empty()) l.extras = ctx->extras;
  }
  std::unique_lock lk(m_);
  if (closed_ || stopping_) return;
  if (!t_is_writer) cv_done_.wait(lk, [&] { return queue_.size() < kMaxQueued || stopping_; });
  queue_.push_back(std::move(l));
  const std::uint64_t mine = ++queued_;
  const bool urgent = msg.level >= spdlog::level::err && !t_is_writer;
  if (urgent) flush_wanted_ = mine;
  // The writer sleeps while the queue is empty: the first record wakes it, and
  // it then gathers more for a moment; a full batch or an urgent record wakes
  // it out of that gathering.
  if (urgent || queue_.size() == 1 || queue_.size() == kBatch) cv_work_.notify_one();
  if (urgent) cv_done_.wait(lk, [&] { return written_ >= mine || closed_; });
}

void LogsDBSink::drain() {
  std::unique_lock lk(m_);
  if (t_is_writer) return;
  const std::uint64_t target = queued_;
  if (written_ >= target) return;
  flush_wanted_ = std::max(flush_wanted_, target);
  cv_work_.notify_one();
  cv_done_.wait(lk, [&] { return written_ >= target || closed_; });
}

void LogsDBSink::close() {
  {
    std::lock_guard lk(m_);
    if (closed_) return;
    stopping_ = true;
  }
  cv_work_.notify_all();
  cv_done_.notify_all();
  if (writer_.joinable()) writer_.join();
  std::lock_guard lk(m_);
  closed_ = true;
  if (db_) db_->close();
  cv_done_.notify_all();
}

LogsDB* LogsDBSink::db() {
  std::lock_guard lk(m_);
  return closed_ ? nullptr : db_.get();
}

void LogsDBSink::run_writer() {
  ::prctl(PR_SET_NAME, "LogsWriter", 0, 0, 0);
  t_is_writer = true;
  std::vector<Log> batch;
  std::unique_lock lk(m_);
  for (;;) {
    cv_work_.wait(lk, [&] { return !queue_.empty() || stopping_; });
    // Gather more for a moment: one transaction per batch rather than per record.
    cv_work_.wait_for(lk, kGatherTime,
                      [&] { return queue_.size() >= kBatch || stopping_ || flush_wanted_ > written_; });
    if (queue_.empty()) return;  // stopping, everything written
    batch.swap(queue_);
    lk.unlock();
    write_batch(batch);
    const auto n = batch.size();
    batch.clear();
    lk.lock();
    written_ += n;
    cv_done_.notify_all();
  }
}

void LogsDBSink::write_batch(const std::vector<Log>& batch) noexcept {
  try {
    db_->add_all(batch);
  } catch (const std::exception& e) {
    // The logging facility's own error path: standard error, never the caller.
    std::fprintf(stderr, "Failed to store %zu log records: %s\n", batch.size(), e.what());
  }
}

}  // namespace ruvela::core
