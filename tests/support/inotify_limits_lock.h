#pragma once
// Tests that lower a system-wide inotify limit hold this lock exclusively;
// every other test that watches real folders holds it shared, so that test
// processes run side by side never meet a lowered limit.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ruvela::testing {

class InotifyLimitsLock {
 public:
  explicit InotifyLimitsLock(bool exclusive)
      : fd_(::open("/tmp/ruvela-test-inotify-limits.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  }
  ~InotifyLimitsLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  InotifyLimitsLock(const InotifyLimitsLock&) = delete;
  InotifyLimitsLock& operator=(const InotifyLimitsLock&) = delete;

 private:
  int fd_;
};

}  // namespace ruvela::testing
