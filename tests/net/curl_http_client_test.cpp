#include "net/curl_http_client.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <sstream>

#include "async/bridge.h"
#include "async/loop_fixture.h"
#include "net/net_fixtures.h"
#include "net/waiters.h"
#include "utils/log.h"

// Inside coroutines every awaited call takes named arguments and its result is
// named before it is checked: g++ 12 mishandles temporaries with destructors
// inside a co_await expression.

namespace ruvela::net {
namespace {

using async::Awaitable;
using testing::real_sleep;
using testing::TestServer;
using namespace std::chrono_literals;

// Byte i of every generated body, so any misplaced chunk shows.
char pattern(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 16384) % 26); }

std::string pattern_body(std::size_t from, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = pattern(from + i);
  return s;
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Awaits `f()` and gives the error it fails with (null on success).
template <class F>
Awaitable<std::exception_ptr> error_of(F& f) {
  std::exception_ptr error;
  try {
    co_await f();
  } catch (...) {
    error = std::current_exception();
  }
  co_return error;
}

// One server for the whole suite (starting one costs more than most tests);
// its counters start from zero in every test.
class ClientTest : public testing::HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer();
    add_routes(server_->server());
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    flaky_calls_ = notfound_calls_ = active_ = max_active_ = 0;
    LoopTest::SetUp();
  }
  // A client made on the loop, closed at the end of the test.
  CurlHTTPClient& client(ClientOptions options = {}) { return make_client(std::move(options)); }

  std::string url(const std::string& path) const { return server_->url(path); }

  static void add_routes(httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
      r.status = std::stoi(q.matches[1]);
      r.set_content("body of " + std::string(q.matches[1]), "text/plain");
    });
    s.Get("/big", [](const httplib::Request& q, httplib::Response& r) {
      const std::size_t n = std::stoull(q.get_param_value("n"));
      r.set_content_provider(n, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::string part = pattern_body(offset, std::min<std::size_t>(length, 65536));
                               return sink.write(part.data(), part.size());
                             });
    });
    s.Get("/range", [](const httplib::Request& q, httplib::Response& r) {
      // The server library answers "bytes=N-" itself (206) unless the status
      // is set; "ignore" sends the whole body with 200, "shift" other bytes.
      r.set_content(pattern_body(0, 1000), "application/octet-stream");
      if (q.has_param("ignore")) r.status = 200;
      if (q.has_param("shift")) {
        r.status = 206;
        r.set_header("Content-Range", "bytes 11-999/1000");
        r.set_content(pattern_body(11, 989), "application/octet-stream");
      }
    });
    s.Get("/stall", [](const httplib::Request&, httplib::Response& r) {
      // Headers, then not a byte of the body until the client gives up or the test ends.
      r.set_content_provider(1000, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 100 && !server_->stopping() && sink.is_writable(); ++i) std::this_thread::sleep_for(50ms);
        return false;
      });
    });
    s.Get("/drop", [](const httplib::Request&, httplib::Response& r) {
      r.set_content_provider(100000, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;  // connection closed mid-body
        return sink.write(std::string(1000, 'x').data(), 1000);
      });
    });
    s.Get(R"(/redirect/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
      int n = std::stoi(q.matches[1]);
      if (n == 0) {
        r.set_content("arrived", "text/plain");
        return;
      }
      r.set_redirect("/redirect/" + std::to_string(n - 1), 302);
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/loop", 302); });
    s.Get("/nolocation", [](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_content("moved somewhere", "text/plain");
    });
    s.Get("/flaky", [](const httplib::Request&, httplib::Response& r) {
      if (++flaky_calls_ <= 2) {
        r.status = 503;
        r.set_content("busy", "text/plain");
        return;
      }
      r.set_content("finally", "text/plain");
    });
    s.Get("/notfound", [](const httplib::Request&, httplib::Response& r) {
      ++notfound_calls_;
      r.status = 404;
      r.set_content("no such thing", "text/plain");
    });
    s.Get("/concurrent", [](const httplib::Request& q, httplib::Response& r) {
      int now = ++active_;
      int seen = max_active_.load();
      while (now > seen && !max_active_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --active_;
      r.set_content("n=" + q.get_param_value("i"), "text/plain");
    });
    auto upload = [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(q.method + " " + std::to_string(q.body.size()) + " " + std::to_string(fnv1a(q.body)) + " " +
                        q.get_header_value("Content-Type"),
                    "text/plain");
    };
    s.Post("/upload", upload);
    s.Put("/upload", upload);
    s.Delete("/thing", [](const httplib::Request& q, httplib::Response& r) { r.set_content(q.method, "text/plain"); });
  }

  static inline TestServer* server_ = nullptr;
  static inline std::atomic<int> flaky_calls_{0};
  static inline std::atomic<int> notfound_calls_{0};
  static inline std::atomic<int> active_{0};
  static inline std::atomic<int> max_active_{0};
};

TEST_F(ClientTest, MethodsHeadersAndBodies) {
  auto& c = client();
  const std::string hello = url("/hello"), empty = url("/empty"), thing = url("/thing");
  on_loop([&]() -> Awaitable<void> {
    auto r = c.raw_request("GET", hello);
    auto head = co_await r->headers();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("content-type"), "text/plain");
    auto body = co_await r->read();
    EXPECT_EQ(body, "hello");
    auto end = co_await r->read1();
    EXPECT_EQ(end, "");

    // No body: the headers are known at completion, the body reads empty.
    for (auto [method, u, status] : {std::tuple{"HEAD", hello, 200}, std::tuple{"GET", empty, 204}}) {
      auto n = c.raw_request(method, u);
      auto nhead = co_await n->headers();
      EXPECT_EQ(nhead.status, status) << method;
      auto nbody = co_await n->read();
      EXPECT_EQ(nbody, "");
    }

    auto d = c.raw_request("DELETE", thing);
    auto dbody = co_await d->read();
    EXPECT_EQ(dbody, "DELETE");

    // Sized reads keep the surplus for the next read.
    auto s = c.raw_request("GET", hello);
    std::vector<std::string> pieces;
    for (std::size_t size : {2, 2, 10, 10}) {
      auto piece = co_await s->read(size);
      pieces.push_back(piece);
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"he", "ll", "o", ""}));
  });
  EXPECT_THROW(on_loop([&]() -> Awaitable<void> {
                 auto r = c.raw_request("GET", "ftp://127.0.0.1/x");
                 co_return;
               }),
               UnsupportedSchemeError);
}

TEST_F(ClientTest, AnyStatusReachesTheCallerOfRawRequest) {
  auto& c = client();
  for (int status : {299, 451, 599}) {
    const std::string u = url("/status/" + std::to_string(status));
    auto got = on_loop([&]() -> Awaitable<int> {
      auto r = c.raw_request("GET", u);
      auto head = co_await r->headers();
      co_return head.status;
    });
    EXPECT_EQ(got, status);
  }
}

TEST_F(ClientTest, ManyConcurrentTransfersStayWithinTheLimit) {
  ClientOptions options;
  options.max_connections = 8;
  auto& c = client(options);
  EXPECT_EQ(c.body_chunk_limit(), 800u);
  const std::string base = url("/concurrent?i=");
  auto bodies = on_loop([&]() -> Awaitable<std::vector<std::string>> {
    std::vector<std::shared_ptr<CurlHTTPResponse>> rs;
    for (int i = 0; i < 100; ++i) rs.push_back(c.raw_request("GET", base + std::to_string(i)));
    EXPECT_EQ(c.running(), 8u);
    EXPECT_EQ(c.queued(), 92u);
    std::vector<std::string> out;
    for (auto& r : rs) {
      auto body = co_await r->read();
      out.push_back(body);
    }
    co_return out;
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(bodies[i], "n=" + std::to_string(i));
  EXPECT_LE(max_active_.load(), 8);
  EXPECT_GE(max_active_.load(), 2);
}

TEST_F(ClientTest, HundredTransfersAtOnceOnTheDefaultClient) {
  auto& c = client();
  EXPECT_EQ(c.body_chunk_limit(), 64u);
  const std::string base = url("/concurrent?i=");
  auto ok = on_loop([&]() -> Awaitable<int> {
    std::vector<async::Task<HTTPResponse>> tasks;
    for (int i = 0; i < 100; ++i) {
      std::string u = base + std::to_string(i);
      tasks.push_back(async::spawn([&c, u]() { return c.request("GET", u); }));
    }
    int ok = 0;
    for (auto& t : tasks) {
      auto r = co_await t.wait();
      ok += r.status == 200;
    }
    co_return ok;
  });
  EXPECT_EQ(ok, 100);
  EXPECT_GT(max_active_.load(), 8);
}

TEST_F(ClientTest, StallTripsTheStallLimit) {
  auto& c = client();
  const std::string u = url("/stall");
  auto started = std::chrono::steady_clock::now();
  auto error = on_loop([&]() -> Awaitable<std::exception_ptr> {
    auto r = c.raw_request("GET", u, {}, Content::empty(), 1.0);
    auto step = [&]() -> Awaitable<void> { (void)co_await r->read(); };
    co_return co_await error_of(step);
  });
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const TimedOutError& e) {
    EXPECT_EQ(e.code(), 28);
  } catch (...) {
    ADD_FAILURE() << "not a TimedOutError: " << async::describe(error);
  }
  EXPECT_LT(took, 5s);
  // The work retry policies recognise it.
  EXPECT_THROW(std::rethrow_exception(error), utils::NetworkTimeoutError);
}

TEST_F(ClientTest, DroppedConnectionFailsTheRead) {
  auto& c = client();
  const std::string u = url("/drop");
  auto error = on_loop([&]() -> Awaitable<std::exception_ptr> {
    auto r = c.raw_request("GET", u);
    auto step = [&]() -> Awaitable<void> { (void)co_await r->read(); };
    co_return co_await error_of(step);
  });
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const TimedOutError&) {
    ADD_FAILURE() << "a drop is no stall";
  } catch (const CurlError& e) {
    EXPECT_EQ(e.code(), 18) << e.what();  // CURLE_PARTIAL_FILE
  }
}

// A download that keeps what it got must get it: a sized read answers the
// bytes that came before the drop, and the next read fails.
TEST_F(ClientTest, ASizedReadHandsOutTheBytesBeforeADrop) {
  auto& c = client();
  const std::string u = url("/drop");
  on_loop([&]() -> Awaitable<void> {
    auto r = c.raw_request("GET", u);
    auto first = co_await r->read(512 * 1024);
    EXPECT_EQ(first, std::string(1000, 'x'));
    auto step = [&]() -> Awaitable<void> { (void)co_await r->read(512 * 1024); };
    auto error = co_await error_of(step);
    EXPECT_TRUE(error);
  });
}

TEST_F(ClientTest, RedirectsAreFollowedUpToTheLimit) {
  auto& c = client();
  const std::string three = url("/redirect/3"), loop = url("/loop"), nolocation = url("/nolocation");
  on_loop([&]() -> Awaitable<void> {
    // Interim redirect blocks are dropped: the final status and fields count.
    auto r = c.raw_request("GET", three);
    auto head = co_await r->headers();
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.headers.get("Location"));
    auto body = co_await r->read();
    EXPECT_EQ(body, "arrived");

    auto l = c.raw_request("GET", loop);
    auto loop_step = [&]() -> Awaitable<void> { (void)co_await l->headers(); };
    auto loop_error = co_await error_of(loop_step);
    EXPECT_THROW(std::rethrow_exception(loop_error), RedirectLimitError);

    // A 3xx that reaches the caller is no success.
    RequestOptions once;
    once.max_attempts = 1;
    auto moved_step = [&]() -> Awaitable<void> { (void)co_await c.request("GET", nolocation, once); };
    auto moved = co_await error_of(moved_step);
    try {
      std::rethrow_exception(moved);
    } catch (const HTTPResponseError& e) {
      EXPECT_EQ(e.status(), 302);
      EXPECT_EQ(e.body(), "moved somewhere");
    }
  });
}

TEST_F(ClientTest, PausedSlowConsumerBoundsTheQueueThenResumes) {
  const std::size_t n = 8u << 20;
  const std::string u = url("/big?n=" + std::to_string(n));
  for (std::optional<int> limit : {std::optional<int>(), std::optional<int>(8)}) {
    ClientOptions options;
    options.max_connections = limit;
    auto& c = client(options);
    const std::size_t bound = c.body_chunk_limit() * kCurlMaxWriteSize;  // 1 MiB, 12.5 MiB
    on_loop([&]() -> Awaitable<void> {
      auto r = c.raw_request("GET", u);
      for (int i = 0; i < 400 && !r->paused(); ++i) co_await real_sleep(5ms);
      EXPECT_TRUE(r->paused());
      const auto queued = r->queued_bytes();
      EXPECT_LE(queued, bound);
      EXPECT_GT(queued, 0u);
      // Paused: nothing more arrives, and the loop is not kept busy.
      const auto wakeups = c.wakeups();
      co_await real_sleep(200ms);
      EXPECT_EQ(r->queued_bytes(), queued);
      EXPECT_LT(c.wakeups() - wakeups, 10u);

      // A reader that keeps falling behind: the queue may grow, never past its bound.
      std::string body;
      std::size_t most = 0;
      for (int i = 0;; ++i) {
        auto chunk = co_await r->read1();
        if (chunk.empty()) break;
        most = std::max(most, r->queued_bytes());
        body += chunk;
        if (i % 16 == 0) co_await real_sleep(1ms);
      }
      EXPECT_LE(most, bound);
      EXPECT_EQ(body.size(), n);
      EXPECT_TRUE(body == pattern_body(0, n));
    });
  }
}

TEST_F(ClientTest, StreamedUploadFromLazyParts) {
  auto& c = client();
  const std::string u = url("/upload");
  const std::size_t part = 64 * 1024, parts = 48;
  std::string whole;
  for (std::size_t i = 0; i < parts; ++i) whole += pattern_body(i * part, part);
  on_loop([&]() -> Awaitable<void> {
    for (const char* method : {"POST", "PUT"}) {
      auto made = std::make_shared<std::size_t>(0);
      Content content;
      content.length = part * parts;
      content.type = "application/octet-stream";
      content.parts = [made, part, parts]() -> std::optional<std::string> {
        if (*made == parts) return std::nullopt;
        return pattern_body((*made)++ * part, part);
      };
      auto r = c.raw_request(method, u, {}, std::move(content));
      auto reply = co_await r->read();
      EXPECT_EQ(reply, std::string(method) + " " + std::to_string(whole.size()) + " " + std::to_string(fnv1a(whole)) +
                           " application/octet-stream");
      EXPECT_EQ(*made, parts);
    }
  });
}

TEST_F(ClientTest, FailingPartSourceEndsWithCallbackErrorCarryingTheCause) {
  auto& c = client();
  const std::string u = url("/upload");
  auto error = on_loop([&]() -> Awaitable<std::exception_ptr> {
    auto made = std::make_shared<int>(0);
    Content content;
    content.length = 1 << 20;
    content.parts = [made]() -> std::optional<std::string> {
      if (++*made > 2) throw std::runtime_error("disk gone");
      return std::string(1000, 'x');
    };
    auto r = c.raw_request("POST", u, {}, std::move(content));
    auto step = [&]() -> Awaitable<void> { (void)co_await r->read(); };
    co_return co_await error_of(step);
  });
  try {
    std::rethrow_exception(error);
  } catch (const CallbackError& e) {
    ASSERT_TRUE(e.cause());
    EXPECT_NE(async::describe(e.cause()).find("disk gone"), std::string::npos);
  } catch (...) {
    ADD_FAILURE() << async::describe(error);
  }
}

TEST_F(ClientTest, ARangeThatIsIgnoredIsNeverHandedOnAsTheRest) {
  auto& c = client();
  struct Case {
    std::string path;
    std::string range;
    std::optional<std::string> body;  // absent: RangeIgnoredError
  } cases[] = {
      {"/range", "bytes=10-", pattern_body(10, 990)},
      {"/range?ignore=1", "bytes=10-", std::nullopt},  // 200 with the whole body
      {"/range?shift=1", "bytes=10-", std::nullopt},   // 206 of other bytes
      {"/range?ignore=1", "bytes=0-", pattern_body(0, 1000)},  // the whole body is what was asked
  };
  for (const auto& k : cases) {
    const std::string u = url(k.path);
    HeaderMap headers = {{"Range", k.range}};
    std::string body;
    auto error = on_loop([&]() -> Awaitable<std::exception_ptr> {
      auto r = c.raw_request("GET", u, headers, Content::empty());
      auto step = [&]() -> Awaitable<void> {
        (void)co_await r->headers();
        body = co_await r->read();
      };
      co_return co_await error_of(step);
    });
    if (k.body) {
      EXPECT_FALSE(error) << k.path;
      EXPECT_EQ(body, *k.body) << k.path;
    } else {
      ASSERT_TRUE(error) << k.path;
      EXPECT_THROW(std::rethrow_exception(error), RangeIgnoredError) << k.path;
      EXPECT_EQ(body, "");
    }
  }
}

TEST_F(ClientTest, RequestRetriesServerErrorsWithGrowingSleeps) {
  auto& c = client();
  const std::string flaky = url("/flaky"), notfound = url("/notfound");
  const double t0 = clock_.elapsed();
  auto body = on_loop([&]() -> Awaitable<std::string> {
    auto r = co_await c.request("GET", flaky);
    co_return co_await r.read();
  });
  const double slept = clock_.elapsed() - t0;
  EXPECT_EQ(body, "finally");
  EXPECT_EQ(flaky_calls_.load(), 3);
  EXPECT_GE(slept, 1.5 + 2.25);
  EXPECT_LT(slept, 1.5 + 2.25 + 3.0);

  auto error = on_loop([&]() -> Awaitable<std::exception_ptr> {
    auto step = [&]() -> Awaitable<void> { (void)co_await c.request("GET", notfound); };
    co_return co_await error_of(step);
  });
  try {
    std::rethrow_exception(error);
  } catch (const HTTPResponseError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.body(), "no such thing");
  }
  EXPECT_EQ(notfound_calls_.load(), 1);
}

TEST_F(ClientTest, RequestSendsTextBodies) {
  auto& c = client();
  const std::string u = url("/upload");
  auto reply = on_loop([&]() -> Awaitable<std::string> {
    RequestOptions o;
    o.body = "{\"a\": \"é\"}";
    o.content_type = "application/json";
    auto r = co_await c.request("POST", u, o);
    co_return co_await r.read();
  });
  EXPECT_EQ(reply, "POST 11 " + std::to_string(fnv1a("{\"a\": \"é\"}")) + " application/json");
}

TEST_F(ClientTest, OfflineThenOnlineIsReported) {
  auto& c = client();
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/x";
  const std::string hello = url("/hello");
  std::vector<bool> updates;
  on_loop([&]() -> Awaitable<void> {
    c.subscribe_to_updates([&updates](bool online) { updates.push_back(online); });
    RequestOptions twice;
    twice.max_attempts = 2;
    auto step = [&]() -> Awaitable<void> { (void)co_await c.request("GET", refused, twice); };
    auto error = co_await error_of(step);
    try {
      std::rethrow_exception(error);
    } catch (const CurlError& e) {
      EXPECT_EQ(e.code(), 7);
    }
    EXPECT_EQ(updates, std::vector<bool>{false});
    auto ok = co_await c.request("GET", hello);
    EXPECT_EQ(ok.status, 200);
    co_await real_sleep(1ms);  // the report runs after the completion
  });
  EXPECT_EQ(updates, (std::vector<bool>{false, true}));
}

TEST_F(ClientTest, CredentialsNeverReachALogLine) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  log::set_sinks({sink});
  log::set_debug_level(2);
  auto& c = client();
  const std::string with_token = url("/status/500?access_token=SECRET-A&page=1");
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/x?code=SECRET-C";
  on_loop([&]() -> Awaitable<void> {
    RequestOptions o;
    o.max_attempts = 2;
    o.headers = {{"Authorization", "Bearer SECRET-B"}};
    auto server_error = [&]() -> Awaitable<void> { (void)co_await c.request("GET", with_token, o); };
    (void)co_await error_of(server_error);
    auto curl_error = [&]() -> Awaitable<void> { (void)co_await c.request("GET", refused, o); };
    (void)co_await error_of(curl_error);
  });
  log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  log::set_debug_level(0);
  const std::string text = captured.str();
  EXPECT_NE(text.find("access_token=***"), std::string::npos) << text;
  EXPECT_NE(text.find("Server error 500"), std::string::npos) << text;
  EXPECT_NE(text.find("Curl error"), std::string::npos) << text;
  for (const char* secret : {"SECRET-A", "SECRET-B", "SECRET-C", "Bearer"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }
}

TEST_F(ClientTest, ClosingAbandonsRunningAndQueuedTransfers) {
  const std::string u = url("/stall");
  on_loop([&]() -> Awaitable<void> {
    ClientOptions one;
    one.max_connections = 1;
    auto c = std::make_shared<CurlHTTPClient>(one);
    auto running = c->raw_request("GET", u);
    auto queued = c->raw_request("GET", u);
    auto dropped = c->raw_request("GET", u);
    EXPECT_EQ(c->queued(), 2u);
    dropped.reset();  // the last reference closes it
    EXPECT_EQ(c->queued(), 1u);
    c->close();
    for (auto& r : {running, queued}) {
      EXPECT_TRUE(r->closed());
      auto step = [&]() -> Awaitable<void> { (void)co_await r->read(); };
      auto error = co_await error_of(step);
      EXPECT_THROW(std::rethrow_exception(error), HTTPClosedError);
    }
    EXPECT_THROW((void)c->raw_request("GET", u), HTTPClosedError);
  });
}

TEST_F(ClientTest, IdleClientCostsNoWakeups) {
  auto& c = client();
  const std::string u = url("/hello");
  on_loop([&]() -> Awaitable<void> {
    auto r = co_await c.request("GET", u);
    const auto before = c.wakeups();
    co_await real_sleep(300ms);
    EXPECT_EQ(c.wakeups(), before);
  });
}

class WaiterTest : public async::testing::LoopTest {};

TEST_F(WaiterTest, RateLimitSleepsGrowToTheMaximum) {
  auto slept = on_loop([&]() -> Awaitable<std::vector<double>> {
    RateLimitWaiter w(60);
    w.set_random([] { return 0.5; });
    EXPECT_EQ(w.backoff_period(), 1);
    std::vector<double> out;
    for (int i = 0; i < 9; ++i) {
      const double t0 = clock_.elapsed();
      co_await w.wait();
      out.push_back(clock_.elapsed() - t0);
    }
    w.ok();
    EXPECT_EQ(w.backoff_period(), 1);
    co_return out;
  });
  const double expected[] = {1.8, 3.24, 5.832, 10.4976, 18.89568, 34.012224, 60, 60, 60};
  ASSERT_EQ(slept.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(slept[i], expected[i] + 0.5, 1e-3) << i;
}

TEST_F(WaiterTest, OneSuccessWakesEveryOfflineWaiter) {
  auto waited = on_loop([&]() -> Awaitable<double> {
    RetryWaiter waiter(40);
    waiter.set_random([] { return 0.0; });
    const double t0 = clock_.elapsed();
    auto a = async::spawn([&waiter] { return waiter.wait(); });
    auto b = async::spawn([&waiter] { return waiter.wait(); });
    // A few turns of the loop, so both wait now (a busy loop keeps the test clock still).
    auto ex = async::executor();
    for (int i = 0; i < 5; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    EXPECT_EQ(waiter.retries(), 2);
    EXPECT_TRUE(waiter.ok());
    EXPECT_FALSE(waiter.ok());
    co_await a.wait();
    co_await b.wait();
    co_return clock_.elapsed() - t0;
  });
  EXPECT_LT(waited, 1.0);
}

}  // namespace
}  // namespace ruvela::net
