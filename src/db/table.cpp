#include "db/table.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "utils/repr_text.h"

namespace ruvela::db {

namespace {

std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(sep, start);
    parts.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + sep.size();
  }
  return parts;
}

std::string first_word(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\n");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_first_of(" \t\n", begin);
  return std::string(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

void require_identifier(std::string_view text, std::string_view what) {
  if (!is_plain_identifier(text)) {
    throw DBError(fmt::format("{} {} is not a plain identifier", what, utils::quoted(text)));
  }
}

// "col", "col ASC", "col DESC": the column name, after checking the form.
std::string ordered_column(std::string_view item, std::string_view context) {
  const auto words = split(item, " ");
  const bool ok = (words.size() == 1 || (words.size() == 2 && (words[1] == "ASC" || words[1] == "DESC")));
  if (!ok || !is_plain_identifier(words[0])) {
    throw DBError(fmt::format("{} {} is not a column optionally followed by ASC or DESC", context,
                              utils::quoted(item)));
  }
  return words[0];
}

std::string join_strings(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

bool is_plain_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  const auto head = static_cast<unsigned char>(text.front());
  if (!(std::isalpha(head) || head == '_') || head >= 0x80) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isalnum(u) || u == '_');
  });
}

Index::Index(const char* cols) : Index(std::string(cols)) {}
Index::Index(std::string cols_text) : cols(std::move(cols_text)) {
  std::vector<std::string> names;
  for (const auto& item : split(cols, ", ")) names.push_back(ordered_column(item, "index column"));
  name = join_strings(names, "_");
}

// ---- TableDecl, Schema ----

TableDecl::TableDecl(std::string name, std::vector<std::string> column_defs, std::vector<std::string> constraints,
                     std::vector<Index> indexes)
    : name_(std::move(name)),
      column_defs_(std::move(column_defs)),
      constraints_(std::move(constraints)),
      indexes_(std::move(indexes)) {
  require_identifier(name_, "table name");
  if (column_defs_.empty()) throw DBError(fmt::format("table {} declares no column", name_));
  for (const auto& def : column_defs_) {
    std::string column = first_word(def);
    require_identifier(column, "column name");
    if (std::find(columns_.begin(), columns_.end(), column) != columns_.end()) {
      throw DBError(fmt::format("table {} declares column {} twice", name_, column));
    }
    columns_.push_back(std::move(column));
  }
  for (const auto& index : indexes_) {
    require_identifier(index.name, "index name");
    if (index.is_expression) continue;
    for (const auto& item : split(index.cols, ", ")) {
      const std::string column = ordered_column(item, "index column");
      if (std::find(columns_.begin(), columns_.end(), column) == columns_.end()) {
        throw DBError(fmt::format("index {} of table {} names the undeclared column {}", index.name, name_, column));
      }
    }
  }
}

std::vector<std::string> TableDecl::get_ddl() const {
  std::vector<std::string> parts = column_defs_;
  parts.insert(parts.end(), constraints_.begin(), constraints_.end());
  std::vector<std::string> ddl{fmt::format("CREATE TABLE {} ({})", name_, join_strings(parts, ", "))};
  for (const auto& index : indexes_) {
    ddl.push_back(fmt::format("CREATE INDEX {}_{} ON {} ({})", name_, index.name, name_, index.cols));
  }
  return ddl;
}

std::vector<std::string> Schema::get_ddl() const {
  std::vector<std::string> ddl;
  for (const auto& table : tables_) {
    auto part = table.get_ddl();
    ddl.insert(ddl.end(), part.begin(), part.end());
  }
  return ddl;
}

const TableDecl& Schema::table(std::string_view name) const {
  for (const auto& table : tables_) {
    if (table.name() == name) return table;
  }
  throw DBError(fmt::format("Schema has no table {}.", utils::quoted(name)));
}

// ---- Relation ----

bool Relation::has_column(std::string_view name) const {
  return std::find(columns_.begin(), columns_.end(), name) != columns_.end();
}

void Relation::require_column(std::string_view name) const {
  if (!has_column(name)) {
    // Only a plain identifier is echoed: a name is caller text that could be anything.
    throw DBError(fmt::format("{} has no column {}", sql_name_,
                              is_plain_identifier(name) ? utils::quoted(name) : std::string("(not an identifier)")));
  }
}

void Relation::append_where(std::string& sql, Params& params, const Where& where) const {
  std::vector<std::string> parts;
  for (const auto& [column, value] : where.equals) {
    require_column(column);
    if (value.is_null()) {
      parts.push_back(column + " IS NULL");
    } else {
      parts.push_back(column + " = ?");
      params.push_back(value);
    }
  }
  if (where.sql) {
    parts.push_back("(" + where.sql->sql + ")");
    params.insert(params.end(), where.sql->params.begin(), where.sql->params.end());
  }
  sql += parts.empty() ? "1" : join_strings(parts, " AND ");
}

std::vector<Row> Relation::select_all(const std::vector<std::string>& fields, const Where& where,
                                      const SelectOptions& options) const {
  for (const auto& field : fields) require_column(field);
  std::string sql = fmt::format("SELECT {} FROM {} WHERE ", fields.empty() ? "*" : join_strings(fields, ", "),
                                sql_name_);
  Params params;
  append_where(sql, params, where);
  if (!options.order_by.empty()) {
    for (const auto& item : split(options.order_by, ", ")) require_column(ordered_column(item, "order"));
    sql += " ORDER BY " + options.order_by;
  }
  if (options.limit) sql += fmt::format(" LIMIT {}", *options.limit);
  if (options.offset) {
    if (!options.limit) sql += " LIMIT -1";  // SQLite takes OFFSET only after a LIMIT
    sql += fmt::format(" OFFSET {}", *options.offset);
  }
  return db_.get_all(sql, params);
}

std::optional<Row> Relation::select_first(const std::vector<std::string>& fields, const Where& where,
                                          SelectOptions options) const {
  options.limit = 1;
  auto rows = select_all(fields, where, options);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<Value> Relation::select_one(const std::string& field, const Where& where, SelectOptions options) const {
  auto row = select_first({field}, where, std::move(options));
  if (!row) return std::nullopt;
  return (*row)[0];
}

bool Relation::has_one(const Where& where) const {
  std::string sql = fmt::format("SELECT 1 FROM {} WHERE ", sql_name_);
  Params params;
  append_where(sql, params, where);
  sql += " LIMIT 1";
  return db_.get_first(sql, params).has_value();
}

std::int64_t Relation::count(const Where& where) const {
  std::string sql = fmt::format("SELECT COUNT(*) FROM {} WHERE ", sql_name_);
  Params params;
  append_where(sql, params, where);
  return db_.get_first(sql, params)->get<std::int64_t>(0);
}

// ---- Table ----

Table::Table(SqliteDB& db, TableDecl decl)
    : Relation(db, decl.name(), decl.columns()), decl_(std::move(decl)) {
  for (const Table* other : db.tables_) {
    if (other->name() == name()) throw DBError(fmt::format("{} declares table {} twice", db.class_name(), name()));
  }
  db.tables_.push_back(this);
}

Cursor Table::insert(const Fields& values, std::optional<OnConflict> on_conflict) {
  std::vector<std::string> columns;
  Params params;
  for (const auto& [column, value] : values) {
    require_column(column);
    columns.push_back(column);
    params.push_back(value);
  }
  const std::string conflict = on_conflict ? fmt::format(" OR {}", utils::to_text(*on_conflict)) : std::string();
  std::string sql;
  if (columns.empty()) {
    sql = fmt::format("INSERT{} INTO {} DEFAULT VALUES", conflict, name());
  } else {
    std::vector<std::string> marks(columns.size(), "?");
    sql = fmt::format("INSERT{} INTO {} ({}) VALUES ({})", conflict, name(), join_strings(columns, ", "),
                      join_strings(marks, ", "));
  }
  return db_.execute(sql, params);
}

Cursor Table::update(const Fields& values, const Where& where) {
  std::vector<std::string> assignments;
  Params params;
  for (const auto& [column, value] : values) {
    require_column(column);
    assignments.push_back(column + " = ?");
    params.push_back(value);
  }
  std::string sql = fmt::format("UPDATE {} SET {} WHERE ", name(),
                                assignments.empty() ? std::string("rowid = rowid") : join_strings(assignments, ", "));
  append_where(sql, params, where);
  return db_.execute(sql, params);
}

void Table::create() {
  for (const auto& ddl : decl_.get_ddl()) db_.execute(ddl);
}

void Table::update_or_insert(const Fields& values, const Fields& keys) {
  const Where match(keys);
  Fields row = keys;
  row.insert(row.end(), values.begin(), values.end());
  if (values.empty()) {
    if (!has_one(match)) insert(row);
    return;
  }
  if (update(values, match).row_count == 0) insert(row);
}

Cursor Table::remove(const Where& where) {
  std::string sql = fmt::format("DELETE FROM {} WHERE ", name());
  Params params;
  append_where(sql, params, where);
  return db_.execute(sql, params);
}

// ---- KeyValueTable ----

KeyValueTable::KeyValueTable(SqliteDB& db, std::string name)
    : Table(db, std::move(name), {"key TEXT PRIMARY KEY", "encoded_value BLOB"}) {}

namespace {
Blob encode(const nlohmann::ordered_json& value) {
  const std::string text = to_json_text(value);
  return Blob{{text.begin(), text.end()}};
}
}  // namespace

void KeyValueTable::set(std::string_view key, const nlohmann::ordered_json& value) {
  update_or_insert({{"encoded_value", encode(value)}}, {{"key", key}});
}

std::optional<nlohmann::ordered_json> KeyValueTable::get(std::string_view key) const {
  auto value = select_one("encoded_value", {{"key", key}});
  if (!value) return std::nullopt;
  return value->as<nlohmann::ordered_json>();
}

std::vector<nlohmann::ordered_json> KeyValueTable::get_all() const {
  std::vector<nlohmann::ordered_json> values;
  for (const Row& row : select_all({"encoded_value"})) values.push_back(row.get<nlohmann::ordered_json>(0));
  return values;
}

void KeyValueTable::unset(std::string_view key) { remove({{"key", key}}); }

// ---- Join ----

namespace {

std::string join_name(const std::vector<const Relation*>& parts, const JoinOptions& options) {
  if (parts.size() < 2) throw DBError("a join needs at least two relations");
  for (const auto& column : options.using_columns) require_identifier(column, "join column");
  std::string joiner;
  std::string tail;
  if (options.using_columns.empty()) {
    joiner = options.outer ? " NATURAL LEFT JOIN " : " NATURAL JOIN ";
  } else {
    joiner = options.outer ? " LEFT JOIN " : " JOIN ";
    tail = " USING (" + join_strings(options.using_columns, ", ") + ")";
  }
  std::string name = parts.front()->sql_name();
  for (std::size_t i = 1; i < parts.size(); ++i) name += joiner + parts[i]->sql_name() + tail;
  return name;
}

std::vector<std::string> join_columns(const std::vector<const Relation*>& parts) {
  std::vector<std::string> columns;
  for (const Relation* part : parts) {
    for (const auto& column : part->columns()) {
      if (std::find(columns.begin(), columns.end(), column) == columns.end()) columns.push_back(column);
    }
  }
  return columns;
}

}  // namespace

Join::Join(SqliteDB& db, std::vector<const Relation*> parts, JoinOptions options)
    : Relation(db, join_name(parts, options), join_columns(parts)) {}

}  // namespace ruvela::db
