/*
 * Forks a child in the constructor and talks to it over two pipes: one byte on `ready` reports
 * whether the lock was taken, and end-of-file on `release` tells the child to finish. The
 * constructor blocks on that byte, so locked() has its final value once construction ends.
 */
#pragma once
// A child process that takes an SQLite file's lock in exclusive mode and holds
// it until the holder is destroyed (the parent closes the pipe).

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace ruvela::testing {

class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      sqlite3* db = nullptr;
      int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr);
      if (rc == SQLITE_OK) {
        // Exclusive locking mode keeps locks after a transaction ends, so this empty write
        // transaction is enough to hold the file until the connection closes.
        rc = sqlite3_exec(db,
                          "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL;"
                          "BEGIN IMMEDIATE; COMMIT;",
                          nullptr, nullptr, nullptr);
      }
      const char status = rc == SQLITE_OK ? 'y' : 'n';
      (void)!::write(ready[1], &status, 1);
      // Nobody writes here: the read returns when the parent closes its end, which works only
      // because the child closed its own copy of release[1].
      char c;
      (void)!::read(release[0], &c, 1);
      sqlite3_close(db);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    // Stays 'n' if the child dies before reporting, as the read then meets end-of-file.
    char status = 'n';
    (void)!::read(ready[0], &status, 1);
    ::close(ready[0]);
    locked_ = status == 'y';
  }
  // The pipe must close before the wait, or child and parent would wait for each other.
  ~LockHolder() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

}  // namespace ruvela::testing
