#include "core/logs_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "utils/concealed.h"

namespace ruvela::core {
namespace {

namespace fsys = std::filesystem;

std::string read_file(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fsys::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string numbered_lines(int n, const char* first = "Traceback (most recent call last):") {
  std::string out = first;
  for (int i = 2; i <= n; ++i) out += "\nline " + std::to_string(i);
  return out;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() /
           ("logs_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }
  fsys::path dir_;
};

// The process-wide logger set up on a temporary data folder, its text sink
// writing into a file that stands in for standard error.
class LoggingTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    text_path_ = dir_ / "stderr.txt";
    text_ = std::fopen(text_path_.c_str(), "w");
  }
  void TearDown() override {
    if (logging_) logging_->close();
    log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    log::set_debug_level(0);
    if (text_) std::fclose(text_);
    TempDir::TearDown();
  }
  void set_up(int debug, bool with_db = true) {
    LoggingOptions o;
    o.data_dir = dir_;
    o.debug = debug;
    o.log_to_stderr = true;
    o.text_stream = text_;
    o.skip_logs_pruning = true;
    logging_ = setup_logging(o);
    if (with_db) ASSERT_NE(logging_->db_sink(), nullptr);
  }
  std::string text() {
    log::flush();
    return read_file(text_path_);
  }
  LogsDB& db() {
    logging_->db_sink()->drain();
    return *logging_->db_sink()->db();
  }

  fsys::path text_path_;
  std::FILE* text_ = nullptr;
  std::unique_ptr<Logging> logging_;
};

TEST_F(LoggingTest, TextLineHasLevelTimeModuleFunctionLineAndMessage) {
  set_up(1);
  const int info_line = __LINE__ + 1;
  RLOG_INFO("hello {}", 42);
  const int warn_line = __LINE__ + 1;
  RLOG_WARNING("careful");
  const int debug_line = __LINE__ + 1;
  RLOG_DEBUG("detail");
  const std::string ts = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})";
  const std::regex expected("INFO     " + ts + R"( \[logs_test:TestBody:)" + std::to_string(info_line) +
                            R"(\] hello 42\n)" + "WARNING  " + ts + R"( \[logs_test:TestBody:)" +
                            std::to_string(warn_line) + R"(\] careful\n)" + "DEBUG    " + ts +
                            R"( \[logs_test:TestBody:)" + std::to_string(debug_line) + R"(\] detail\n)");
  const auto got = text();
  EXPECT_TRUE(std::regex_match(got, expected)) << got;
}

TEST_F(LoggingTest, DebugLevelsChooseTextLevelWhileLogsDBKeepsDebugRecords) {
  struct Case {
    int debug;
    bool text_debug, text_trace, db_trace;
  };
  for (const Case c : {Case{0, false, false, false}, Case{1, true, false, false}, Case{2, true, true, true}}) {
    SCOPED_TRACE(c.debug);
    fsys::remove(dir_ / kLogsDBName);
    std::fclose(text_);
    text_ = std::fopen(text_path_.c_str(), "w");
    set_up(c.debug);
    RLOG_TRACE("t-record");
    RLOG_DEBUG("d-record");
    RLOG_INFO("i-record");
    const auto got = text();
    EXPECT_NE(got.find("i-record"), std::string::npos);
    EXPECT_EQ(got.find("d-record") != std::string::npos, c.text_debug);
    EXPECT_EQ(got.find("t-record") != std::string::npos, c.text_trace);
    EXPECT_TRUE(db().has_log({{"message", "d-record"}, {"levelno", 10}}));
    EXPECT_EQ(db().has_log({{"message", "t-record"}, {"levelno", 5}}), c.db_trace);
    logging_->close();
  }
}

TEST_F(LoggingTest, RecordsLandInLogsDBWithTheirColumns) {
  set_up(0);
  const int line = __LINE__ + 1;
  RLOG_WARNING("first {}", "one");
  {
    ScopedLogContext account({.account_id = "acc-1", .email = "a@example.com", .exc_text = {}, .extras = {}});
    RLOG_INFO("from a syncer");
  }
  log_run_header("3.2.11", "linux", "box", {{"debug", 0}});
  RLOG_EXCEPTION(std::make_exception_ptr(std::runtime_error("boom")), "While testing");

  auto rows = db().logs.select_all({}, {}, {.order_by = "id"});
  ASSERT_EQ(rows.size(), 4u);
  const auto& r = rows[0];
  EXPECT_EQ(r.get<std::int64_t>("id"), 1);
  EXPECT_EQ(r.get<std::int64_t>("run_id"), 1);  // the run's first record has id == run_id
  EXPECT_FALSE(r.get<std::string>("threadName").empty());
  EXPECT_NEAR(r.get<double>("created"), std::chrono::duration<double>(
                                            std::chrono::system_clock::now().time_since_epoch()).count(), 60);
  EXPECT_EQ(r.get<std::int64_t>("levelno"), 30);
  EXPECT_EQ(r.get<std::string>("module"), "logs_test");
  EXPECT_EQ(r.get<std::string>("funcName"), "TestBody");
  EXPECT_EQ(r.get<std::int64_t>("lineno"), line);
  EXPECT_EQ(r.get<std::string>("message"), "first one");
  for (const char* col : {"exc_text", "stack_info", "task_name", "account_id", "email", "extras"}) {
    EXPECT_TRUE(r[col].is_null()) << col;
  }
  EXPECT_EQ(rows[1].get<std::string>("account_id"), "acc-1");
  EXPECT_EQ(rows[1].get<std::string>("email"), "a@example.com");
  EXPECT_EQ(rows[2].get<std::string>("message"), "Core(app_version=3.2.11, platform=linux) initialized");
  EXPECT_EQ(nlohmann::json::parse(rows[2].get<std::string>("extras")),
            nlohmann::json::parse(R"({"app_version":"3.2.11","platform":"linux","machine_name":"box",
                                      "env":{"debug":0}})"));
  EXPECT_EQ(rows[3].get<std::string>("message"), "While testing");
  EXPECT_NE(rows[3].get<std::string>("exc_text").find("boom"), std::string::npos);
  // The traceback follows its line in the text output.
  EXPECT_TRUE(std::regex_search(text(), std::regex(R"(\] While testing\n.*boom\n$)")));

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / kLogsDBName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(db().get_first("PRAGMA journal_mode")->get<std::string>(0), "off");
  EXPECT_EQ(db().get_first("PRAGMA synchronous")->get<std::int64_t>(0), 0);
  EXPECT_EQ(db().get_first("PRAGMA auto_vacuum")->get<std::int64_t>(0), 2);  // incremental
}

TEST_F(LoggingTest, ALoneRecordIsStoredWithoutAnyoneDraining) {
  set_up(0);
  RLOG_INFO("one quiet line");
  // The writer must wake for a single record, not only for a full batch. It
  // gathers for a few milliseconds; allow a real thread plenty of time.
  auto* db = logging_->db_sink()->db();
  bool stored = false;
  for (int i = 0; i < 500 && !stored; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stored = db->has_log({{"message", "one quiet line"}});
  }
  EXPECT_TRUE(stored);
}

TEST_F(LoggingTest, SecretsNeverReachEitherOutput) {
  set_up(1);
  const std::string secret = "tok-9f8e7d6c5b4a-SECRET";
  const utils::ConcealedStr token(secret);
  RLOG_INFO("refreshed token {}", token);
  RLOG_DEBUG("token {} for {}", token, "acc");
  const auto got = text();
  EXPECT_EQ(got.find(secret), std::string::npos);
  EXPECT_NE(got.find("refreshed token '***'"), std::string::npos);
  EXPECT_TRUE(db().has_log({{"message", "refreshed token '***'"}}));
  logging_->close();
  EXPECT_EQ(read_file(dir_ / kLogsDBName).find(secret), std::string::npos);
}

TEST_F(LoggingTest, LeftoverNewOutTxtReplacesOutTxtAndCorruptLogsDBIsRecreated) {
  write_file(dir_ / kOutTxtName, "old text");
  write_file(dir_ / kNewOutTxtName, "pruned copy");
  write_file(dir_ / kLogsDBName, std::string(8192, 'x'));
  set_up(0);
  EXPECT_EQ(read_file(dir_ / kOutTxtName), "pruned copy");
  EXPECT_FALSE(fsys::exists(dir_ / kNewOutTxtName));
  EXPECT_NE(text().find("While opening logs database"), std::string::npos);
  EXPECT_EQ(db().count(), 0);  // the error above went to the text sink only: the new db came after it
  RLOG_INFO("works");
  EXPECT_EQ(db().count(), 1);
  // The damaged file was moved aside, not deleted.
  int kept = 0;
  for (const auto& entry : fsys::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("logs.db.corrupt-")) {
      ++kept;
      EXPECT_EQ(read_file(entry.path()), std::string(8192, 'x'));
    }
  }
  EXPECT_EQ(kept, 1);
}

// Only damage replaces logs.db: anything else in its place is left as it is,
// and logging goes on to the text sink.
TEST_F(LoggingTest, LogsDBThatCannotBeOpenedIsLeftAloneAndLoggingGoesOn) {
  struct Case {
    const char* name;
    std::function<void(const fsys::path&)> plant;
    std::string reason;
  };
  const auto target = dir_ / "target.txt";
  const std::vector<Case> cases = {
      {"a folder", [](const fsys::path& p) { fsys::create_directory(p); write_file(p / "x", "kept"); }, "Is a directory"},
      {"an empty folder", [](const fsys::path& p) { fsys::create_directory(p); }, "Is a directory"},
      {"a symbolic link", [&](const fsys::path& p) { fsys::create_symlink(target, p); }, "symbolic link"},
  };
  for (const auto& c : cases) {
    write_file(target, "the user's text");
    ::chmod(target.c_str(), 0644);
    const auto path = dir_ / kLogsDBName;
    c.plant(path);
    const auto type_before = fsys::symlink_status(path).type();
    set_up(0, /*with_db=*/false);
    EXPECT_EQ(logging_->db_sink(), nullptr) << c.name;
    RLOG_INFO("still logging");
    const auto t = text();
    EXPECT_NE(t.find("While adding LogsDBHandler"), std::string::npos) << c.name << ": " << t;
    EXPECT_NE(t.find(c.reason), std::string::npos) << c.name << ": " << t;
    EXPECT_NE(t.find("still logging"), std::string::npos) << c.name;
    EXPECT_EQ(fsys::symlink_status(path).type(), type_before) << c.name;
    EXPECT_EQ(read_file(target), "the user's text") << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
    logging_->close();
    logging_.reset();
    fsys::remove_all(path);
  }
}

TEST(ShortenTraceback, KeepsHeadAndTailOfLongSections) {
  struct Case {
    std::string in;
    std::string out;
  };
  auto lines = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "\nline " + std::to_string(i);
    return s;
  };
  const std::string head = "Traceback (most recent call last):";
  const std::string sixty = numbered_lines(60);
  const std::string sixty_short = head + lines(2, 20) + "\n**[Truncated 20 lines]**" + lines(41, 60);
  const std::vector<Case> cases = {
      {numbered_lines(50), numbered_lines(50)},
      {sixty, sixty_short},
      {numbered_lines(3) + "\n" + sixty, numbered_lines(3) + "\n" + sixty_short},  // sections apart
      {"RuntimeError: one line", "RuntimeError: one line"},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_traceback(c.in), c.out);
}

class LogsDBPrune : public TempDir {
 protected:
  // Rows 1..n of an earlier run; `tracebacks` gives the ids with exc_text.
  std::unique_ptr<LogsDB> fill(int n, const std::set<int>& tracebacks) {
    auto db = open_logs_db(dir_ / kLogsDBName);
    std::vector<Log> logs;
    for (int i = 1; i <= n; ++i) {
      Log l{.threadName = "T", .created = 1.0 * i, .levelno = 20, .message = "m" + std::to_string(i)};
      if (tracebacks.contains(i)) l.exc_text = "Traceback";
      logs.push_back(l);
    }
    db->add_all(logs);
    return db;
  }
  std::vector<std::int64_t> ids(LogsDB& db) {
    std::vector<std::int64_t> out;
    for (const auto& r : db.logs.select_all({"id"}, {}, {.order_by = "id"})) out.push_back(r.get<std::int64_t>(0));
    return out;
  }
};

TEST_F(LogsDBPrune, DeletesOldestRowsSparingTracebacksAndTheRunsFirstRow) {
  fill(5, {});
  auto db = open_logs_db(dir_ / kLogsDBName);  // a new run: run id 6
  ASSERT_EQ(db->run_id(), 6);
  std::vector<Log> logs;
  for (int i = 0; i < 10; ++i) logs.push_back({.threadName = "T", .created = 1, .levelno = 20});
  logs[2].exc_text = "Traceback";  // id 8
  db->add_all(logs);               // ids 6..15
  EXPECT_FALSE(db->prune_logs(15));
  EXPECT_TRUE(db->prune_logs(11));  // 4 over: ids 1..4 go
  EXPECT_EQ(ids(*db), (std::vector<std::int64_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_TRUE(db->prune_logs(8));  // 3 over: 5, 7, 9 go; 6 is the run's first, 8 has a traceback
  EXPECT_EQ(ids(*db), (std::vector<std::int64_t>{6, 8, 10, 11, 12, 13, 14, 15}));
}

TEST_F(LogsDBPrune, SecondPassTakesTracebacksWhenTooFewOtherRows) {
  auto db = fill(10, {2, 3, 4, 5, 6, 7, 8, 9});  // run id 11 in a later run; here run id 1
  EXPECT_TRUE(db->prune_logs(4));
  // First pass: only 10 is a candidate (1 is the run's id): too few, nothing.
  // Second pass over all but id 1: 6 deleted (2..7).
  EXPECT_EQ(ids(*db), (std::vector<std::int64_t>{1, 8, 9, 10}));
}

// A pruner's sleep that the test steps by hand.
class ManualSleep {
 public:
  LogsPruner::Sleep fn() {
    return [this](std::chrono::seconds d) {
      std::unique_lock lk(m_);
      delays_.push_back(d.count());
      cv_.notify_all();
      cv_.wait(lk, [&] { return allowed_ > 0 || ended_; });
      if (ended_) return false;
      --allowed_;
      return true;
    };
  }
  // Lets the sleeping pruner go on, then waits until it sleeps again.
  void step() {
    std::unique_lock lk(m_);
    const auto n = delays_.size();
    ++allowed_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return delays_.size() > n; });
  }
  void wait_first() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !delays_.empty(); });
  }
  void end() {
    std::lock_guard lk(m_);
    ended_ = true;
    cv_.notify_all();
  }
  std::vector<long> delays() {
    std::lock_guard lk(m_);
    return delays_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<long> delays_;
  int allowed_ = 0;
  bool ended_ = false;
};

TEST_F(LogsDBPrune, PrunerPrunesDBAndKeepsNewestPartOfOutTxtOnItsSchedule) {
  auto db = fill(30, {});
  LogsDBSink sink(std::move(db));
  ManualSleep sleep;
  const auto out = dir_ / kOutTxtName;
  std::string content;
  for (int i = 0; i < 400; ++i) content += fmt::format("line {:04}\n", i);  // 10 bytes each
  write_file(out, content);

  LogsPruner::Options o;
  o.max_rows = 10;
  o.text_path = out;
  o.copy_path = dir_ / kNewOutTxtName;
  o.max_text_bytes = 1000;
  o.sleep = sleep.fn();
  LogsPruner pruner(&sink, o);
  sleep.wait_first();
  EXPECT_EQ(sink.db()->count(), 30);  // nothing before the first delay
  sleep.step();
  EXPECT_EQ(sink.db()->count(), 10);
  EXPECT_EQ(read_file(out), content.substr(content.size() - 1000));
  EXPECT_FALSE(fsys::exists(dir_ / kNewOutTxtName));

  pruner.stop_text_pruning();
  write_file(out, content);
  sleep.step();
  EXPECT_EQ(read_file(out), content);
  EXPECT_EQ(sleep.delays(), (std::vector<long>{60, 1200, 1200}));
  sleep.end();
  pruner.stop();
}

TEST_F(TempDir, PruneTextFileCopiesInChunksAndLeavesSmallFilesAlone) {
  const auto out = dir_ / "out.txt";
  const auto copy = dir_ / "new-out.txt";
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  write_file(out, content);
  EXPECT_FALSE(prune_text_file(out, copy, 1000, 64));
  EXPECT_TRUE(prune_text_file(out, copy, 333, 64));  // not a multiple of the chunk
  EXPECT_EQ(read_file(out), content.substr(1000 - 333));
  EXPECT_FALSE(prune_text_file(dir_ / "missing.txt", copy, 10, 64));
}

}  // namespace
}  // namespace ruvela::core
