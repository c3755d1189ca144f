/*
 * Drives NotesDB through its whole life on real files: opening, installing or upgrading, writing
 * inside nested scopes, meeting locks and damage, and closing. Most tests make a temporary folder,
 * prepare a file there, then check the result through the same object or a newly opened one.
 * Reopening matters where a test must show what reached the file and not just what one connection
 * believes. The upgrade tests build old files with raw_exec, so the layer under test has no part
 * in making its own input. In these tests install() comes before the declared tables are used,
 * since it creates or upgrades them.
 */
#include "db/sqlite_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "db/table.h"
#include "db_fixture.h"
#include "support/lock_holder.h"

namespace ruvela::db {
namespace {

using testing::NotesDB;
using testing::raw_exec;
using testing::TempDir;

// The mask drops the file type bits, so a regular file compares directly with 0600. If stat fails,
// the zeroed struct yields 0 and the caller's comparison fails as well.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Ids left out of an insert are handed out in rising order, so sorting by id gives the order of
// insertion and tests can compare whole lists.
std::vector<std::string> bodies(NotesDB& db) {
  std::vector<std::string> out;
  for (const Row& row : db.notes.select_all({"body"}, {}, {.order_by = "id"})) out.push_back(row.get<std::string>(0));
  return out;
}

TEST(SqliteVersion, RefusesLibrariesOlderThan3_9_0) {
  // The number packs the version as major * 1000000 + minor * 1000 + patch: 3.9.0 gives 3009000,
  // the lowest one accepted, and 3.8.11 gives 3008011.
  EXPECT_NO_THROW(check_sqlite_version(3009000, "3.9.0"));
  try {
    check_sqlite_version(3008011, "3.8.11");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "sqlite3 version used is not enough (3.8.11)");
  }
}

// ---- file modes ----

struct ModeCase {
  const char* name;
  // Applied after the existing files are prepared, so it affects only what the tested open and
  // install create.
  mode_t umask_value;
  mode_t existing_db;   // 0: no file before
  mode_t existing_wal;  // 0: no -wal file before
};

class FileModes : public ::testing::TestWithParam<ModeCase> {};

// With umask 0 nothing is masked away from a newly created file, so 0600 there has to come from
// the database layer. The other cases start from wider modes that must be narrowed on a file
// already present.
TEST_P(FileModes, DatabaseAndCompanionsEnd0600) {
  const ModeCase& c = GetParam();
  TempDir dir;
  const auto path = dir / "n.db";
  if (c.existing_db) {
    { NotesDB db(path); db.install(); }
    // The block above has closed the database, so the next open meets the wide mode just as it
    // would on a file left by another run.
    ASSERT_EQ(::chmod(path.c_str(), c.existing_db), 0);
  }
  if (c.existing_wal) {
    // Opening the stream is enough to create an empty -wal file next to the database.
    std::ofstream(path.native() + "-wal").flush();
    ASSERT_EQ(::chmod((path.native() + "-wal").c_str(), c.existing_wal), 0);
  }
  // The umask belongs to the whole process, so the old value is kept and put back before later
  // tests run.
  const mode_t old_umask = ::umask(c.umask_value);
  {
    NotesDB db(path);
    db.install();
    db.notes.insert({{"body", "x"}});
    EXPECT_EQ(mode_of(path), 0600u);
    // Only the case that made a -wal file checks its mode; the others do not assume that one
    // exists.
    if (c.existing_wal) {
      EXPECT_EQ(mode_of(path.native() + "-wal"), 0600u);
    }
  }
  ::umask(old_umask);
  // Checked again after closing, since the mode must also hold once the connection is gone.
  EXPECT_EQ(mode_of(path), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileModes,
                         ::testing::Values(ModeCase{"new_file_under_umask_0", 0, 0, 0},
                                           ModeCase{"existing_0644_file", 022, 0644, 0},
                                           ModeCase{"existing_0666_file_and_0644_wal", 022, 0666, 0644}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileModes_, RefusesAPathThatIsNotARegularFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "d.db");
  EXPECT_THROW(NotesDB db(dir / "d.db"), DBError);
}

// ---- installer ----

// Creates a file at `version` the way an earlier release wrote it, with two notes.
void make_old_file(const std::filesystem::path& path, int version) {
  std::string sql = "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);";
  if (version >= 2) sql = "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, tags JSON NOT NULL DEFAULT '[]');";
  // No ids are given, so the notes get 1 and 2. The doubled quote is SQL's escape, and the second
  // body reads back as "it's second".
  sql += "INSERT INTO notes (body) VALUES ('first'), ('it''s second');";
  // Only note 1 gets a tag, which leaves note 2 showing the column's default.
  if (version >= 2) sql += "UPDATE notes SET tags = '[\"a\"]' WHERE id = 1;";
  if (version == 3) {
    sql += "CREATE TABLE labels (key TEXT PRIMARY KEY, encoded_value BLOB); CREATE INDEX notes_body ON notes (body);";
  }
  // This number is what install() goes by when it picks the first step. Callers also pass 0 and 7,
  // which get the version 1 and version 2 table layouts.
  sql += "PRAGMA user_version = " + std::to_string(version) + ";";
  raw_exec(path, sql);
}

struct UpgradeCase {
  int from;
  // The start versions expected in steps_run: a file at version 1 runs steps 1 and 2, one at
  // version 3 runs none.
  std::vector<int> steps;
};

class Installer : public ::testing::TestWithParam<UpgradeCase> {};

// Each step records its start version and returns the next one, so steps_run shows both which
// steps ran and in what order.
TEST_P(Installer, UpgradesEachEarlierVersionRunningEveryStepOnce) {
  TempDir dir;
  const auto path = dir / "n.db";
  make_old_file(path, GetParam().from);
  {
    NotesDB db(path);
    EXPECT_TRUE(db.is_applicable());
    db.install();
    EXPECT_EQ(db.steps_run, GetParam().steps);
    EXPECT_EQ(db.get_user_version(), 3);
  }
  // A new object begins with an empty steps_run, so finding it still empty after install() shows
  // that the new version was stored in the file.
  NotesDB db(path);
  db.install();  // already current: nothing runs again
  EXPECT_TRUE(db.steps_run.empty());
  EXPECT_EQ(bodies(db), (std::vector<std::string>{"first", "it's second"}));
  // Note 2 never had tags set, so the empty array is the column default, whether the column came
  // from the upgrade or was there from the start.
  EXPECT_EQ(db.notes.select_one("tags", {{"id", 2}})->as<nlohmann::ordered_json>(), nlohmann::ordered_json::array());
  // Works only if the labels table exists, which for files at versions 1 and 2 is the doing of
  // step 2.
  db.labels.set("k", 1);
  EXPECT_EQ(db.labels.get("k"), nlohmann::ordered_json(1));
  EXPECT_TRUE(db.check_integrity());
}

INSTANTIATE_TEST_SUITE_P(Versions, Installer,
                         ::testing::Values(UpgradeCase{1, {1, 2}}, UpgradeCase{2, {2}}, UpgradeCase{3, {}}),
                         [](const auto& info) { return "from_" + std::to_string(info.param.from); });

// A step throws after its statements have run, so there is real work to undo. With fail_from 2,
// step 1 has already finished, yet the version must still be 1: the steps stand or fall together.
TEST(InstallerFailure, AFailingStepLeavesTheOldVersionAndItsData) {
  for (int fail_from : {1, 2}) {
    SCOPED_TRACE(fail_from);
    TempDir dir;
    const auto path = dir / "n.db";
    make_old_file(path, 1);
    {
      NotesDB db(path);
      db.fail_from = fail_from;
      EXPECT_THROW(db.install(), std::runtime_error);
      EXPECT_EQ(db.get_user_version(), 1);
      // The connection is usable, outside any transaction, foreign keys back on.
      EXPECT_NO_THROW(db.begin());
      db.rollback();
      EXPECT_EQ(db.get_first("PRAGMA foreign_keys")->get<int>(0), 1);
    }
    // A second connection reads the file itself, so the checks do not depend on the state of the
    // one that failed.
    NotesDB db(path);
    EXPECT_EQ(db.get_user_version(), 1);
    EXPECT_FALSE(db.notes.has_column("labels"));
    EXPECT_EQ(db.get_all("SELECT name FROM pragma_table_info('notes')").size(), 2u);  // no tags column
    EXPECT_EQ(db.get_all("SELECT name FROM sqlite_master WHERE name = 'labels'").size(), 0u);
    // Plain SQL is used because the file is still in the version 1 layout, while the declared
    // notes table has a tags column.
    EXPECT_EQ(db.get_all("SELECT body FROM notes").size(), 2u);
  }
}

// Version 7 is above the 3 that NotesDB declares. install() returns without an error, runs no
// step, keeps the number and does not add the labels table.
TEST(InstallerFailure, NewerStoredVersionIsLeftAlone) {
  TempDir dir;
  const auto path = dir / "n.db";
  make_old_file(path, 7);
  NotesDB db(path);
  db.install();
  EXPECT_TRUE(db.steps_run.empty());
  EXPECT_EQ(db.get_user_version(), 7);
  EXPECT_EQ(db.get_all("SELECT name FROM sqlite_master WHERE name = 'labels'").size(), 0u);
}

// A file with tables at version 0 must not be taken for a new one: an empty file gets the full
// schema, this one needs a step from 0 and there is none.
TEST(InstallerFailure, AMissingStepFailsWithoutChangingTheFile) {
  TempDir dir;
  const auto path = dir / "n.db";
  make_old_file(path, 0);  // version 0 with tables: no step starts there
  NotesDB db(path);
  EXPECT_THROW(db.install(), DBError);
  EXPECT_EQ(db.get_user_version(), 0);
}

TEST(InstallerFresh, CreatesTheDeclaredSchemaInDeclarationOrder) {
  TempDir dir;
  NotesDB db(dir / "n.db");
  EXPECT_TRUE(db.is_empty());
  db.install();
  EXPECT_EQ(db.get_user_version(), 3);
  std::vector<std::string> names;
  for (const DBInfo& info : db.get_db_infos()) names.push_back(info.type + ":" + info.name);
  // The entries come sorted by type and then by name, unlike get_tables(), which keeps declaration
  // order. The automatic index belongs to the TEXT primary key of labels; the INTEGER primary key
  // of notes needs none.
  EXPECT_EQ(names, (std::vector<std::string>{"index:notes_body", "index:sqlite_autoindex_labels_1", "table:labels",
                                             "table:notes"}));
  ASSERT_EQ(db.get_tables().size(), 2u);
  EXPECT_EQ(db.get_tables()[0]->name(), "notes");
  // Only the current version has a declared schema, so asking for 2 is an error, as is a table
  // name that was not declared.
  EXPECT_THROW(db.get_schema(2), DBError);
  EXPECT_THROW(db.get_schema(3).table("nope"), DBError);
}

// ---- savepoints ----

class Savepoints : public ::testing::Test {
 protected:
  void SetUp() override { db.install(); }
  // Must stay above db: the path of db is built from it, and members are destroyed in reverse
  // order, so the connection goes before the folder object.
  TempDir dir;
  NotesDB db{dir / "n.db"};
};

// The innermost scope ends normally, but its row still depends on the scope around it and goes
// when that one fails. Catching the error inside the outer body is what lets the outer scope carry
// on and commit.
TEST_F(Savepoints, InnerFailureRollsBackOnlyTheInnerScope) {
  db.exec_transaction([&] {
    db.notes.insert({{"body", "outer-1"}});
    EXPECT_THROW(db.exec_transaction([&] {
      db.notes.insert({{"body", "inner"}});
      db.exec_transaction([&] { db.notes.insert({{"body", "innermost"}}); });
      throw std::runtime_error("inner failed");
    }),
                 std::runtime_error);
    db.notes.insert({{"body", "outer-2"}});
  });
  EXPECT_EQ(bodies(db), (std::vector<std::string>{"outer-1", "outer-2"}));
  // The outermost scope committed: nothing is pending, a new BEGIN works.
  EXPECT_NO_THROW(db.begin());
  // Ends the transaction that was opened only to show that none was pending.
  db.rollback();
}

// The note "before" holds id 1, so the second insert in the scope fails on that key. The row
// "lost" was already written and must go with it, and the caller still sees the DBError.
TEST_F(Savepoints, OutermostFailureAppliesNothingAndPropagatesTheError) {
  db.notes.insert({{"body", "before"}});
  EXPECT_THROW(db.exec_transaction([&] {
    db.notes.insert({{"body", "lost"}});
    db.notes.insert({{"id", 1}, {"body", "duplicate key"}});  // fails inside the scope
  }),
               DBError);
  EXPECT_EQ(bodies(db), (std::vector<std::string>{"before"}));
  EXPECT_NO_THROW(db.begin());
  db.rollback();
}

// The value returned by the body passes out through the scope, so a caller can keep the new row id
// after the commit.
TEST_F(Savepoints, ResultOfTheBodyIsReturned) {
  const auto id = db.exec_transaction([&] { return db.notes.insert({{"body", "x"}}).last_row_id; });
  EXPECT_EQ(db.notes.select_one("body", {{"id", id}})->as<std::string>(), "x");
}

TEST_F(Savepoints, BatchFallsBackToItemScopesOnlyWhenItFails) {
  const std::vector<std::string> good{"a", "b", "c"};
  EXPECT_TRUE(db.exec_batch(good.size(), [&](std::size_t i) { db.notes.insert({{"body", good[i]}}); }).empty());
  // Item 1 writes a row, then fails: the batch is undone and written again
  // item by item, so its row goes and the others stay.
  const auto failures = db.exec_batch(3, [&](std::size_t i) {
    // The callback can run twice for the same item, once in the batch and once alone, so it should
    // have no effect that a rollback cannot undo. Here items 0 and 1 run, item 1 fails on the id
    // held by "a", then items 0, 1 and 2 run in scopes of their own.
    db.notes.insert({{"body", "batch-" + std::to_string(i)}});
    if (i == 1) db.notes.insert({{"id", 1}, {"body", "duplicate key"}});
  });
  ASSERT_EQ(failures.size(), 1u);
  // The index is the item's zero-based position in the batch, and the stored exception keeps its
  // type when rethrown.
  EXPECT_EQ(failures[0].index, 1u);
  EXPECT_THROW(std::rethrow_exception(failures[0].error), DBError);
  EXPECT_EQ(bodies(db), (std::vector<std::string>{"a", "b", "c", "batch-0", "batch-2"}));
  // A locked or damaged database fails the whole call.
  EXPECT_THROW(db.exec_batch(2, [&](std::size_t) { throw DBLockedError("locked"); }), DBLockedError);
}

// The bulk-write form of a prepared statement: texts bound as they are,
// nulls, numbers; a wrong count of parameters is refused before anything runs.
TEST_F(Savepoints, APreparedWriteBindsItsArgumentsAsTheyAre) {
  Statement insert = db.prepare("INSERT INTO notes (id, body) VALUES (?, ?)");
  const std::string text = "a body longer than any short-string buffer";
  const auto first = insert.write({std::int64_t{7}, std::string_view(text)});
  EXPECT_EQ(first, 7);
  // A null for the INTEGER PRIMARY KEY makes SQLite choose the id, and write() returns the chosen
  // one.
  const auto second = insert.write({nullptr, nullptr});
  EXPECT_EQ(db.notes.select_one("body", {{"id", first}})->as<std::string>(), text);
  EXPECT_TRUE(db.notes.select_one("body", {{"id", second}})->is_null());
  // One argument for two placeholders.
  EXPECT_THROW(insert.write({std::int64_t{9}}), DBError);
  EXPECT_THROW(insert.write({std::int64_t{7}, 1.5}), DBError) << "a duplicate key fails";
  // Only the two good writes count; neither refused call left a row behind.
  EXPECT_EQ(db.notes.count(), 2);
}

// ---- locking ----

using ruvela::testing::LockHolder;

// The file is created and closed first, so that the lock holder has a database to lock. The error
// must come from the constructor, before any query is made.
TEST(Locking, FileHeldByAnotherProcessRaisesDBLockedErrorPromptly) {
  TempDir dir;
  const auto path = dir / "n.db";
  { NotesDB db(path); db.install(); }
  LockHolder holder(path);
  ASSERT_TRUE(holder.locked());
  const auto start = std::chrono::steady_clock::now();
  try {
    NotesDB db(path);
    FAIL() << "opened a locked file";
  } catch (const DBLockedError& e) {
    EXPECT_STREQ(e.what(), "The database file is currently locked (NotesDB).");
  }
  // The limit is far above the busy time-out, so a slow machine passes while an open that waits
  // without end does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // busy time-out is 100 ms
}

// With the shared cache off, the first connection keeps the file to itself for as long as it is
// open, even against its own process.
TEST(Locking, SecondPrivateConnectionOfTheSameProcessIsLockedOut) {
  TempDir dir;
  auto options = NotesDB::fast_options();
  options.shared_cache = false;
  NotesDB first(dir / "n.db", options);
  first.install();
  EXPECT_THROW(NotesDB second(dir / "n.db", options), DBLockedError);
}

TEST(Locking, ReadOnlyHandleReadsAlongsideTheWriterAndRefusesWrites) {
  TempDir dir;
  NotesDB writer(dir / "n.db");
  writer.install();
  auto options = NotesDB::fast_options();
  options.read_only = true;
  options.check_integrity = false;
  options.allow_other_threads = true;
  NotesDB reader(dir / "n.db", options);
  writer.exec_transaction([&] {
    writer.notes.insert({{"body", "uncommitted"}});
    // Counted before the scope commits, so 1 means the reader sees the pending row; otherwise it
    // would be 0.
    EXPECT_EQ(reader.notes.count(), 1);  // read-uncommitted in the shared cache
  });
  EXPECT_THROW(reader.notes.insert({{"body", "x"}}), DBError);
  EXPECT_THROW(reader.get_all("DELETE FROM notes"), DBError);  // SQLite's query_only refuses it too
  // The writer's row is still there, so the DELETE sent through the reader changed nothing.
  EXPECT_EQ(writer.notes.count(), 1);
}

// Each of 4 threads keeps 50 notes, which makes 200. A kept insert that slipped into another
// thread's scope would be rolled back with it and the total would fall short.
TEST(Locking, SharedHandleSerialisesCallsFromSeveralThreads) {
  TempDir dir;
  auto options = NotesDB::fast_options();
  options.allow_other_threads = true;
  NotesDB db(dir / "n.db", options);
  db.install();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 50; ++i) {
        // A scope holds the connection: another thread's insert never lands inside it.
        try {
          db.exec_transaction([&] {
            db.notes.insert({{"body", "doomed"}});
            throw std::runtime_error("roll back");
          });
        } catch (const std::runtime_error&) {
        }
        db.notes.insert({{"body", std::to_string(t)}});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(db.notes.count(), 200);
  EXPECT_EQ(db.notes.count({{"body", "doomed"}}), 0);
}

// ---- corruption ----

enum class Damage { Header, DataPages };

class Corruption : public ::testing::TestWithParam<Damage> {};

// Opening for both reading and writing keeps the rest of the file, where writing alone would
// truncate it. The fixed seed gives the same bytes on every run, and the byte at `to` is left
// untouched.
void write_garbage(const std::filesystem::path& path, std::size_t from, std::size_t to) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::mt19937 rng(42);
  f.seekp(static_cast<std::streamoff>(from));
  for (std::size_t i = from; i < to; ++i) f.put(static_cast<char>(rng()));
}

TEST_P(Corruption, DamagedFileIsDetectedMovedAsideAndReplaced) {
  TempDir dir;
  const auto path = dir / "n.db";
  {
    NotesDB db(path);
    db.install();
    db.exec_transaction([&] {
      // 300 bodies of 100 characters are about 30000 bytes, so there is plenty of data past the
      // first 4096 bytes to damage.
      for (int i = 0; i < 300; ++i) db.notes.insert({{"body", std::string(100, 'a' + i % 26)}});
    });
  }
  const auto size = std::filesystem::file_size(path);
  if (GetParam() == Damage::Header) {
    // The first 100 bytes are the SQLite file header.
    write_garbage(path, 0, 100);
  } else {
    // The header stays intact, so the file still looks like a database and the damage shows only
    // in later content.
    write_garbage(path, 4096, size);
  }
  const std::string damaged = testing::read_bytes(path);

  EXPECT_THROW(NotesDB db(path), DBCorruptedError);
  // Without the quick check, the first read of a damaged page reports it.
  auto unchecked = NotesDB::fast_options();
  // Depending on the damage, the error may come from opening or from the read, so both are inside
  // the checked block.
  unchecked.check_integrity = false;
  EXPECT_THROW(
      {
        NotesDB db(path, unchecked);
        db.notes.select_all();
      },
      DBCorruptedError);

  // A -wal file belongs to one database. It has to move along with the damaged file, or it would
  // lie beside the new one created at the same path.
  std::ofstream(path.native() + "-wal") << "stale";
  const auto now = Clock::from_time_t(1'700'000'000);  // 2023-11-14 22:13:20 UTC
  const auto moved = move_corrupted_aside(path, now);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->filename(), "n.db.corrupt-20231114T221320Z");
  EXPECT_EQ(testing::read_bytes(*moved), damaged);
  EXPECT_EQ(testing::read_bytes(moved->native() + "-wal"), "stale");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path.native() + "-wal"));

  // A second damaged file in the same second gets a name of its own.
  std::ofstream(path) << "garbage";
  // Using the same time again forces a name clash, and the first moved file must survive it
  // unchanged.
  const auto second = move_corrupted_aside(path, now);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *moved);
  EXPECT_EQ(testing::read_bytes(*moved), damaged);

  NotesDB fresh(path);
  fresh.install();
  EXPECT_EQ(fresh.notes.count(), 0);
  // A missing file gives an empty result, not an error.
  EXPECT_FALSE(move_corrupted_aside(dir / "missing.db"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Corruption, ::testing::Values(Damage::Header, Damage::DataPages),
                         [](const auto& info) { return info.param == Damage::Header ? "header" : "data_pages"; });

TEST(Lifecycle, CloseTwiceIsHarmlessAndClosedCallsFail) {
  NotesDB db(":memory:");
  db.install();
  EXPECT_EQ(db.debug(), "NotesDB(path=':memory:', schema_version=3)");
  db.close();
  db.close();
  EXPECT_FALSE(db.is_open());
  EXPECT_THROW(db.notes.count(), DBError);
}

TEST(Lifecycle, ExecuteTakesOneStatementAndChecksParameterCount) {
  NotesDB db(":memory:");
  db.install();
  // The later inserts work, so the DROP after the semicolon did not run.
  EXPECT_THROW(db.execute("DELETE FROM notes; DROP TABLE notes"), DBError);
  EXPECT_THROW(db.execute("INSERT INTO notes (body) VALUES (?)", {}), DBError);
  EXPECT_THROW(db.execute("INSERT INTO notes (body) VALUES (?)", {"a", "b"}), DBError);
  db.executescript("INSERT INTO notes (body) VALUES ('a'); INSERT INTO notes (body) VALUES ('b');");
  EXPECT_EQ(db.notes.count(), 2);
}

// The same SQL text is run before and after each schema change, so column names remembered from
// the first run would be caught.
TEST(Lifecycle, CachedStatementsSeeColumnsAddedOrReplacedLater) {
  NotesDB db(":memory:");
  db.install();
  db.notes.insert({{"body", "a"}});
  db.labels.set("k", 1);
  EXPECT_EQ(db.get_first("SELECT * FROM labels")->names(), (std::vector<std::string>{"key", "encoded_value"}));
  EXPECT_EQ(db.get_first("SELECT * FROM notes")->names(), (std::vector<std::string>{"id", "body", "tags"}));
  db.execute("ALTER TABLE notes ADD COLUMN extra TEXT");
  EXPECT_EQ(db.get_first("SELECT * FROM notes")->names().back(), "extra");
  // Same number of columns, other names: a table replaced by a script.
  db.executescript("DROP TABLE labels; CREATE TABLE labels (name TEXT, secret SECRET_TEXT); "
                   "INSERT INTO labels VALUES ('k', 'v');");
  const auto row = db.get_first("SELECT * FROM labels");
  EXPECT_EQ(row->names(), (std::vector<std::string>{"name", "secret"}));
  // Being secret follows from the column's declared type, here one that came from a script and not
  // from a table declaration.
  EXPECT_TRUE((*row)["secret"].is_secret());
}

TEST(Lifecycle, IncrementalVacuumReturnsFreePages) {
  TempDir dir;
  auto options = NotesDB::fast_options();
  options.incremental_vacuum = true;
  NotesDB db(dir / "n.db", options);
  db.install();
  // SQLite reports 2 for incremental mode.
  EXPECT_EQ(db.get_first("PRAGMA auto_vacuum")->get<int>(0), 2);
  db.exec_transaction([&] {
    for (int i = 0; i < 500; ++i) db.notes.insert({{"body", std::string(500, 'x')}});
  });
  // An empty condition removes every row. The freed pages stay in the file, and the check that
  // some are free keeps the final 0 from passing for nothing.
  db.notes.remove({});
  EXPECT_GT(db.get_first("PRAGMA freelist_count")->get<int>(0), 0);
  db.incremental_vacuum();
  EXPECT_EQ(db.get_first("PRAGMA freelist_count")->get<int>(0), 0);
}

}  // namespace
}  // namespace ruvela::db
