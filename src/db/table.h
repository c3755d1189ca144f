#pragma once
// Table declarations and the query builder.
//
// A TableDecl is a table's definition: its name, column definitions (each
// exactly as it goes into CREATE TABLE), constraints and indexes. Table and
// column names are checked to be plain identifiers ([A-Za-z_][A-Za-z0-9_]*)
// when declared, and every identifier in SQL built here comes from a
// declaration: a column named in a condition, an assignment, a field list or
// an order that the relation does not declare throws DBError. Every value goes
// in as a bound parameter.
//
// A Table is a declaration bound to an open database as a member of the
// database class; it registers itself with the database in declaration order
// (the schema's order) and offers the query operations. A Join is a read-only
// view over declared relations. Same thread rule as the database.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite_db.h"
#include "db/value.h"
#include "utils/string_enum.h"

namespace ruvela::db {

// True for [A-Za-z_][A-Za-z0-9_]* of at most 128 characters.
bool is_plain_identifier(std::string_view text);

// An index: its name part and its columns ("parent_id, name"). Built from the
// column text alone, the name is the column names joined with "_".
struct Index {
  Index(const char* cols);
  Index(std::string cols);
  Index(std::string name, std::string cols) : name(std::move(name)), cols(std::move(cols)) {}
  // An index on an expression written in the declaration ("flags & 8"); its
  // columns are not checked.
  static Index on_expression(std::string name, std::string expression) {
    Index index(std::move(name), std::move(expression));
    index.is_expression = true;
    return index;
  }
  std::string name;
  std::string cols;
  bool is_expression = false;
};

// Column = value pairs, in order.
using Fields = std::vector<std::pair<std::string, Value>>;

// An SQL fragment written by the caller with "?" placeholders and their values.
struct Fragment {
  std::string sql;
  Params params;
};

// A condition: column = value pairs (a null value gives "IS NULL"), joined with
// AND, and optionally one fragment, in parentheses, last. Empty: "1".
struct Where {
  Where() = default;
  Where(std::initializer_list<std::pair<std::string, Value>> equals) : equals(equals) {}
  Where(Fields equals) : equals(std::move(equals)) {}
  static Where fragment(std::string sql, Params params = {}) {
    Where w;
    w.sql = Fragment{std::move(sql), std::move(params)};
    return w;
  }
  Fields equals;
  std::optional<Fragment> sql;
};

struct SelectOptions {
  // Declared columns, each optionally followed by ASC or DESC, separated by ", ".
  std::string order_by = {};
  std::optional<std::int64_t> limit = std::nullopt;
  std::optional<std::int64_t> offset = std::nullopt;
};

enum class OnConflict { ROLLBACK, ABORT, FAIL, IGNORE, REPLACE };
RUVELA_ENUM_TEXTS(OnConflict, {OnConflict::ROLLBACK, "ROLLBACK"}, {OnConflict::ABORT, "ABORT"},
                  {OnConflict::FAIL, "FAIL"}, {OnConflict::IGNORE, "IGNORE"}, {OnConflict::REPLACE, "REPLACE"})

// Throws DBError for a name that is not a plain identifier, for duplicate
// columns or for an index on an undeclared column.
class TableDecl {
 public:
  TableDecl(std::string name, std::vector<std::string> column_defs, std::vector<std::string> constraints = {},
            std::vector<Index> indexes = {});

  const std::string& name() const { return name_; }
  const std::vector<std::string>& columns() const { return columns_; }
  // The same table without its indexes (an older schema's form).
  TableDecl without_indexes() const {
    TableDecl copy = *this;
    copy.indexes_.clear();
    return copy;
  }
  // "CREATE TABLE ..." then one "CREATE INDEX <table>_<index> ON ..." per index.
  std::vector<std::string> get_ddl() const;

 private:
  std::string name_;
  std::vector<std::string> column_defs_;
  std::vector<std::string> constraints_;
  std::vector<Index> indexes_;
  std::vector<std::string> columns_;
};

// An ordered list of table declarations.
class Schema {
 public:
  Schema() = default;
  explicit Schema(std::vector<TableDecl> tables) : tables_(std::move(tables)) {}
  const std::vector<TableDecl>& tables() const { return tables_; }
  std::vector<std::string> get_ddl() const;
  // Throws DBError "Schema has no table '<name>'."
  const TableDecl& table(std::string_view name) const;

 private:
  std::vector<TableDecl> tables_;
};

// What can be read from: a table or a join. Columns given to any operation
// must be among columns().
class Relation {
 public:
  virtual ~Relation() = default;
  const std::string& sql_name() const { return sql_name_; }
  const std::vector<std::string>& columns() const { return columns_; }
  bool has_column(std::string_view name) const;

  // Empty fields select "*".
  std::vector<Row> select_all(const std::vector<std::string>& fields = {}, const Where& where = {},
                              const SelectOptions& options = {}) const;
  std::optional<Row> select_first(const std::vector<std::string>& fields = {}, const Where& where = {},
                                  SelectOptions options = {}) const;
  // That column of the first matching row; absent when no row matches.
  std::optional<Value> select_one(const std::string& field, const Where& where = {},
                                  SelectOptions options = {}) const;
  bool has_one(const Where& where = {}) const;
  std::int64_t count(const Where& where = {}) const;

 protected:
  Relation(SqliteDB& db, std::string sql_name, std::vector<std::string> columns)
      : db_(db), sql_name_(std::move(sql_name)), columns_(std::move(columns)) {}
  void require_column(std::string_view name) const;
  // Appends the condition's text to `sql` and its values to `params`.
  void append_where(std::string& sql, Params& params, const Where& where) const;

  SqliteDB& db_;
  std::string sql_name_;
  std::vector<std::string> columns_;
};

// A declared table, member of a database class.
class Table : public Relation {
 public:
  Table(SqliteDB& db, TableDecl decl);
  Table(SqliteDB& db, std::string name, std::vector<std::string> column_defs,
        std::vector<std::string> constraints = {}, std::vector<Index> indexes = {})
      : Table(db, TableDecl(std::move(name), std::move(column_defs), std::move(constraints), std::move(indexes))) {}
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const TableDecl& decl() const { return decl_; }
  const std::string& name() const { return decl_.name(); }
  // Creates the table and its indexes in its database: an installer step
  // that adds a table.
  void create();

  Cursor insert(const Fields& values, std::optional<OnConflict> on_conflict = std::nullopt);
  // An empty value map assigns "rowid = rowid": it changes nothing, and the
  // cursor's row count tells how many rows match.
  Cursor update(const Fields& values, const Where& where);
  // Non-empty values: update the rows matching the keys, insert keys + values
  // when none changed. Empty values: insert the keys when no row matches.
  void update_or_insert(const Fields& values, const Fields& keys);
  Cursor remove(const Where& where);

 private:
  TableDecl decl_;
};

// A key/value table: "key TEXT PRIMARY KEY", "encoded_value BLOB"; values are
// stored as the UTF-8 bytes of their JSON text.
class KeyValueTable : public Table {
 public:
  KeyValueTable(SqliteDB& db, std::string name);
  void set(std::string_view key, const nlohmann::ordered_json& value);
  std::optional<nlohmann::ordered_json> get(std::string_view key) const;
  std::vector<nlohmann::ordered_json> get_all() const;
  void unset(std::string_view key);
};

struct JoinOptions {
  bool outer = false;
  std::vector<std::string> using_columns = {};  // empty: NATURAL
};

// A read-only view over two or more relations: "a NATURAL JOIN b", "a LEFT JOIN b
// USING (x, y)", ... Its columns are the union of its parts' columns.
class Join : public Relation {
 public:
  Join(SqliteDB& db, std::vector<const Relation*> parts, JoinOptions options = {});
};

}  // namespace ruvela::db
