#include "db/sqlite_db.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "db/table.h"
#include "utils/log.h"
#include "utils/repr_text.h"

namespace ruvela::db {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr std::size_t kStatementCacheSize = 128;
constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

void initialise_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    check_sqlite_version(sqlite3_libversion_number(), sqlite3_libversion());
  });
}

bool is_memory_path(const std::filesystem::path& p) { return p.native() == ":memory:" || p.empty(); }

// Sets an existing file to 0600 when its mode is looser. The file is opened
// without following a symbolic link: a link at the name is refused, so that
// neither the mode change nor SQLite's own open reaches another file.
void tighten_mode(const std::string& path, bool create) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  if (create) flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags, kFileMode);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT && !create) return;
    struct stat st {};
    if (e == ELOOP || (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      throw DBError(fmt::format("refusing to open {}: it is a symbolic link", utils::quoted(path)));
    }
    throw DBError(fmt::format("cannot open {}: {}", utils::quoted(path), std::strerror(e)));
  }
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if ((st.st_mode & 07777) != kFileMode && (st.st_mode & 0177) != 0) {
    if (::fchmod(fd, kFileMode) != 0) problem = std::strerror(errno);
  }
  ::close(fd);
  if (!problem.empty()) throw DBError(fmt::format("cannot secure {}: {}", utils::quoted(path), problem));
}

std::string trim_tail(const char* tail) {
  std::string rest(tail ? tail : "");
  const auto pos = rest.find_first_not_of(" \t\r\n;");
  return pos == std::string::npos ? std::string() : rest.substr(pos);
}

}  // namespace

void check_sqlite_version(int version_number, std::string_view version_text) {
  if (version_number < kMinSqliteVersion) {
    throw std::runtime_error(fmt::format("sqlite3 version used is not enough ({})", version_text));
  }
}

std::optional<std::filesystem::path> move_corrupted_aside(const std::filesystem::path& db_path,
                                                          Clock::time_point now) {
  const std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);

  struct stat st {};
  const bool has_main = ::lstat(db_path.c_str(), &st) == 0;
  // Pick a target name that none of the files would overwrite.
  std::string base;
  for (int n = 0;; ++n) {
    base = db_path.native() + ".corrupt-" + stamp + (n ? fmt::format("-{}", n) : "");
    bool free = ::lstat(base.c_str(), &st) != 0;
    for (const char* suffix : kCompanionSuffixes) free = free && ::lstat((base + suffix).c_str(), &st) != 0;
    if (free) break;
    if (n > 1000) throw DBError("no free name to move a corrupted database aside");
  }
  auto move = [](const std::string& from, const std::string& to) {
    struct stat s {};
    if (::lstat(from.c_str(), &s) != 0) return;
    // RENAME_NOREPLACE: never overwrite what another run moved aside.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      throw DBError(fmt::format("cannot move {} aside: {}", utils::quoted(from), std::strerror(errno)));
    }
  };
  // Companions first: a database file without its journal would look valid but lose data.
  for (const char* suffix : kCompanionSuffixes) move(db_path.native() + suffix, base + suffix);
  if (!has_main) return std::nullopt;
  move(db_path.native(), base);
  RLOG_WARNING("Moved the corrupted database {} aside to {}", utils::quoted(db_path.native()), utils::quoted(base));
  return std::filesystem::path(base);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Cursor Statement::run(const Params& params) {
  auto lock = db_->guard();
  if (!db_->is_open() || !stmt_) throw DBError(fmt::format("{}: the database is closed", db_->class_name_));
  return db_->run_stmt(stmt_, params, sqlite3_sql(stmt_));
}

namespace {

// Binds one parameter as it is (SQLITE_STATIC: the caller's value outlives the step).
int bind_one(sqlite3_stmt* stmt, int index, std::nullptr_t) { return sqlite3_bind_null(stmt, index); }
int bind_one(sqlite3_stmt* stmt, int index, std::int64_t v) { return sqlite3_bind_int64(stmt, index, v); }
int bind_one(sqlite3_stmt* stmt, int index, double v) { return sqlite3_bind_double(stmt, index, v); }
int bind_one(sqlite3_stmt* stmt, int index, std::string_view v) {
  return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}
int bind_one(sqlite3_stmt* stmt, int index, const Blob& v) {
  return sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
}

}  // namespace

std::int64_t Statement::write(std::initializer_list<Arg> args) {
  auto lock = db_->guard();
  if (!db_->is_open() || !stmt_) throw DBError(fmt::format("{}: the database is closed", db_->class_name_));
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{stmt_};
  const int expected = sqlite3_bind_parameter_count(stmt_);
  if (expected != static_cast<int>(args.size())) {
    throw DBError(fmt::format("{}: {} parameters given where {} are expected (in {})", db_->class_name_, args.size(),
                              expected, sqlite3_sql(stmt_)));
  }
  int index = 0;
  for (const Arg& arg : args) {
    ++index;
    const int rc = std::visit([&](const auto& v) { return bind_one(stmt_, index, v); }, arg);
    if (rc != SQLITE_OK) db_->fail(rc, sqlite3_sql(stmt_));
  }
  for (;;) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) db_->fail(rc, sqlite3_sql(stmt_));
  }
  return sqlite3_last_insert_rowid(db_->db_);
}

// ---- SqliteDB ----

SqliteDB::SqliteDB(std::string class_name, int schema_version, std::filesystem::path path, OpenOptions options)
    : class_name_(std::move(class_name)),
      schema_version_(schema_version),
      path_(std::move(path)),
      options_(options),
      owner_(std::this_thread::get_id()) {
  initialise_library();
  if (options_.allow_other_threads) mutex_ = std::make_unique<std::recursive_mutex>();
  try {
    open();
  } catch (...) {
    close();
    throw;
  }
}

SqliteDB::~SqliteDB() { close(); }

void SqliteDB::open() {
  const bool memory = is_memory_path(path_);
  if (!memory) {
    tighten_mode(path_.native(), !options_.read_only);
    for (const char* suffix : kCompanionSuffixes) tighten_mode(path_.native() + suffix, false);
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (options_.allow_other_threads) flags = (flags & ~SQLITE_OPEN_NOMUTEX) | SQLITE_OPEN_FULLMUTEX;
  flags |= options_.shared_cache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;
  const std::string name = memory ? std::string(":memory:") : path_.native();
  const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) fail(rc, "open");
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(options_.busy_timeout.count()));
  apply_pragmas();
}

void SqliteDB::apply_pragmas() {
  if (options_.exclusive) run_sql("PRAGMA locking_mode = EXCLUSIVE");
  if (options_.incremental_vacuum && !options_.read_only) run_sql("PRAGMA auto_vacuum = INCREMENTAL");
  run_sql(fmt::format("PRAGMA journal_mode = {}", utils::to_text(options_.journal_mode)));
  run_sql(fmt::format("PRAGMA synchronous = {}", utils::to_text(options_.synchronous)));
  run_sql(fmt::format("PRAGMA foreign_keys = {}", options_.foreign_keys ? "ON" : "OFF"));
  run_sql("PRAGMA recursive_triggers = ON");
  // Savepoint sub-journals and statement journals in memory: as files they
  // cost a write call per page for every nested scope.
  run_sql("PRAGMA temp_store = MEMORY");
  if (options_.cache_size_kib) run_sql(fmt::format("PRAGMA cache_size = -{}", *options_.cache_size_kib));
  if (options_.read_only) {
    run_sql("PRAGMA read_uncommitted = ON");
    run_sql("PRAGMA query_only = ON");
    // Touch the file so that an unreadable one fails here rather than later.
    get_first("SELECT count(*) FROM sqlite_master");
    return;
  }
  // The quick check comes before the write-lock probe, and the probe writes
  // nothing, so that opening a damaged file never changes it.
  if (options_.check_integrity && !check_integrity()) throw DBCorruptedError(class_name_);
  if (options_.exclusive) {
    // Takes the write lock, which exclusive locking mode then keeps.
    run_sql("BEGIN IMMEDIATE");
    run_sql("COMMIT");
  }
}

void SqliteDB::close() noexcept {
  std::unique_lock<std::recursive_mutex> lock;
  if (mutex_) lock = std::unique_lock(*mutex_);
  finalize_cache();
  if (db_) {
    sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void SqliteDB::finalize_cache() noexcept {
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
}

std::unique_lock<std::recursive_mutex> SqliteDB::guard() const {
  if (mutex_) return std::unique_lock(*mutex_);
  if (std::this_thread::get_id() != owner_) {
    RLOG_CRITICAL("{} used from a thread other than the one that opened it", debug());
    log::flush();
    std::abort();
  }
  return {};
}

void SqliteDB::require_writable(std::string_view what) const {
  if (options_.read_only) throw DBError(fmt::format("{}: {} on a read-only database", class_name_, what));
}

void SqliteDB::fail(int rc, std::string_view sql) const {
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) throw DBLockedError(class_name_);
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) throw DBCorruptedError(class_name_);
  const char* message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  throw DBError(fmt::format("{}: {} (in {})", class_name_, message, sql));
}

namespace {

// CREATE, ALTER or DROP, in any case, after leading blanks.
bool changes_schema(std::string_view sql) {
  const auto begin = sql.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return false;
  const auto word = sql.substr(begin, 6);
  const auto starts = [&](std::string_view keyword) {
    if (word.size() < keyword.size()) return false;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(word[i])) != keyword[i]) return false;
    }
    return true;
  };
  return starts("CREATE") || starts("ALTER") || starts("DROP");
}

}  // namespace

sqlite3_stmt* SqliteDB::compile(std::string_view sql) {
  if (!db_) throw DBError(fmt::format("{}: the database is closed", class_name_));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) fail(rc, sql);
  if (!stmt) throw DBError(fmt::format("{}: no statement in {}", class_name_, sql));
  if (!trim_tail(tail).empty()) {
    sqlite3_finalize(stmt);
    throw DBError(fmt::format("{}: more than one statement given to a single-statement call: {}", class_name_, sql));
  }
  return stmt;
}

SqliteDB::CachedStatement& SqliteDB::cached(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = compile(sql);
  if (cache_.size() >= kStatementCacheSize) finalize_cache();
  return cache_.emplace(std::string(sql), CachedStatement{stmt, nullptr, {}}).first->second;
}

Cursor SqliteDB::run_stmt(sqlite3_stmt* stmt, const Params& params, std::string_view sql, CachedStatement* meta) {
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{stmt};
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(params.size())) {
    throw DBError(fmt::format("{}: {} parameters given where {} are expected (in {})", class_name_, params.size(),
                              expected, sql));
  }
  for (int i = 0; i < expected; ++i) {
    const int index = i + 1;
    const int rc = std::visit([&](const auto& v) { return bind_one(stmt, index, v); }, params[i].storage());
    if (rc != SQLITE_OK) fail(rc, sql);
  }

  Cursor cursor;
  std::shared_ptr<const ResultColumns> columns;
  std::vector<bool> own_secret;
  const std::vector<bool>* secret = &own_secret;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc, sql);
    const int n = sqlite3_column_count(stmt);
    if (!columns && meta && meta->columns && meta->columns->names.size() == static_cast<std::size_t>(n)) {
      columns = meta->columns;
      secret = &meta->secret;
    }
    if (!columns) {
      auto described = std::make_shared<ResultColumns>();
      for (int c = 0; c < n; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        const char* decl = sqlite3_column_decltype(stmt, c);
        std::string type = decl ? decl : "";
        for (char& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        described->names.emplace_back(name ? name : "");
        own_secret.push_back(type == "SECRET_TEXT");
        described->decltypes.push_back(std::move(type));
      }
      columns = std::move(described);
      if (meta) {
        meta->columns = columns;
        meta->secret = std::move(own_secret);
        secret = &meta->secret;
      }
    }
    std::vector<Value> values;
    values.reserve(n);
    for (int c = 0; c < n; ++c) {
      Value v;
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: v = Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); break;
        case SQLITE_FLOAT: v = Value(sqlite3_column_double(stmt, c)); break;
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          v = Value(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
          break;
        }
        case SQLITE_BLOB: {
          const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
          const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
          v = Value(Blob{{data, data + size}});
          break;
        }
        default: break;
      }
      values.push_back((*secret)[c] ? Value::secret(std::move(v)) : std::move(v));
    }
    cursor.rows.emplace_back(columns, std::move(values));
  }
  cursor.row_count = sqlite3_changes64(db_);
  cursor.last_row_id = sqlite3_last_insert_rowid(db_);
  return cursor;
}

Cursor SqliteDB::execute(std::string_view sql, const Params& params) {
  require_writable("execute");
  return run_sql(sql, params);
}

Cursor SqliteDB::run_sql(std::string_view sql, const Params& params) {
  auto lock = guard();
  CachedStatement& entry = cached(sql);
  Cursor cursor = run_stmt(entry.stmt, params, sql, &entry);
  if (!sqlite3_stmt_readonly(entry.stmt) && changes_schema(sql)) {
    // A statement's columns may differ once the tables changed.
    for (auto& [text, other] : cache_) other.columns.reset();
  }
  return cursor;
}

void SqliteDB::executescript(std::string_view sql) {
  auto lock = guard();
  require_writable("executescript");
  if (!db_) throw DBError(fmt::format("{}: the database is closed", class_name_));
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  for (auto& [statement, entry] : cache_) entry.columns.reset();  // a script may change any table
  if (rc != SQLITE_OK) fail(rc, "a script");
}

std::optional<Row> SqliteDB::get_first(std::string_view sql, const Params& params) {
  auto rows = get_all(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<Row> SqliteDB::get_all(std::string_view sql, const Params& params) {
  return run_sql(sql, params).rows;
}

Statement SqliteDB::prepare(std::string_view sql) {
  auto lock = guard();
  return Statement(this, compile(sql));
}

bool SqliteDB::is_empty() { return !get_first("SELECT name FROM sqlite_master").has_value(); }

int SqliteDB::get_user_version() { return get_first("PRAGMA user_version")->get<int>(0); }

void SqliteDB::set_user_version(int version) {
  // A pragma takes no parameters; an int formatted here cannot carry SQL.
  execute(fmt::format("PRAGMA user_version = {}", version));
}

bool SqliteDB::check_integrity() {
  try {
    auto row = get_first("PRAGMA quick_check");
    return row && row->get<std::optional<std::string>>(0) == "ok";
  } catch (const DBCorruptedError&) {
    return false;
  }
}

std::vector<DBInfo> SqliteDB::get_db_infos() {
  std::vector<DBInfo> infos;
  for (const Row& row : get_all("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
    infos.push_back({row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                     row.get<std::optional<std::string>>(3)});
  }
  return infos;
}

void SqliteDB::begin() { execute("BEGIN"); }
void SqliteDB::commit() { execute("COMMIT"); }
void SqliteDB::rollback() { execute("ROLLBACK"); }

void SqliteDB::watch_changes() {
  sqlite3_update_hook(
      db_,
      [](void* self, int, const char*, const char* table, sqlite3_int64) {
        static_cast<SqliteDB*>(self)->on_change(table);
      },
      this);
  sqlite3_rollback_hook(db_, [](void* self) { static_cast<SqliteDB*>(self)->on_change({}); }, this);
}
void SqliteDB::vacuum() { execute("VACUUM"); }

void SqliteDB::incremental_vacuum(std::optional<int> pages) {
  if (pages) {
    execute(fmt::format("PRAGMA incremental_vacuum({})", *pages));
  } else {
    execute("PRAGMA incremental_vacuum");
  }
}

Schema SqliteDB::get_schema(int version) const {
  if (version != schema_version_) {
    throw DBError(fmt::format("{}: no schema of version {} is declared", class_name_, version));
  }
  std::vector<TableDecl> decls;
  for (const Table* table : tables_) decls.push_back(table->decl());
  return Schema(std::move(decls));
}

void SqliteDB::init_schema(std::optional<int> version) {
  const int v = version.value_or(schema_version_);
  const Schema schema = get_schema(v);
  exec_transaction([&] {
    for (const std::string& ddl : schema.get_ddl()) execute(ddl);
    set_user_version(v);
  });
}

bool SqliteDB::is_applicable() { return is_empty() || get_user_version() >= min_schema_version(); }

void SqliteDB::install() {
  auto lock = guard();
  if (is_empty()) {
    init_schema();
    return;
  }
  const int stored = get_user_version();
  if (stored == schema_version_) return;
  if (stored > schema_version_) {
    RLOG_WARNING("{}: App's DB version is lower than the user's DB version.", class_name_);
    return;
  }
  RLOG_DEBUG("{}: Migrating from version {} to {}...", class_name_, stored, schema_version_);
  const UpgradeSteps steps = upgrade_steps();
  execute("PRAGMA foreign_keys = OFF");
  struct RestoreForeignKeys {
    SqliteDB& db;
    ~RestoreForeignKeys() {
      if (!db.options_.foreign_keys || !db.db_) return;
      try {
        db.execute("PRAGMA foreign_keys = ON");
      } catch (const std::exception& e) {
        RLOG_ERROR("{}: cannot switch foreign keys back on: {}", db.class_name_, e.what());
      }
    }
  } restore{*this};
  int ran = 0;
  exec_transaction([&] {
    int current = stored;
    while (current < schema_version_) {
      auto step = steps.find(current);
      if (step == steps.end()) {
        throw DBError(fmt::format("{}: no upgrade step from version {}", class_name_, current));
      }
      const int reached = step->second();
      if (reached <= current || reached > schema_version_) {
        throw DBError(fmt::format("{}: the upgrade step from version {} gave version {}", class_name_, current,
                                  reached));
      }
      current = reached;
      set_user_version(current);
      ++ran;
    }
  });
  if (ran > 0) vacuum();
  RLOG_DEBUG("{}: Finished migrating.", class_name_);
}

std::string SqliteDB::debug() const {
  return fmt::format("{}(path={}, schema_version={})", class_name_, utils::quoted(path_.native()), schema_version_);
}

// ---- Savepoint ----

namespace {

// A locked or damaged database fails every item alike: no use going on.
bool fails_every_item(const std::exception& e) {
  return dynamic_cast<const DBLockedError*>(&e) || dynamic_cast<const DBCorruptedError*>(&e);
}

}  // namespace

std::vector<BatchFailure> SqliteDB::exec_batch(std::size_t n, const std::function<void(std::size_t)>& write) {
  try {
    exec_transaction([&] {
      for (std::size_t i = 0; i < n; ++i) write(i);
    });
    return {};
  } catch (const std::exception& e) {
    if (fails_every_item(e)) throw;
  }
  std::vector<BatchFailure> failures;
  for (std::size_t i = 0; i < n; ++i) {
    try {
      exec_transaction([&] { write(i); });
    } catch (const std::exception& e) {
      if (fails_every_item(e)) throw;
      failures.push_back({i, std::current_exception()});
    }
  }
  return failures;
}

Savepoint::Savepoint(SqliteDB& db) : db_(db), lock_(db.guard()) {
  db_.execute("SAVEPOINT TRANS");
}

void Savepoint::release() {
  if (done_) return;
  db_.execute("RELEASE TRANS");
  done_ = true;
}

Savepoint::~Savepoint() {
  if (done_ || !db_.is_open()) return;
  try {
    db_.execute("ROLLBACK TO TRANS");
    db_.execute("RELEASE TRANS");
  } catch (const std::exception& e) {
    // The failure that unwinds this scope matters more; a failed rollback is logged.
    RLOG_ERROR("{}: rolling back a savepoint failed: {}", db_.class_name_, e.what());
  }
  db_.on_change({});
}

}  // namespace ruvela::db
