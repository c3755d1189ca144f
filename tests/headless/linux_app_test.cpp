#include "headless/linux_app.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <sstream>
#include <stdexcept>

#include "async/bridge.h"
#include "async/clock.h"
#include "async/loop.h"
#include "utils/log.h"

namespace ruvela::headless {
namespace {

// The stop's wait for the sync layer: a halt that hangs is cancelled after the
// limit (loop time: the test clock jumps there), and the stop goes on.
TEST(HaltWithin, AHangingHaltIsCancelledAfterTheLimitAndFailuresAreLogged) {
  struct Case {
    const char* name;
    std::function<async::Awaitable<void>(bool& cancelled)> halt;
    double elapsed;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"hangs",
       [](bool& cancelled) -> async::Awaitable<void> {
         try {
           co_await async::sleep(3600.0);
         } catch (const async::Cancelled&) {
           cancelled = true;
           throw;
         }
       },
       kSyncHaltTimeout, "While halting syncing: still running after 10 seconds"},
      {"finishes", [](bool&) -> async::Awaitable<void> { co_await async::sleep(1.0); }, 1.0, ""},
      {"fails",
       [](bool&) -> async::Awaitable<void> {
         co_await async::sleep(0.5);
         throw std::runtime_error("disk gone");
       },
       0.5, "While halting syncing"},
  };
  for (const auto& c : cases) {
    std::ostringstream text;
    log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(text)});
    async::TestClock clock;
    async::start();
    bool cancelled = false;
    auto halt = c.halt;
    // Read on the loop as the halt returns: once the loop is idle, the test
    // clock moves on to later timers (the report of an error nobody took).
    double ended_at = -1;
    EXPECT_NO_THROW(async::run([&]() -> async::Awaitable<void> {
                      co_await halt_within([&]() { return halt(cancelled); }, kSyncHaltTimeout, "syncing");
                      ended_at = clock.elapsed();
                    }).result(30.0))
        << c.name;
    EXPECT_NEAR(ended_at, c.elapsed, 0.01) << c.name;
    async::stop();
    EXPECT_EQ(cancelled, c.elapsed == kSyncHaltTimeout) << c.name;
    log::flush();
    if (c.logged.empty()) {
      EXPECT_EQ(text.str().find("While halting"), std::string::npos) << c.name << ": " << text.str();
    } else {
      EXPECT_NE(text.str().find(c.logged), std::string::npos) << c.name << ": " << text.str();
    }
    log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  }
}

}  // namespace
}  // namespace ruvela::headless
