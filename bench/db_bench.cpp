// Database layer figure, run by hand on an optimised build:
//   build/dbrel/bench/db_bench
// Inserts 100,000 rows into a file database (write-ahead journal, exclusive
// locking, synchronous FULL) in one transaction through one prepared
// statement, and reports rows per second.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdlib.h>
#include <string>

#include "db/sqlite_db.h"
#include "db/table.h"

using namespace ruvela::db;

namespace {

class BenchDB : public SqliteDB {
 public:
  explicit BenchDB(std::filesystem::path path) : SqliteDB("BenchDB", 1, std::move(path)) {}
  Table items{*this, "items", {"id INTEGER PRIMARY KEY", "parent_id INTEGER", "name TEXT", "size INTEGER",
                               "mtime REAL"}};
};

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "ruvela-db-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  constexpr int kRows = 100'000;
  double seconds = 0;
  {
    BenchDB db(std::filesystem::path(dir) / "bench.db");
    db.install();
    Statement insert = db.prepare("INSERT INTO items (parent_id, name, size, mtime) VALUES (?, ?, ?, ?)");
    const auto t0 = std::chrono::steady_clock::now();
    db.exec_transaction([&] {
      for (int i = 0; i < kRows; ++i) {
        insert.run({i / 100, "file-" + std::to_string(i) + ".txt", i * 17, 1.7e9 + i});
      }
    });
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (db.items.count() != kRows) return 2;
  }
  std::filesystem::remove_all(dir);
  std::printf("db insert: %d rows in one transaction in %.3f s: %.0f rows/s\n", kRows, seconds, kRows / seconds);
  return 0;
}
