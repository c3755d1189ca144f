#pragma once
// SqliteDB: one SQLite connection to one database file, the base of every
// database class (settings, logs, sync and live databases).
//
// A database class declares its tables as members (table.h), passes its class
// name and current schema version to this base, and, as an installer, lists
// its upgrade steps. Typical use:
//
//   class NotesDB : public db::SqliteDB {
//    public:
//     explicit NotesDB(std::filesystem::path p, db::OpenOptions o = {})
//         : SqliteDB("NotesDB", 2, std::move(p), o) {}
//     db::Table notes{*this, "notes", {"id INTEGER PRIMARY KEY", "body TEXT NOT NULL"}};
//   };
//   NotesDB db(path);          // opens, locks, quick check
//   db.install();              // creates or upgrades the schema
//   db.notes.insert({{"body", "x"}});
//
// Threads: a database opened without allow_other_threads belongs to the thread
// that opened it (using it from another thread aborts, closing excepted).
// With allow_other_threads every call is serialised by the object's recursive
// mutex, and a Savepoint scope holds that mutex for its whole life, so another
// thread's statements never land inside someone else's transaction.
//
// Errors: DBLockedError when another connection holds the file (after the busy
// time-out), DBCorruptedError for a damaged file (at open or from any call),
// DBError for everything else. No message ever holds a bound value.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <initializer_list>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "db/errors.h"
#include "db/value.h"
#include "utils/string_enum.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ruvela::db {

class Table;
class TableDecl;
class Schema;

enum class JournalMode { WAL, DELETE, TRUNCATE, MEMORY, OFF };
RUVELA_ENUM_TEXTS(JournalMode, {JournalMode::WAL, "WAL"}, {JournalMode::DELETE, "DELETE"},
                  {JournalMode::TRUNCATE, "TRUNCATE"}, {JournalMode::MEMORY, "MEMORY"}, {JournalMode::OFF, "OFF"})

enum class SyncLevel { OFF, NORMAL, FULL, EXTRA };
RUVELA_ENUM_TEXTS(SyncLevel, {SyncLevel::OFF, "OFF"}, {SyncLevel::NORMAL, "NORMAL"}, {SyncLevel::FULL, "FULL"},
                  {SyncLevel::EXTRA, "EXTRA"})

struct OpenOptions {
  // Serialise every call with a recursive mutex so that any thread may use the object.
  bool allow_other_threads = false;
  // Reads only, alongside a writer of the same process (read-uncommitted in the
  // shared cache). The connection also runs "PRAGMA query_only", so SQLite itself
  // refuses writes.
  bool read_only = false;
  // Run the quick check at open (writable databases only).
  bool check_integrity = true;
  // How long a call waits for a lock held by another connection before it fails
  // with DBLockedError.
  std::chrono::milliseconds busy_timeout{2000};
  // "PRAGMA locking_mode = EXCLUSIVE" and a write-lock probe at open ("BEGIN
  // IMMEDIATE", "COMMIT": nothing is written): the first writable connection
  // takes the file's lock and keeps it.
  bool exclusive = true;
  JournalMode journal_mode = JournalMode::WAL;
  SyncLevel synchronous = SyncLevel::FULL;
  bool foreign_keys = true;
  // Open in the process's shared cache (where further connections of the
  // process, the read-only handle above all, share the writer's pages).
  bool shared_cache = true;
  // Upper bound of the connection's page cache in KiB (SQLite's default of
  // 2 MiB when absent). Pages are taken as used, not up front; a cache smaller
  // than a transaction's working set spills pages to the file in mid-write.
  std::optional<int> cache_size_kib = std::nullopt;
  // "PRAGMA auto_vacuum = INCREMENTAL" at open; takes effect on a new file (or
  // after vacuum()). Space is then returned by incremental_vacuum().
  bool incremental_vacuum = false;
};

// One entry of the master table.
struct DBInfo {
  std::string type;
  std::string name;
  std::string tbl_name;
  std::optional<std::string> sql;
};
BOOST_DESCRIBE_STRUCT(DBInfo, (), (type, name, tbl_name, sql))

// The outcome of one statement: the rows it gave, the rows it changed and the
// row id of the last insert on the connection.
struct Cursor {
  std::int64_t row_count = 0;
  std::int64_t last_row_id = 0;
  std::vector<Row> rows;
};

// An item of a batch that could not be written (SqliteDB::exec_batch).
struct BatchFailure {
  std::size_t index;
  std::exception_ptr error;
};

// The minimum library version; at first use the layer fails with
// std::runtime_error "sqlite3 version used is not enough (<version>)" below it.
inline constexpr int kMinSqliteVersion = 3009000;
// Throws that error when `version_number` is below kMinSqliteVersion.
void check_sqlite_version(int version_number, std::string_view version_text);

// Moves a damaged database file and its "-wal", "-shm" and "-journal"
// companions aside to "<name>.corrupt-<UTC timestamp>" (companions keep their
// suffix after it), never overwriting an existing file, and gives the new path
// of the database file (absent when there was no file). Call it only while no
// connection has the file open. Any thread. Throws DBError when a rename fails.
std::optional<std::filesystem::path> move_corrupted_aside(const std::filesystem::path& db_path,
                                                          Clock::time_point now = Clock::now());

class SqliteDB;

// A prepared statement of one database. It must not outlive its database and
// follows the database's thread rule. Move-only.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Binds `params` (their number must match the placeholders), runs the
  // statement to its end and resets it.
  Cursor run(const Params& params = {});

  // A parameter bound as it is, its text not copied (the caller's strings
  // outlive the call).
  using Arg = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;
  // For bulk writes: binds `args` (their number must match), runs a
  // statement that answers no rows (an INSERT, UPDATE or DELETE) to its end
  // and resets it; gives the row id of the last insert. No Value is made.
  std::int64_t write(std::initializer_list<Arg> args);

 private:
  friend class SqliteDB;
  Statement(SqliteDB* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteDB* db_;
  sqlite3_stmt* stmt_;
};

class SqliteDB {
 public:
  // Opens (creating it 0600 when missing) the file at `path`, or an in-memory
  // database for ":memory:". An existing file, "-wal" or "-shm" with looser
  // modes is set to 0600. Then the locking, journal, synchronous and foreign-key
  // pragmas, and for a writable database the quick check, then the write-lock
  // probe (so a damaged file is never written to). Fails with DBLockedError,
  // DBCorruptedError or DBError, the connection closed.
  SqliteDB(std::string class_name, int schema_version, std::filesystem::path path, OpenOptions options = {});
  virtual ~SqliteDB();
  SqliteDB(const SqliteDB&) = delete;
  SqliteDB& operator=(const SqliteDB&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& class_name() const { return class_name_; }
  int schema_version() const { return schema_version_; }
  bool is_open() const { return db_ != nullptr; }
  bool is_read_only() const { return options_.read_only; }

  // One statement with bound parameters. A read-only database refuses it.
  Cursor execute(std::string_view sql, const Params& params = {});
  // Several statements, no parameters. A read-only database refuses it.
  void executescript(std::string_view sql);
  std::optional<Row> get_first(std::string_view sql, const Params& params = {});
  std::vector<Row> get_all(std::string_view sql, const Params& params = {});
  Statement prepare(std::string_view sql);

  bool is_empty();
  int get_user_version();
  void set_user_version(int version);
  // "PRAGMA quick_check": true when it reports "ok". A corruption error from
  // SQLite counts as false.
  bool check_integrity();
  std::vector<DBInfo> get_db_infos();

  void begin();
  void commit();
  void rollback();
  // Runs fn inside one Savepoint scope and gives its result.
  template <class F>
  auto exec_transaction(F&& fn);
  // Writes items 0 to n - 1 with write(i), all in one Savepoint scope: a bulk
  // write pays one scope, not one per item. When any item fails, the batch is
  // undone and written again item by item, each in a scope of its own, so a
  // failing item leaves nothing of itself while the others are written. Gives
  // the failed items in order (empty when all were written). A locked or
  // damaged database fails the whole call (DBLockedError, DBCorruptedError).
  std::vector<BatchFailure> exec_batch(std::size_t n, const std::function<void(std::size_t)>& write);
  void vacuum();
  // "PRAGMA incremental_vacuum", of at most `pages` pages (all free pages when absent).
  void incremental_vacuum(std::optional<int> pages = std::nullopt);

  // The tables declared as members, in declaration order (base class first).
  const std::vector<Table*>& get_tables() const { return tables_; }
  // The schema of `version`: the declared tables for schema_version(); other
  // versions fail with DBError unless an installer class overrides this.
  virtual Schema get_schema(int version) const;
  // In one Savepoint scope: every statement of get_schema(version).get_ddl(),
  // then the user version.
  void init_schema(std::optional<int> version = std::nullopt);

  // Creates the schema of an empty database, or upgrades an older one: all
  // steps run in one Savepoint scope, each once, the user version following
  // each step, so a failing step leaves the file at its old version with its
  // data (the error propagates). A newer stored version is left alone with a
  // warning. Vacuums after a successful upgrade.
  void install();
  // True for an empty database, else when the stored version is at least
  // min_schema_version().
  bool is_applicable();

  // Closes the connection; harmless when closed. Any thread.
  void close() noexcept;

  // "<class>(path='<path>', schema_version=<n>)"
  std::string debug() const;

 protected:
  // Upgrade steps by the version they start from; each alters the database and
  // gives the version it reached (greater than where it started).
  using UpgradeSteps = std::map<int, std::function<int()>>;
  virtual UpgradeSteps upgrade_steps() { return {}; }
  virtual int min_schema_version() const { return 0; }
  // From this call on, on_change() hears of every row this connection
  // inserts, updates or deletes (with the table's name), and of every undone
  // scope or transaction (with an empty name): enough for a cache of what the
  // tables hold to know when to forget. Called on the writing thread; the
  // hooks go before the connection closes.
  void watch_changes();
  virtual void on_change(std::string_view /*table*/) {}

 private:
  friend class Table;
  friend class Statement;
  friend class Savepoint;

  void open();
  void apply_pragmas();
  // A compiled statement of the cache, with its result's column names and
  // which columns are secret, worked out on first use.
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    std::shared_ptr<const ResultColumns> columns;
    std::vector<bool> secret;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  std::unique_lock<std::recursive_mutex> guard() const;
  void require_writable(std::string_view what) const;
  // Runs one statement without the read-only check (pragmas, reads).
  Cursor run_sql(std::string_view sql, const Params& params = {});
  CachedStatement& cached(std::string_view sql);
  sqlite3_stmt* compile(std::string_view sql);
  // `meta`, when given, keeps the result's column description between runs.
  Cursor run_stmt(sqlite3_stmt* stmt, const Params& params, std::string_view sql, CachedStatement* meta = nullptr);
  [[noreturn]] void fail(int rc, std::string_view sql) const;
  void finalize_cache() noexcept;

  std::string class_name_;
  int schema_version_;
  std::filesystem::path path_;
  OpenOptions options_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<std::recursive_mutex> mutex_;
  std::thread::id owner_;
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> cache_;
  std::vector<Table*> tables_;
};

// A transaction scope: "SAVEPOINT TRANS" at construction; release() runs
// "RELEASE TRANS" (a commit when it is the outermost scope); destruction
// without release() runs "ROLLBACK TO TRANS" and "RELEASE TRANS", undoing only
// this scope. Scopes nest; the innermost is always the one addressed. Holds
// the database's mutex (allow_other_threads) from construction to the end.
class Savepoint {
 public:
  explicit Savepoint(SqliteDB& db);
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  void release();

 private:
  SqliteDB& db_;
  std::unique_lock<std::recursive_mutex> lock_;
  bool done_ = false;
};

template <class F>
auto SqliteDB::exec_transaction(F&& fn) {
  Savepoint scope(*this);
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    fn();
    scope.release();
  } else {
    auto result = fn();
    scope.release();
    return result;
  }
}

}  // namespace ruvela::db
