#pragma once
// Typed errors of the database layer.
//
// Messages name the database class, the SQLite error text and, where useful,
// the SQL text. SQL texts built by this layer hold only declared identifiers
// and "?" placeholders, so a bound value (a concealed text above all) never
// appears in a message.

#include <stdexcept>
#include <string>
#include <string_view>

namespace ruvela::db {

// Any failure of the database layer: a failed statement, a misuse of a
// declaration (unknown column, bad identifier), a value that cannot be read
// back as the asked type.
class DBError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Another connection (usually another process in exclusive locking mode)
// holds the file's lock and the busy time-out ran out.
// Message: "The database file is currently locked (<class name>)."
class DBLockedError : public DBError {
 public:
  explicit DBLockedError(std::string_view class_name);
};

// The file is not a database or is damaged: the quick check failed at open, or
// a call reported SQLITE_CORRUPT or SQLITE_NOTADB. Nothing in this layer
// repairs or deletes the file; see move_corrupted_aside().
// Message: "The database file is corrupted or unusable (<class name>)."
class DBCorruptedError : public DBError {
 public:
  explicit DBCorruptedError(std::string_view class_name);
};

}  // namespace ruvela::db
