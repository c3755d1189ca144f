/*
 * Checks how declared tables, key-value tables and joins turn their arguments into SQL and read
 * the results back. The query tests share a fixture with three notes in memory, set up anew for
 * each test, so the expected counts start from three. Conditions, assignments and sort orders name
 * columns, which are checked against the declaration, while values are kept apart from the SQL
 * text. The join tests use a small schema of their own, and the declaration tests need no database
 * because TableDecl checks its input when it is constructed.
 */
#include "db/table.h"

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace ruvela::db {
namespace {

using testing::NotesDB;

class Queries : public ::testing::Test {
 protected:
  void SetUp() override {
    db.install();
    // Fixed ids let the tests name rows directly. Note 2 is the only one with a null body, which
    // the null tests rely on.
    db.notes.insert({{"id", 1}, {"body", "a"}});
    db.notes.insert({{"id", 2}, {"body", nullptr}});
    db.notes.insert({{"id", 3}, {"body", "c"}});
  }
  NotesDB db{":memory:"};
};

// In SQL `= NULL` matches nothing, so a null condition has to become IS NULL, while a null
// assignment stores a null. Note 1 joins note 2 after the update, hence the count of 2.
TEST_F(Queries, NullSelectsWithIsNullButAssignsNull) {
  EXPECT_EQ(db.notes.select_one("id", {{"body", nullptr}})->as<int>(), 2);
  EXPECT_EQ(db.notes.update({{"body", nullptr}}, {{"id", 1}}).row_count, 1);
  EXPECT_EQ(db.notes.count({{"body", nullptr}}), 2);
}

// With nothing to assign, row_count still tells how many rows match, so a caller can use it to see
// whether the row exists: 1 for id 1, 0 for id 9.
TEST_F(Queries, EmptyUpdateMatchesButChangesNothing) {
  EXPECT_EQ(db.notes.update({}, {{"id", 1}}).row_count, 1);
  EXPECT_EQ(db.notes.update({}, {{"id", 9}}).row_count, 0);
  EXPECT_EQ(db.notes.select_one("body", {{"id", 1}})->as<std::string>(), "a");
}

// The second argument picks the row, and its values become part of the new row if there is none.
// Note 2 is never named and must come out unchanged.
TEST_F(Queries, UpdateOrInsert) {
  db.notes.update_or_insert({{"body", "A"}}, {{"id", 1}});  // updates
  db.notes.update_or_insert({{"body", "D"}}, {{"id", 4}});  // inserts keys and values
  db.notes.update_or_insert({}, {{"id", 3}});               // exists: left alone
  db.notes.update_or_insert({}, {{"id", 5}});               // inserts the keys only
  std::vector<std::string> rows;
  for (const Row& r : db.notes.select_all({"id", "body"}, {}, {.order_by = "id"})) rows.push_back(r.debug());
  EXPECT_EQ(rows, (std::vector<std::string>{"Row(id=1, body='A')", "Row(id=2, body=None)", "Row(id=3, body='c')",
                                            "Row(id=4, body='D')", "Row(id=5, body=None)"}));
}

TEST_F(Queries, SelectVariants) {
  EXPECT_FALSE(db.notes.select_one("body", {{"id", 42}}).has_value());
  EXPECT_FALSE(db.notes.select_first({}, {{"id", 42}}).has_value());
  EXPECT_TRUE(db.notes.has_one({{"id", 3}}));
  EXPECT_FALSE(db.notes.has_one({{"id", 3}, {"body", "x"}}));
  // The fragment and the equals part must both hold: ids 2 and 3 are in the range, but only note 3
  // has body "c".
  auto where = Where::fragment("id >= ? AND id <= ?", {2, 3});
  where.equals = {{"body", "c"}};
  EXPECT_EQ(db.notes.count(where), 1);
  // In descending order the ids are 3, 2, 1; the offset skips 3 and the limit stops after 2.
  const auto page = db.notes.select_all({"id"}, {}, {.order_by = "id DESC", .limit = 1, .offset = 1});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].get<int>("id"), 2);
  // SQLite accepts OFFSET only after a LIMIT, so an offset on its own has to work too. Skipping
  // two of three rows leaves one.
  EXPECT_EQ(db.notes.select_all({}, {}, {.offset = 2}).size(), 1u);
  EXPECT_EQ(db.notes.remove({{"id", 1}}).row_count, 1);
  EXPECT_EQ(db.notes.count(), 2);
}

TEST_F(Queries, IdentifiersComeOnlyFromDeclarationsAndValuesStayValues) {
  const std::string hostile = "x'); DROP TABLE notes; --";
  EXPECT_THROW(db.notes.select_all({"id FROM notes; DROP TABLE notes; --"}), DBError);
  EXPECT_THROW(db.notes.count({{"1 = 1 OR id", 1}}), DBError);
  EXPECT_THROW(db.notes.insert({{"nope", 1}}), DBError);
  EXPECT_THROW(db.notes.update({{"body = 'x', id", 1}}, {}), DBError);
  EXPECT_THROW(db.notes.select_all({}, {}, {.order_by = "id; DROP TABLE notes"}), DBError);
  // Labels is a declared table but not a column of notes, so a known name in the wrong place is
  // refused as well.
  EXPECT_THROW(db.notes.select_all({}, {}, {.order_by = "labels"}), DBError);
  db.notes.insert({{"id", 7}, {"body", hostile}});
  EXPECT_EQ(db.notes.select_one("body", {{"id", 7}})->as<std::string>(), hostile);
  // The three starting notes and the one with the odd text: the table was not dropped and the
  // refused insert added nothing.
  EXPECT_EQ(db.notes.count(), 4);
}

// Without a conflict mode the duplicate id is an error. IGNORE keeps the stored "a", and REPLACE
// puts "z" in its place.
TEST_F(Queries, InsertOnConflict) {
  EXPECT_THROW(db.notes.insert({{"id", 1}, {"body", "z"}}), DBError);
  db.notes.insert({{"id", 1}, {"body", "z"}}, OnConflict::IGNORE);
  EXPECT_EQ(db.notes.select_one("body", {{"id", 1}})->as<std::string>(), "a");
  db.notes.insert({{"id", 1}, {"body", "z"}}, OnConflict::REPLACE);
  EXPECT_EQ(db.notes.select_one("body", {{"id", 1}})->as<std::string>(), "z");
}

TEST_F(Queries, KeyValueRoundTrip) {
  using nlohmann::ordered_json;
  // The object has "b" before "a" to show that key order survives, and the last value is a JSON
  // null, which must come back as a stored value and not as a missing key.
  const std::vector<ordered_json> values{ordered_json::parse(R"({"b": 1, "a": [true, null, "é"]})"),
                                         ordered_json::array({1, 2}), "text", 3.5, -7, true, nullptr};
  for (std::size_t i = 0; i < values.size(); ++i) db.labels.set("k" + std::to_string(i), values[i]);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(db.labels.get("k" + std::to_string(i)), values[i]) << i;
  // The values come back in the order of their keys, k0 to k6.
  EXPECT_EQ(db.labels.get_all(), values);
  db.labels.set("k0", "replaced");
  EXPECT_EQ(db.labels.get("k0"), ordered_json("replaced"));
  db.labels.unset("k0");
  EXPECT_FALSE(db.labels.get("k0").has_value());
  // Stored as the layer's JSON text: ", " and ": " separators, \u escapes.
  EXPECT_EQ(db.labels.select_one("encoded_value", {{"key", "k1"}})->as<std::string>(), "[1, 2]");
}

// Both tables have a shelf_id column, which is what the joins match on. The tables are declared
// before the joins because the joins are constructed with their addresses.
class Library : public SqliteDB {
 public:
  Library() : SqliteDB("Library", 1, ":memory:") {}
  Table books{*this, "books", {"book_id INTEGER PRIMARY KEY", "title TEXT", "shelf_id INTEGER"}};
  Table shelves{*this, "shelves", {"shelf_id INTEGER PRIMARY KEY", "room TEXT"}};
  Join books_shelves{*this, {&books, &shelves}};
  Join books_left_shelves{*this, {&books, &shelves}, {.outer = true, .using_columns = {"shelf_id"}}};
};

TEST(Joins, NaturalAndLeftJoinsReadAcrossTables) {
  Library db;
  db.install();
  db.shelves.insert({{"shelf_id", 1}, {"room", "hall"}});
  db.books.insert({{"title", "On shelf"}, {"shelf_id", 1}});
  // A null shelf_id matches no shelf: the natural join drops this book, while the left join keeps
  // it with a null room.
  db.books.insert({{"title", "Loose"}, {"shelf_id", nullptr}});
  EXPECT_EQ(db.books_left_shelves.sql_name(), "books LEFT JOIN shelves USING (shelf_id)");
  EXPECT_EQ(db.books_shelves.count(), 1);
  // The condition uses a column of books and the result comes from shelves, so a join accepts the
  // columns of both.
  EXPECT_EQ(db.books_shelves.select_one("room", {{"title", "On shelf"}})->as<std::string>(), "hall");
  EXPECT_EQ(db.books_left_shelves.count({{"room", nullptr}}), 1);
  EXPECT_EQ(db.get_tables().size(), 2u);  // joins are not part of the schema
}

TEST(Declarations, RefuseWhatIsNotAPlainIdentifierOrNotDeclared) {
  struct Case {
    const char* name;
    std::function<void()> declare;
  };
  // Each declaration sits in a lambda so that it is constructed, and throws, inside the check that
  // expects the error.
  const std::vector<Case> cases{
      {"table name with space", [] { TableDecl("no tes", {"id INTEGER"}); }},
      {"table name with quote", [] { TableDecl("t\"; DROP", {"id INTEGER"}); }},
      {"column starting with digit", [] { TableDecl("t", {"1id INTEGER"}); }},
      {"duplicate column", [] { TableDecl("t", {"id INTEGER", "id TEXT"}); }},
      {"no columns", [] { TableDecl("t", {}); }},
      {"index on undeclared column", [] { TableDecl("t", {"id INTEGER"}, {}, {"name"}); }},
      {"index with injected text", [] { TableDecl("t", {"id INTEGER"}, {}, {"id); DROP TABLE t; --"}); }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.declare(), DBError) << c.name;

  // Table constraints follow the columns inside CREATE TABLE. An index given as plain text is
  // named after its table and columns, so "parent_id, name" becomes nodes_parent_id_name; one with
  // its own name gets just the table prefix.
  const TableDecl nodes("nodes", {"node_id INTEGER PRIMARY KEY", "parent_id INTEGER", "name TEXT"},
                        {"UNIQUE (parent_id, name)"}, {"parent_id, name", Index("by_name", "name DESC")});
  EXPECT_EQ(nodes.get_ddl(),
            (std::vector<std::string>{
                "CREATE TABLE nodes (node_id INTEGER PRIMARY KEY, parent_id INTEGER, name TEXT, UNIQUE (parent_id, "
                "name))",
                "CREATE INDEX nodes_parent_id_name ON nodes (parent_id, name)",
                "CREATE INDEX nodes_by_name ON nodes (name DESC)"}));
}

}  // namespace
}  // namespace ruvela::db
