#include "async/loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "async/bridge.h"
#include "async/clock.h"
#include "async/task.h"
#include "utils/log.h"
#include "utils/log_context.h"

namespace ruvela::async {
namespace {

struct Loop {
  std::shared_ptr<boost::asio::io_context> ctx = std::make_shared<boost::asio::io_context>(1);
  std::unique_ptr<boost::asio::thread_pool> pool;
  // The pool's threads: ours, so that each carries its own name in a thread
  // dump ("Worker-<n>"); the pool itself starts none.
  std::vector<std::thread> workers;
  std::atomic<bool> debug{true};
  bool log_destroy_pending = true;
  bool stop_requested = false;  // loop thread only
};

std::mutex g_mutex;  // guards g_loop, g_early and g_thread's start
std::condition_variable g_cv;
std::shared_ptr<Loop> g_loop;
std::vector<std::function<void()>> g_early;
std::thread g_thread;
std::mutex g_join_mutex;
std::atomic<int> g_external{0};
thread_local bool t_loop_thread = false;
thread_local boost::asio::io_context* t_ctx = nullptr;  // the loop's, on its thread

std::mutex g_handler_mutex;
ErrorHandler g_handler;

std::shared_ptr<Loop> current() {
  std::lock_guard lk(g_mutex);
  return g_loop;
}

// Creates the loop on the calling thread and hands it the early work.
std::shared_ptr<Loop> init(const LoopOptions& options) {
  std::lock_guard lk(g_mutex);
  if (g_loop) throw std::logic_error("coreloop has already been set");
  auto loop = std::make_shared<Loop>();
  loop->debug = options.debug;
  loop->log_destroy_pending = options.log_destroy_pending;
  loop->pool = std::make_unique<boost::asio::thread_pool>(0);
  for (int n = 0; n < kPoolThreads; ++n) {
    loop->workers.emplace_back([pool = loop->pool.get(), n] {
      const std::string name = "Worker-" + std::to_string(n);
      pthread_setname_np(pthread_self(), name.c_str());
      pool->attach();
    });
  }
  // Pool jobs of an earlier loop that stopped before their results came back
  // never reported their end; none of them can run any more (that pool was
  // joined), so a new loop counts from zero. A leftover count would keep a
  // test clock from ever moving.
  g_external.store(0);
  g_loop = loop;
  t_loop_thread = true;
  t_ctx = loop->ctx.get();
  for (auto& job : g_early) boost::asio::post(*loop->ctx, std::move(job));
  g_early.clear();
  g_cv.notify_all();
  return loop;
}

void close(const std::shared_ptr<Loop>& loop) {
  std::lock_guard lk(g_mutex);
  t_loop_thread = false;
  t_ctx = nullptr;
  if (g_loop == loop) g_loop.reset();
  g_cv.notify_all();
}

// Runs handlers until a stop is requested. With a test clock, time moves only
// when nothing is ready to run and no pool work is outstanding.
void run_until_stopped(Loop& loop) {
  auto& ctx = *loop.ctx;
  auto* clock = TestClock::current();
  if (!clock) {
    ctx.run();
    return;
  }
  while (!loop.stop_requested) {
    if (ctx.poll() > 0) continue;
    if (loop.stop_requested) break;
    if (g_external.load() == 0) {
      if (clock->fire_next()) continue;
      clock->settle();
    }
    ctx.run_one();
  }
}

// After a stop: cancel what is pending and let it unwind (bounded), then stop the pool.
void shut_down(Loop& loop) {
  auto& ctx = *loop.ctx;
  ctx.restart();
  // Cancellation is emitted from inside the loop's run context: Asio forwards it
  // to the coroutine with dispatch, which must run inline, not be queued behind
  // the coroutine's own completion.
  boost::asio::post(ctx, [] { TaskCore::cancel_all(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (TaskCore::pending_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    if (ctx.poll() > 0) continue;
    if (auto* clock = TestClock::current(); clock && clock->fire_next()) continue;
    ctx.run_one_for(std::chrono::milliseconds(50));
  }
  if (TaskCore::pending_count() > 0) {
    RLOG_ERROR("{} tasks still pending after the loop stopped", TaskCore::pending_count());
  }
  ctx.poll();
  loop.pool->stop();
  for (auto& worker : loop.workers) worker.join();
  loop.workers.clear();
  ctx.poll();
  if (auto* clock = TestClock::current()) clock->drop_all();
}

void thread_main(LoopOptions options, std::exception_ptr* init_error, bool* init_done) {
  pthread_setname_np(pthread_self(), "CoreLoopThread");
  std::shared_ptr<Loop> loop;
  try {
    loop = init(options);
  } catch (...) {
    std::lock_guard lk(g_mutex);
    *init_error = std::current_exception();
    *init_done = true;
    g_cv.notify_all();
    return;
  }
  {
    std::lock_guard lk(g_mutex);
    *init_done = true;
  }
  g_cv.notify_all();
  auto guard = boost::asio::make_work_guard(*loop->ctx);
  run_until_stopped(*loop);
  guard.reset();
  shut_down(*loop);
  close(loop);
}

}  // namespace

void start(LoopOptions options) {
  std::exception_ptr init_error;
  bool init_done = false;
  {
    std::lock_guard lk(g_mutex);
    if (g_loop) throw std::logic_error("coreloop has already been set");
  }
  join();  // a previous loop thread that already ended
  {
    std::lock_guard jl(g_join_mutex);
    g_thread = std::thread(thread_main, options, &init_error, &init_done);
  }
  std::unique_lock lk(g_mutex);
  g_cv.wait(lk, [&] { return init_done; });
  if (init_error) {
    lk.unlock();
    join();
    std::rethrow_exception(init_error);
  }
}

void stop() {
  detail::assert_outside_loop("stop");
  std::unique_lock lk(g_mutex);
  auto loop = g_loop;
  if (!loop) return;
  boost::asio::post(*loop->ctx, [loop] {
    loop->stop_requested = true;
    loop->ctx->stop();
  });
  g_cv.wait(lk, [&] { return g_loop != loop; });
  lk.unlock();
  join();
}

void join() {
  std::lock_guard jl(g_join_mutex);
  if (g_thread.joinable() && g_thread.get_id() != std::this_thread::get_id()) g_thread.join();
}

void wait_for_set_loop() {
  std::unique_lock lk(g_mutex);
  g_cv.wait(lk, [] { return g_loop != nullptr; });
}

bool is_inside() { return t_loop_thread; }

Executor executor() {
  if (t_ctx) return t_ctx->get_executor();
  auto loop = current();
  if (!loop) throw LoopClosed();
  return loop->ctx->get_executor();
}

boost::asio::thread_pool& pool() {
  auto loop = current();
  if (!loop) throw LoopClosed();
  return *loop->pool;
}

bool debug_mode() {
  auto loop = current();
  return loop && loop->debug;
}

void set_debug_mode(bool on) {
  if (auto loop = current()) loop->debug = on;
}

bool log_destroy_pending() {
  auto loop = current();
  return !loop || loop->log_destroy_pending;
}

void set_error_handler(ErrorHandler handler) {
  std::lock_guard lk(g_handler_mutex);
  g_handler = std::move(handler);
}

void report_error(const ErrorReport& report) {
  ErrorHandler handler;
  {
    std::lock_guard lk(g_handler_mutex);
    handler = g_handler;
  }
  if (handler) {
    handler(report);
    return;
  }
  // The error and where its task was made are the record's traceback.
  std::string trace = report.error ? describe(report.error) : std::string();
  if (!report.origin.empty()) trace += (trace.empty() ? "created at " : "\ncreated at ") + report.origin;
  if (trace.empty()) {
    RLOG_ERROR("{}", report.message);
  } else {
    RLOG_ERROR_TRACE(trace, "{}", report.message);
  }
}

std::string describe(const std::exception_ptr& e) {
  if (!e) return "";
  auto type_name = [](const std::type_info* ti) -> std::string {
    if (!ti) return "unknown";
    int status = 0;
    char* name = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : ti->name();
    std::free(name);
    return out;
  };
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return type_name(&typeid(ex)) + ": " + ex.what();
  } catch (...) {
    return type_name(abi::__cxa_current_exception_type());
  }
}

namespace detail {

void assert_outside_loop(const char* what) {
  if (t_loop_thread) {
    std::fprintf(stderr, "fatal: %s blocks on the core loop and was called on the loop thread\n", what);
    std::abort();
  }
}

std::shared_ptr<boost::asio::io_context> context() {
  auto loop = current();
  return loop ? loop->ctx : nullptr;
}

void send_job(std::function<void()> job) {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lk(g_mutex);
    if (!g_loop) {
      g_early.push_back(std::move(job));
      return;
    }
    loop = g_loop;
  }
  if (t_loop_thread) job();
  else boost::asio::post(*loop->ctx, std::move(job));
}

void external_begin() { g_external.fetch_add(1); }
void external_end() { g_external.fetch_sub(1); }

}  // namespace detail

// ---- AutoResult ----

namespace {
thread_local bool t_auto_active = false;
thread_local std::chrono::steady_clock::time_point t_auto_deadline;
}  // namespace

AutoResult::AutoResult(double timeout) : prev_active_(t_auto_active), prev_deadline_(t_auto_deadline) {
  t_auto_active = true;
  t_auto_deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
}

AutoResult::~AutoResult() {
  t_auto_active = prev_active_;
  t_auto_deadline = prev_deadline_;
}

std::optional<double> AutoResult::remaining() {
  if (!t_auto_active) return std::nullopt;
  return std::chrono::duration<double>(t_auto_deadline - std::chrono::steady_clock::now()).count();
}

}  // namespace ruvela::async
