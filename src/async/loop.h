#pragma once
// The core loop: one io_context run by the thread "CoreLoopThread". Every core
// object belongs to that thread and takes no locks; other threads reach it only
// through the bridges in bridge.h. Blocking work goes to a 64-thread pool.
//
// Lifecycle: absent -> set (init on CoreLoopThread) -> running -> stopping
// (pending tasks cancelled and awaited) -> closed and absent. start() and stop()
// may be repeated (tests do), one loop at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace ruvela::async {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// Seconds a failed task's error may stay unretrieved before it is reported.
inline constexpr double kLogDelay = 3.0;
// Workers of the blocking-call pool.
inline constexpr int kPoolThreads = 64;

struct LoopOptions {
  bool debug = true;                // record where tasks were created
  bool log_destroy_pending = true;  // report tasks destroyed while pending
};

// Starts "CoreLoopThread", which creates the loop and runs it; returns once the
// loop exists. Fails with std::logic_error("coreloop has already been set")
// when a loop exists.
void start(LoopOptions options = {});

// Stops the loop: pending tasks are cancelled and awaited, then the loop closes.
// Returns when it is closed, at once when there is none. Never call it on the
// loop thread.
void stop();

// Blocks until the loop thread of the last start() has ended (at once if none).
void join();

// Blocks until a loop exists.
void wait_for_set_loop();

// True exactly when a loop exists and the calling thread runs it.
bool is_inside();

// The loop's executor and pool; only while a loop exists.
Executor executor();
boost::asio::thread_pool& pool();

bool debug_mode();
void set_debug_mode(bool on);
bool log_destroy_pending();

// What the loop's error handler receives.
struct ErrorReport {
  std::string message;       // e.g. "Task exception was never retrieved after 3.0 seconds"
  std::exception_ptr error;  // may be null
  std::string origin;        // where the task or future was created, when known
};
using ErrorHandler = std::function<void(const ErrorReport&)>;

// Replaces the error handler (any thread); an empty handler restores the
// default, which writes the report to the log at error level.
void set_error_handler(ErrorHandler handler);
void report_error(const ErrorReport& report);

// Text of an error for logs: "TypeName: what".
std::string describe(const std::exception_ptr& e);

namespace detail {
// The loop's context, or null when there is no loop. Thread-safe.
std::shared_ptr<boost::asio::io_context> context();
// Runs `job` on the loop: at once when called on it, queued as early work when no
// loop exists yet, posted otherwise.
void send_job(std::function<void()> job);
// Work handed to another thread that will post back to the loop; the test
// clock does not jump while any is outstanding.
void external_begin();
void external_end();
}  // namespace detail

// Posts `h` to the loop from any thread; false when there is no loop.
template <class H>
bool post_to_loop(H&& h) {
  auto ctx = detail::context();
  if (!ctx) return false;
  boost::asio::post(*ctx, std::forward<H>(h));
  return true;
}

}  // namespace ruvela::async
