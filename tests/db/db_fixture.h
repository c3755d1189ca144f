#pragma once
// A temporary folder per test and a small database class with three schema
// versions, whose upgrade steps record that they ran.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/sqlite_db.h"
#include "support/temp_dir.h"
#include "db/table.h"

namespace ruvela::db::testing {

using ruvela::testing::TempDir;

// Version 1: notes(id, body). Version 2 adds notes.tags. Version 3 adds labels.
class NotesDB : public SqliteDB {
 public:
  static constexpr int kVersion = 3;
  explicit NotesDB(std::filesystem::path path, OpenOptions options = fast_options())
      : SqliteDB("NotesDB", kVersion, std::move(path), options) {}

  static OpenOptions fast_options() {
    OpenOptions o;
    o.busy_timeout = std::chrono::milliseconds(100);
    return o;
  }

  Table notes{*this, "notes", {"id INTEGER PRIMARY KEY", "body TEXT", "tags JSON NOT NULL DEFAULT '[]'"}, {},
              {"body"}};
  KeyValueTable labels{*this, "labels"};

  std::vector<int> steps_run;
  int fail_from = -1;  // the step that throws after doing its work

 protected:
  UpgradeSteps upgrade_steps() override {
    return {{1,
             [this] {
               execute("ALTER TABLE notes ADD COLUMN tags JSON NOT NULL DEFAULT '[]'");
               return finish(1);
             }},
            {2, [this] {
               init_table(labels.decl());
               execute("CREATE INDEX notes_body ON notes (body)");
               return finish(2);
             }}};
  }

 private:
  void init_table(const TableDecl& decl) {
    for (const auto& ddl : decl.get_ddl()) execute(ddl);
  }
  int finish(int from) {
    steps_run.push_back(from);
    if (from == fail_from) throw std::runtime_error("step failed");
    return from + 1;
  }
};

// Runs SQL on a file through the plain C interface, outside the layer.
inline void raw_exec(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

}  // namespace ruvela::db::testing

namespace ruvela::db::testing {
inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace ruvela::db::testing
