#include "work/work.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "async/loop_fixture.h"
#include "utils/concealed.h"
#include "utils/errors.h"

namespace ruvela::work {
namespace {

using async::Awaitable;

// A work whose body follows a script: each run takes the next step.
struct ScriptParams {
  Param<std::string> name;
  Param<int> n;
};
BOOST_DESCRIBE_STRUCT(ScriptParams, (), (name, n))

enum class Step { ok, retry, fail, timeout, drop, long_fail };

struct Script {
  std::vector<Step> steps;
  Resiliency resiliency = Resiliency::FULL;
  bool drop_on_recover = false;
  std::vector<double> runs = {};  // test-clock time of each run
};
Script* g_script = nullptr;

class ScriptWork : public WorkOf<ScriptWork, ScriptParams> {
 public:
  static constexpr std::string_view kName = "ScriptWork";
  using WorkOf::WorkOf;
  Resiliency resiliency() const override { return g_script->resiliency; }

 protected:
  Awaitable<void> _do() override {
    auto& s = *g_script;
    s.runs.push_back(async::TestClock::current()->elapsed());
    Step step = s.runs.size() <= s.steps.size() ? s.steps[s.runs.size() - 1] : Step::ok;
    switch (step) {
      case Step::retry: throw Retry("again");
      case Step::fail: throw std::runtime_error("failed");
      case Step::timeout: throw utils::NetworkTimeoutError("timed out");
      case Step::drop: throw Drop("not needed");
      case Step::long_fail:
        co_await async::sleep(150.0);
        throw std::runtime_error("failed late");
      case Step::ok: co_return;
    }
  }
  Awaitable<void> _recover_on_error(std::exception_ptr e) override {
    if (g_script->drop_on_recover) throw Drop("gave up");
    co_await WorkOf::_recover_on_error(e);
  }
};

class WorkTest : public async::testing::LoopTest {
 protected:
  // Runs a ScriptWork to its end; returns its result or "error:<what>".
  std::string run_script(Script& script) {
    g_script = &script;
    return on_loop([this]() -> Awaitable<std::string> {
      auto t = group_->start<ScriptWork>({.name = "x", .n = 1});
      try {
        co_return (co_await t.wait()) ? "true" : "false";
      } catch (const std::exception& e) {
        co_return std::string("error:") + e.what();
      }
    });
  }
  void SetUp() override {
    LoopTest::SetUp();
    group_ = async::call([] { return std::make_shared<WorkGroup>(); }).result(10);
  }
  void TearDown() override {
    async::call([this] { group_.reset(); }).result(10);
    LoopTest::TearDown();
  }
  std::shared_ptr<WorkGroup> group_;
};

struct RunCase {
  const char* name;
  Script script;
  std::string result;
  std::vector<double> runs;
};

class WorkRuns : public WorkTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(WorkRuns, EndAndTimingFollowTheMarksAndResiliency) {
  Script script = GetParam().script;
  EXPECT_EQ(run_script(script), GetParam().result);
  EXPECT_EQ(script.runs, GetParam().runs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkRuns,
    ::testing::Values(
        RunCase{"retry_twice_no_delay", {.steps = {Step::retry, Step::retry, Step::ok}}, "true", {0, 0, 0}},
        RunCase{"full_backoff_2_4_8", {.steps = {Step::fail, Step::fail, Step::fail, Step::ok}}, "true", {0, 2, 6, 14}},
        // Ran 150 s before failing: more than 100 s since the last retry, so 2 s again.
        RunCase{"backoff_resets_after_100s",
                {.steps = {Step::fail, Step::fail, Step::long_fail, Step::ok}},
                "true",
                {0, 2, 6, 158}},
        RunCase{"drop", {.steps = {Step::drop}}, "false", {0}},
        RunCase{"none_fails_at_once", {.steps = {Step::fail}, .resiliency = Resiliency::NONE}, "error:failed", {0}},
        RunCase{"network_passes_other_errors", {.steps = {Step::fail}, .resiliency = Resiliency::NETWORK}, "error:failed", {0}},
        RunCase{"network_retries_timeouts", {.steps = {Step::timeout, Step::ok}, .resiliency = Resiliency::NETWORK}, "true", {0, 2}},
        RunCase{"drop_from_recovery", {.steps = {Step::fail}, .drop_on_recover = true}, "false", {0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct HolderParams {
  Param<std::string> path;
  Param<int> children;
  Param<utils::ConcealedStr> token;
};
BOOST_DESCRIBE_STRUCT(HolderParams, (), (path, children, token))

// Starts `children` plain sub-tasks that sleep until cancelled and then take
// 0.5 s to unwind, then waits until interrupted (or 1000 s) and returns.
class Holder : public WorkOf<Holder, HolderParams> {
 public:
  static constexpr std::string_view kName = "Holder";
  using WorkOf::WorkOf;

 protected:
  Awaitable<void> _do() override {
    for (int i = 0; i < *params().children; ++i) {
      auto t = async::spawn([]() -> Awaitable<void> {
        bool cancelled = false;
        try {
          for (;;) co_await async::sleep(1000.0);
        } catch (const async::Cancelled&) {
          cancelled = true;
        }
        if (cancelled) {
          co_await boost::asio::this_coro::reset_cancellation_state();
          co_await async::sleep(0.5);
        }
      });
      subtasks().add(t, {{"i", std::int64_t(i)}});
    }
    co_await _wait(1000.0);
  }
};

HolderParams holder(std::string path, int children) {
  return {.path = std::move(path), .children = children, .token = utils::ConcealedStr("s3cret")};
}

TEST_F(WorkTest, TextFormHidesSecrets) {
  auto text = on_loop([]() -> Awaitable<std::string> {
    Holder h({.path = "/a'b", .children = 3, .token = utils::ConcealedStr("s3cret")});
    co_return h.repr();
  });
  EXPECT_EQ(text, R"(Holder(path='/a\'b', children=3, token='***'))");
}

TEST_F(WorkTest, EndingWorkCancelsSubTasksForTheGroupToAwait) {
  auto result = on_loop([this]() -> Awaitable<std::vector<double>> {
    double t0 = clock_.elapsed();
    auto t = group_->start<Holder>(holder("p", 2));
    co_await async::sleep(1.0);
    // The body returns after its 1000 s wait; both children are still asleep.
    co_await t.wait();
    double ended = clock_.elapsed() - t0;
    double count = double(group_->cancelled_task_count());
    double t1 = clock_.elapsed();
    co_await group_->wait_cancelled_tasks(2.0);
    co_return std::vector<double>{ended, count, clock_.elapsed() - t1, double(group_->cancelled_task_count())};
  });
  EXPECT_EQ(result, (std::vector<double>{1000, 2, 0.5, 0}));
}

// A work whose sub-works form a small tree: each entry of `kids` is
// "child path" or "child path/grandchild path".
struct TreeParams {
  Param<std::string> path;
  Param<std::vector<std::string>> kids;
};
BOOST_DESCRIBE_STRUCT(TreeParams, (), (path, kids))

class TreeWork : public WorkOf<TreeWork, TreeParams> {
 public:
  static constexpr std::string_view kName = "TreeWork";
  using WorkOf::WorkOf;

 protected:
  Awaitable<void> _do() override {
    for (const auto& kid : *params().kids) {
      auto slash = kid.find('/');
      std::string child = kid.substr(0, slash);
      std::vector<std::string> grand;
      if (slash != std::string::npos) grand.push_back(kid.substr(slash + 1));
      start_sub<TreeWork>({.path = child, .kids = grand}, {{"path", child}});
    }
    co_await _wait(1000.0);
  }
};

TEST_F(WorkTest, GetAllByFindsGrandchildrenOnlyThroughMatchingChildren) {
  auto counts = on_loop([this]() -> Awaitable<std::vector<std::size_t>> {
    auto root = group_->start_work<TreeWork>({.path = "root", .kids = std::vector<std::string>{"p/p", "q/p"}});
    co_await async::sleep(1.0);
    auto& subs = root->subtasks();
    std::vector<std::size_t> out{subs.get_all_by("path", std::string("p")).size(),
                                 subs.get_all_by("path", std::string("q")).size(), subs.get_all().size()};
    root->interrupt();  // reaches the grandchildren too
    co_await root->task().wait();
    out.push_back(group_->cancelled_task_count());
    co_return out;
  });
  // p: the child and its grandchild; q: the child alone (its grandchild is under p).
  EXPECT_EQ(counts, (std::vector<std::size_t>{2, 1, 2, 0}));
}

struct Ping {
  int n;
};
struct Pong {
  std::string s;
};

TEST_F(WorkTest, HubDeliversOnlySubscribedKindsPublishedAfterSubscribing) {
  auto seen = on_loop([this]() -> Awaitable<std::vector<int>> {
    auto& hub = group_->hub();
    hub.publish(Ping{1});  // nobody listens yet
    auto pings = hub.subscribe<Ping>();
    auto all = hub.subscribe();
    hub.publish(Pong{"x"});
    hub.publish(Ping{2});
    std::vector<int> out;
    out.push_back((co_await pings.next()).as<Ping>()->n);
    out.push_back(pings.next_nowait().has_value());
    out.push_back((co_await all.next()).as<Pong>() != nullptr);
    out.push_back((co_await all.next()).as<Ping>()->n);
    {
      auto dropped = hub.subscribe<Ping>();
    }
    out.push_back(int(hub.subscriber_count()));
    co_return out;
  });
  EXPECT_EQ(seen, (std::vector<int>{2, 0, 1, 2, 2}));
}

const GroupVar<int> kCounter{"COUNTER"};

TEST_F(WorkTest, VariableCallbacksRunBeforeSetVarReturns) {
  auto calls = on_loop([this]() -> Awaitable<std::vector<int>> {
    std::vector<int> seen;
    EXPECT_THROW(group_->get_var(kCounter), std::logic_error);
    auto id = group_->add_var_callback<int>(kCounter, [&](const int& v) { seen.push_back(v); });
    group_->add_var_callback<int>(kCounter, [&](const int& v) { seen.push_back(v * 10); });
    group_->set_var(kCounter, 1);
    seen.push_back(-1);  // after set_var returned
    group_->remove_var_callback(kCounter, id);
    group_->remove_var_callback(kCounter, 9999);  // unknown: nothing happens
    group_->set_var(kCounter, 2);
    seen.push_back(group_->get_var(kCounter));
    co_return seen;
  });
  EXPECT_EQ(calls, (std::vector<int>{1, 10, -1, 20, 2}));
}

// An abstract kind that a provider's group class maps to its own.
struct FetchParams {
  Param<std::string> id;
};
BOOST_DESCRIBE_STRUCT(FetchParams, (), (id))
std::vector<std::string> g_fetched;

class Fetch : public WorkOf<Fetch, FetchParams> {
 public:
  static constexpr std::string_view kName = "Fetch";
  using WorkOf::WorkOf;
};
class ProviderFetch : public Fetch {
 public:
  using Fetch::Fetch;
  std::string_view kind_name() const override { return "ProviderFetch"; }

 protected:
  Awaitable<void> _do() override {
    g_fetched.push_back(*params().id);
    co_return;
  }
};

TEST_F(WorkTest, TemplateKindsResolveThroughTheGroupClassLayers) {
  static TemplateMap base_layer;
  static TemplateMap provider_layer(&base_layer);
  provider_layer.concrete_class<Fetch, ProviderFetch>();
  g_fetched.clear();
  auto result = on_loop([]() -> Awaitable<std::string> {
    WorkGroup provider_group(&provider_layer);
    WorkGroup plain_group(&base_layer);
    // Named first: g++ 12 destroys temporaries of a co_await operand twice.
    auto fetch = provider_group.start<Fetch>({.id = "a"});
    bool ok = co_await fetch.wait();
    std::string unmapped;
    try {
      plain_group.start<Fetch>({.id = "b"});
    } catch (const std::logic_error& e) {
      unmapped = e.what();
    }
    co_return std::to_string(ok) + "|" + unmapped;
  });
  EXPECT_EQ(g_fetched, std::vector<std::string>{"a"});
  EXPECT_NE(result.find("1|no concrete work kind"), std::string::npos) << result;
}

TEST_F(WorkTest, CancellingAWorkEndsItAsCancelled) {
  bool cancelled = on_loop([this]() -> Awaitable<bool> {
    auto t = group_->start<Holder>(holder("p", 1));
    co_await async::sleep(5.0);
    t.cancel();
    try {
      co_await t.wait();
    } catch (const async::Cancelled&) {
    }
    // Its child was cancelled with it and is still unwinding (0.5 s).
    bool child_pending = group_->cancelled_task_count() == 1;
    co_await async::sleep(1.0);
    co_return t.cancelled() && child_pending && group_->cancelled_task_count() == 0;
  });
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace ruvela::work
