#include "api/api_function.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>

#include <future>
#include <thread>

#include "api/build_from.h"
#include "api/error.h"
#include "async/loop_fixture.h"

namespace ruvela::api {
namespace {

using async::Awaitable;

class ApiTest : public async::testing::LoopTest {};

struct AlreadyAdded : Error {
  explicit AlreadyAdded(std::string account) : Error("Account has already been added"), account(std::move(account)) {}
  std::string_view type() const override { return "ExistingAccountError"; }
  std::string account;

 protected:
  void add_fields(nlohmann::ordered_json& j) const override { j["account"] = account; }
};

TEST_F(ApiTest, CallsMadeBeforeTheProviderWaitForIt) {
  APIFunction<int(int)> twice{"twice"};
  // A caller on another thread, before anything is provided.
  auto early = std::async(std::launch::async, [&] { return twice.blocking(21); });
  auto on_loop_result = async::run([&]() -> Awaitable<int> { co_return co_await twice(5); });
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto provided = twice.provide([](int x) -> Awaitable<int> { co_return x * 2; });
  auto ignored = twice.provide([](int x) -> Awaitable<int> { co_return -1; });  // one is in place: it counts
  EXPECT_EQ(early.get(), 42);
  EXPECT_EQ(on_loop_result.result(10), 10);
  EXPECT_EQ(twice.blocking(1), 2);
}

TEST_F(ApiTest, PlainImplementationsRunOnThePoolAndErrorsPassThrough) {
  APIFunction<std::string(std::string)> whoami{"whoami"};
  auto provided = whoami.provide_plain([](std::string account) -> std::string {
    if (account == "dup") throw AlreadyAdded(account);
    return async::is_inside() ? "loop" : "pool";
  });
  EXPECT_EQ(whoami.blocking("a"), "pool");
  try {
    whoami.blocking("dup");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.to_json().dump(),
              R"({"type":"ExistingAccountError","message":"Account has already been added","account":"dup"})");
  }
}

TEST(ApiProvide, ProvidingBeforeTheLoopExistsWorks) {
  async::TestClock clock;
  APIFunction<int()> answer{"answer"};
  auto provided = answer.provide([]() -> Awaitable<int> { co_return 42; });
  async::start();
  EXPECT_EQ(answer.blocking(), 42);
  async::stop();
}

// The owner's handle withdraws what it provided, and only that: a layer that
// stops and starts again in one process provides anew, and no call reaches an
// implementation whose owner is gone.
TEST_F(ApiTest, AProvisionWithdrawsItsOwnImplementationWhenDestroyed) {
  APIFunction<int()> answer{"answer"};
  auto first = std::make_unique<Provision>(answer.provide([]() -> Awaitable<int> { co_return 1; }));
  auto ignored = std::make_unique<Provision>(answer.provide([]() -> Awaitable<int> { co_return 2; }));
  EXPECT_EQ(answer.blocking(), 1);
  ignored.reset();  // withdraws nothing: its implementation was never in place
  EXPECT_EQ(answer.blocking(), 1);
  first.reset();
  EXPECT_FALSE(async::call([&] { return answer.is_provided(); }).result(10));
  // A call now waits for the next owner.
  auto waiting = std::async(std::launch::async, [&] { return answer.blocking(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  Provision second = answer.provide([]() -> Awaitable<int> { co_return 3; });
  EXPECT_EQ(waiting.get(), 3);
  // Moving the handle moves the hold; the moved-from one withdraws nothing.
  Provision moved = std::move(second);
  second.reset();
  EXPECT_EQ(answer.blocking(), 3);
  moved.reset();
  EXPECT_FALSE(async::call([&] { return answer.is_provided(); }).result(10));
}

struct Source {
  std::string id;
  std::string email;
  int extra = 0;
};
BOOST_DESCRIBE_STRUCT(Source, (), (id, email, extra))
struct Target {
  std::string id;
  std::string email;
  bool initialized = false;
};
BOOST_DESCRIBE_STRUCT(Target, (), (id, email, initialized))

TEST(ApiRecords, BuildFromCopiesSharedFieldsOrOnlyTheNamedOnes) {
  Source s{"1", "a@b", 7};
  auto all = build_from<Target>(s);
  EXPECT_EQ(all.id, "1");
  EXPECT_EQ(all.email, "a@b");
  auto some = build_from<Target>(s, {"id"});
  EXPECT_EQ(some.id, "1");
  EXPECT_EQ(some.email, "");
  EXPECT_THROW(build_from<Target>(s, {"initialized"}), std::invalid_argument);
}

}  // namespace
}  // namespace ruvela::api
