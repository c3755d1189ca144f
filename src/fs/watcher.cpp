#include "fs/watcher.h"

#include <stdexcept>
#include <typeinfo>

#include "fs/inotify_watcher.h"
#include "utils/repr_text.h"

namespace ruvela::fs {

std::string FSEvent::to_string() const {
  std::string out = "FSEvent(type=";
  utils::append_quoted(out, utils::to_text(type));
  out += ", origin=";
  utils::append_quoted(out, origin);
  out += ", path=";
  if (path) utils::append_quoted(out, *path);
  else out += "None";
  out += ")";
  return out;
}

void FSWatcher::start() {
  if (running_) throw std::logic_error(utils::short_type_name(typeid(*this)) + " is already running.");
  _start();
  running_ = true;
}

void FSWatcher::stop() {
  if (!running_) return;
  running_ = false;
  _stop();
}

std::unique_ptr<FSWatcher> create_fs_watcher(FSWatcherListener& listener) {
  return std::make_unique<InotifyWatcher>(listener);
}

std::unique_ptr<FSWatcher> create_fs_watcher(FSWatcherListener& listener, InotifyWatcherOptions options) {
  return std::make_unique<InotifyWatcher>(listener, std::move(options));
}

}  // namespace ruvela::fs
