/*
 * Checks how C++ values are stored in columns and read back as typed values, and that secret
 * values stay hidden along the way. One row carries a value of each supported kind through an
 * insert and a select, and a second row made by plain SQL holds values that must be refused. The
 * secret test then provokes several errors and searches the messages and the captured log for the
 * secret.
 */
#include "db/value.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <sstream>

#include "db_fixture.h"
#include "utils/log.h"

namespace ruvela::db {
namespace {

enum class Color { RED, LIGHT_BLUE };
// These texts are the stored form of the enum, so one without an entry, such as 'PURPLE', cannot
// be read back as a Color.
RUVELA_ENUM_TEXTS(Color, {Color::RED, "RED"}, {Color::LIGHT_BLUE, "LIGHT_BLUE"})

using utils::ConcealedStr;
using nlohmann::ordered_json;

class Things : public SqliteDB {
 public:
  explicit Things(std::filesystem::path path = ":memory:") : SqliteDB("Things", 1, std::move(path)) {}
  Table things{*this,
               "things",
               {"id INTEGER PRIMARY KEY", "map JSON", "list JSON", "color TEXT", "token SECRET_TEXT UNIQUE",
                "at REAL", "path TEXT", "flag INTEGER", "data BLOB"}};
};

TEST(Converters, RoundTrip) {
  Things db;
  db.install();
  const std::map<std::string, int> map{{"b", 2}, {"a", 1}};
  const std::vector<std::string> list{"x", "ü"};
  const auto at = Clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
  // The zero byte shows that the blob is stored by length and does not end at the first zero.
  const Blob data{{0, 1, 255}};
  db.things.insert({{"map", map},
                    {"list", list},
                    {"color", Color::LIGHT_BLUE},
                    {"token", ConcealedStr("s3cret")},
                    {"at", at},
                    {"path", std::filesystem::path("/a/b c")},
                    {"flag", true},
                    {"data", data}});
  const Row row = *db.things.select_first();
  // Equality of ordered_json depends on key order. The std::map has sorted its keys, so "a" comes
  // first although "b" was written first.
  EXPECT_EQ(row.get<ordered_json>("map"), ordered_json({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(row["list"].as<std::string>(), R"(["x", "\u00fc"])");  // the stored JSON text
  EXPECT_EQ(row.get<std::vector<std::string>>("list"), list);
  EXPECT_EQ(row.get<Color>("color"), Color::LIGHT_BLUE);
  EXPECT_EQ(row.get<ConcealedStr>("token"), ConcealedStr("s3cret"));
  // The column is REAL, so the time passes through a floating-point number and may come back
  // slightly off.
  EXPECT_LT(std::chrono::abs(row.get<Clock::time_point>("at") - at), std::chrono::microseconds(1));
  EXPECT_EQ(row.get<std::filesystem::path>("path"), "/a/b c");
  EXPECT_TRUE(row.get<bool>("flag"));
  EXPECT_EQ(row.get<Blob>("data"), data);
  EXPECT_EQ(row.get<std::optional<int>>("id"), 1);

  const Row empty = *db.get_first("SELECT NULL AS n, 'PURPLE' AS c, 'not json' AS j, 5 AS f");
  EXPECT_EQ(empty.get<std::optional<Color>>("n"), std::nullopt);
  // A null needs an optional to be read into; a plain int refuses it.
  EXPECT_THROW(empty.get<int>("n"), DBError);
  EXPECT_THROW(empty.get<Color>("c"), DBError);
  EXPECT_THROW(empty.get<ordered_json>("j"), DBError);
  // 5 is neither 0 nor 1, so it is not taken as true.
  EXPECT_THROW(empty.get<bool>("f"), DBError);
  EXPECT_THROW(empty.get<int>("missing"), DBError);
}

TEST(Converters, SecretNeverReachesAMessageOrALogLine) {
  std::ostringstream log_text;
  // Set before the database is opened, so that its log lines from opening to closing are captured.
  log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text)});
  log::set_debug_level(2);
  std::vector<std::string> messages;
  testing::TempDir dir;
  {
    Things db(dir / "t.db");
    db.install();
    const ConcealedStr token("s3cret-token");
    db.things.insert({{"token", token}});
    const Row row = *db.things.select_first({"token"});
    EXPECT_EQ(row.debug(), "Row(token='***')");
    EXPECT_EQ(row["token"].debug(), "'***'");
    // Keeps the error text for the search below. A call that does not fail is itself reported as a
    // failure.
    const auto capture = [&](const std::function<void()>& f) {
      try {
        f();
        ADD_FAILURE() << "no error";
      } catch (const DBError& e) {
        messages.push_back(e.what());
      }
    };
    capture([&] { row.get<std::string>("token"); });                       // a secret is never a plain text
    capture([&] { db.things.insert({{"token", token}}); });                // unique constraint
    capture([&] { db.execute("INSERT INTO things (token) VALUES (?, ?)", {token}); });
    capture([&] { db.things.insert({{"token", token}, {"nope", token}}); });
    capture([&] { db.things.count(Where::fragment("token = ? AND", {token})); });  // syntax error
    capture([&] { db.exec_transaction([&] { db.things.insert({{"token", token}}); }); });
  }
  // The capturing sink refers to log_text, a local variable, so it has to be replaced before the
  // test ends. This comes before the ASSERT, which could leave the function early.
  log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  log::set_debug_level(0);
  ASSERT_EQ(messages.size(), 6u);
  // Searching for the first part of the token also catches a message that shows only some of it.
  for (const auto& m : messages) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  EXPECT_EQ(log_text.str().find("s3cret"), std::string::npos) << log_text.str();
}

}  // namespace
}  // namespace ruvela::db
