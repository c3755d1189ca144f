#include "core/logs_setup.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "fs/file_ops.h"
#include "utils/log.h"

namespace ruvela::core {

// ---------------------------------------------------------------- TextSink

void TextSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  if (const LogContext* ctx = ScopedLogContext::current(); ctx && ctx->exc_text) {
    // The traceback follows the line, each on its own lines.
    const auto& exc = *ctx->exc_text;
    buf.append(exc.data(), exc.data() + exc.size());
    buf.push_back('\n');
  }
  std::fwrite(buf.data(), 1, buf.size(), stream_);
}

void TextSink::flush_() { std::fflush(stream_); }

spdlog::level::level_enum text_level(int debug) {
  return debug <= 0 ? spdlog::level::info : debug == 1 ? spdlog::level::debug : spdlog::level::trace;
}

// ---------------------------------------------------------------- out.txt

bool prune_text_file(const std::filesystem::path& text_path, const std::filesystem::path& copy_path,
                     std::uintmax_t max_bytes, std::size_t chunk) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(text_path, ec);
  if (ec || size <= max_bytes) return false;
  {
    std::ifstream in(text_path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "open out txt");
    in.seekg(static_cast<std::streamoff>(size - max_bytes));
    const int fd = ::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open out txt copy");
    std::vector<char> buf(chunk);
    std::uintmax_t left = max_bytes;
    while (left > 0 && in) {
      in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uintmax_t>(chunk, left)));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      for (std::size_t done = 0; done < got;) {
        const auto w = ::write(fd, buf.data() + done, got - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          const int err = errno;
          ::close(fd);
          throw std::system_error(err, std::generic_category(), "write out txt copy");
        }
        done += static_cast<std::size_t>(w);
      }
      left -= got;
    }
    ::close(fd);
  }
  try {
    fs::move_reg(copy_path, text_path);
  } catch (const std::exception& e) {
    RLOG_ERROR("While replacing out txt with the pruned copy: {}", e.what());
    return false;
  }
  return true;
}

void redirect_std_streams(const std::filesystem::path& path) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open out txt");
  const bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  const int err = errno;
  ::close(fd);
  if (!ok) throw std::system_error(err, std::generic_category(), "redirect to out txt");
}

// ---------------------------------------------------------------- LogsPruner

LogsPruner::LogsPruner(LogsDBSink* sink, Options options)
    : sink_(sink), options_(std::move(options)), text_in_use_(!options_.text_path.empty()) {
  thread_ = std::thread([this] { run(); });
}

LogsPruner::~LogsPruner() { stop(); }

void LogsPruner::stop() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void LogsPruner::stop_text_pruning() {
  std::lock_guard lk(m_);
  text_in_use_ = false;
}

bool LogsPruner::real_sleep(std::chrono::seconds d) {
  std::unique_lock lk(m_);
  return !cv_.wait_for(lk, d, [&] { return stop_; });
}

void LogsPruner::run() {
  ::prctl(PR_SET_NAME, "LogsPruner", 0, 0, 0);
  auto sleep = [&](std::chrono::seconds d) {
    if (options_.sleep) {
      if (!options_.sleep(d)) return false;
      std::lock_guard lk(m_);
      return !stop_;
    }
    return real_sleep(d);
  };
  if (!sleep(kFirstPruneDelay)) return;
  for (;;) {
    run_pass();
    if (!sleep(kPruneInterval)) return;
  }
}

void LogsPruner::run_pass() noexcept {
  try {
    if (LogsDB* db = sink_ ? sink_->db() : nullptr) {
      RLOG_DEBUG("Pruning logs DB...");
      // The sink's queue first, so that the count covers what was logged.
      sink_->drain();
      db->prune_logs(options_.max_rows);
      RLOG_DEBUG("...done pruning logs DB.");
    }
  } catch (const std::exception& e) {
    RLOG_ERROR("While pruning logs DB: {}", e.what());
  }
  try {
    bool in_use;
    {
      std::lock_guard lk(m_);
      in_use = text_in_use_;
    }
    if (in_use) {
      RLOG_DEBUG("Pruning out.txt...");
      if (prune_text_file(options_.text_path, options_.copy_path, options_.max_text_bytes) &&
          options_.reopen_std_streams) {
        redirect_std_streams(options_.text_path);
      }
      RLOG_DEBUG("...done pruning out.txt.");
    }
  } catch (const std::exception& e) {
    RLOG_ERROR("While pruning out txt: {}", e.what());
  }
}

// ---------------------------------------------------------------- crash dumps

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxCrashFrames = 64;

void write_text(const char* text) {
  for (std::size_t done = 0, size = std::strlen(text); done < size;) {
    const ssize_t n = ::write(STDERR_FILENO, text + done, size - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Only async-signal-safe calls (backtrace was called once at install, so it
// allocates nothing here). The handler was reset to the default on entry
// (SA_RESETHAND): raising the signal again ends the process by it.
void on_fatal_signal(int sig) {
  char header[64];
  const char* name = sigabbrev_np(sig);
  int len = 0;
  // No snprintf: write the number by hand.
  char digits[12];
  int n = sig, d = 0;
  do {
    digits[d++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && d < 11);
  const char* prefix = "Fatal signal ";
  for (const char* p = prefix; *p; ++p) header[len++] = *p;
  while (d > 0) header[len++] = digits[--d];
  header[len++] = ' ';
  header[len++] = '(';
  for (const char* p = name ? name : "?"; *p && len < 56; ++p) header[len++] = *p;
  header[len++] = ')';
  header[len++] = '\n';
  header[len] = '\0';
  write_text(header);
  void* frames[kMaxCrashFrames];
  const int count = ::backtrace(frames, kMaxCrashFrames);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  ::raise(sig);
}

}  // namespace

void install_crash_dumps() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first call loads what backtrace needs; in the handler it must not allocate.
    void* warm[1];
    (void)::backtrace(warm, 1);
    // A stack of its own, so that a stack overflow on this thread can still
    // be reported; one that is set already (a sanitizer's) is kept, as its
    // owner frees it when the thread ends.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
      static std::vector<char> alt_stack(std::max<std::size_t>(static_cast<std::size_t>(SIGSTKSZ), 65536));
      stack_t ss{};
      ss.ss_sp = alt_stack.data();
      ss.ss_size = alt_stack.size();
      ::sigaltstack(&ss, nullptr);
    }
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int sig : kCrashSignals) ::sigaction(sig, &sa, nullptr);
  });
}

// ---------------------------------------------------------------- set-up

Logging::~Logging() { close(); }

void Logging::close() {
  if (pruner_) pruner_->stop();
  pruner_.reset();
  if (db_sink_) {
    auto& sinks = log::logger().sinks();
    std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(db_sink_));
    db_sink_->close();
  }
}

std::unique_ptr<Logging> setup_logging(const LoggingOptions& options) noexcept {
  auto result = std::make_unique<Logging>();
  try {
    const auto out_txt = options.data_dir / kOutTxtName;
    const auto new_out_txt = options.data_dir / kNewOutTxtName;
    std::error_code ec;
    if (std::filesystem::exists(new_out_txt, ec)) {
      // A pruning pass was interrupted: its copy is the newest complete text.
      try {
        fs::move_reg(new_out_txt, out_txt);
      } catch (const std::exception&) {
      }
    }
    auto& logger = log::logger();
    logger.set_level(options.debug >= 2 ? spdlog::level::trace : spdlog::level::debug);
    log::set_sinks({});

    const bool detached = !options.log_to_stderr;
    if (detached) redirect_std_streams(out_txt);
    if (!detached || options.text_sink_when_detached) {
      result->text_sink_ = std::make_shared<TextSink>(detached ? stderr : options.text_stream);
      result->text_sink_->set_level(text_level(options.debug));
      log::set_sinks({result->text_sink_});
    }

    try {
      auto db = open_logs_db(options.data_dir / kLogsDBName);
      result->db_sink_ = std::make_shared<LogsDBSink>(std::move(db));
      std::vector<spdlog::sink_ptr> sinks = logger.sinks();
      sinks.push_back(result->db_sink_);
      log::set_sinks(std::move(sinks));
    } catch (const std::exception& e) {
      RLOG_ERROR("While adding LogsDBHandler: {}", e.what());
    }

    if (!options.skip_logs_pruning) {
      LogsPruner::Options po;
      if (detached) {
        po.text_path = out_txt;
        po.copy_path = new_out_txt;
        po.reopen_std_streams = true;
      }
      po.sleep = options.prune_sleep;
      result->pruner_ = std::make_unique<LogsPruner>(result->db_sink_.get(), std::move(po));
    }
    install_crash_dumps();
  } catch (const std::exception& e) {
    RLOG_ERROR("While setting up logging: {}", e.what());
  }
  return result;
}

void log_run_header(const std::string& app_version, const std::string& platform, const std::string& machine_name,
                    const nlohmann::ordered_json& env) {
  LogContext context;
  context.extras = {{"app_version", app_version}, {"platform", platform}, {"machine_name", machine_name},
                    {"env", env}};
  ScopedLogContext scope(std::move(context));
  RLOG_INFO("Core(app_version={}, platform={}) initialized", app_version, platform);
}

}  // namespace ruvela::core
