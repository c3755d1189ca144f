#include "fs/async_fs.h"

#include "async/bridge.h"
#include "fs/file_ops.h"
#include "fs/naming.h"
#include "fs/volumes.h"

namespace ruvela::fs {

// Arguments are taken by value: the coroutine frame owns them while the worker
// runs. The task is named before it is awaited: g++ 12 destroys a capturing
// temporary inside a co_await expression twice.

async::Awaitable<std::optional<FileInfo>> async_get_file_info(std::filesystem::path path) {
  auto task = async::exec([path] { return get_file_info(path); });
  co_return co_await task.wait();
}

async::Awaitable<std::vector<std::pair<std::string, std::optional<FileInfo>>>> async_list_dir(
    std::filesystem::path dir_path) {
  auto task = async::exec([dir_path] { return list_dir(dir_path); });
  co_return co_await task.wait();
}

async::Awaitable<bool> async_exists(std::filesystem::path path) {
  auto task = async::exec([path] { return fs::exists(path); });
  co_return co_await task.wait();
}

async::Awaitable<bool> async_create_dir(std::filesystem::path path, bool recursive) {
  auto task = async::exec([path, recursive] { return create_dir(path, recursive); });
  co_return co_await task.wait();
}

async::Awaitable<bool> async_is_empty_dir(std::filesystem::path path, bool ignore_excluded_children) {
  auto task = async::exec([path, ignore_excluded_children] {
    return is_empty_dir(path, ignore_excluded_children);
  });
  co_return co_await task.wait();
}

async::Awaitable<void> async_delete_dir(std::filesystem::path path) {
  auto task = async::exec([path] { delete_dir(path); });
  co_await task.wait();
}

async::Awaitable<void> async_delete_reg(std::filesystem::path path) {
  auto task = async::exec([path] { delete_reg(path); });
  co_await task.wait();
}

async::Awaitable<void> async_move(std::filesystem::path old_path, std::filesystem::path new_path) {
  auto task = async::exec([old_path, new_path] { move(old_path, new_path); });
  co_await task.wait();
}

async::Awaitable<void> async_rename_noreplace(std::filesystem::path old_path, std::filesystem::path new_path) {
  auto task = async::exec([old_path, new_path] { rename_noreplace(old_path, new_path); });
  co_await task.wait();
}

async::Awaitable<void> async_move_reg(std::filesystem::path old_path, std::filesystem::path new_path) {
  auto task = async::exec([old_path, new_path] { move_reg(old_path, new_path); });
  co_await task.wait();
}

async::Awaitable<void> async_set_mtime(std::filesystem::path path, double mtime) {
  auto task = async::exec([path, mtime] { set_mtime(path, mtime); });
  co_await task.wait();
}

async::Awaitable<TrashedItem> async_move_to_trash(std::filesystem::path path) {
  auto task = async::exec([path] { return move_to_trash(path); });
  co_return co_await task.wait();
}

async::Awaitable<void> async_rmtree(std::filesystem::path path, bool ignore_errors) {
  auto task = async::exec([path, ignore_errors] { rmtree(path, ignore_errors); });
  co_await task.wait();
}

async::Awaitable<std::string> async_new_name(std::filesystem::path parent, std::string requested,
                                             std::optional<std::string> node_id) {
  auto task = async::exec([parent, requested, node_id] { return new_name(parent, requested, node_id); });
  co_return co_await task.wait();
}

async::Awaitable<std::string> async_sanitize_name(std::string name, std::filesystem::path dir_path) {
  // A name that the strictest file-system type keeps as it is stays the same
  // on every type: no need to look up the folder's type (the mount table)
  // off the loop.
  if (sanitize_name_for_type(name, "ntfs") == name) co_return name;
  auto task = async::exec([name, dir_path] { return sanitize_name(name, dir_path); });
  co_return co_await task.wait();
}

async::Awaitable<bool> async_is_remote(std::filesystem::path path) {
  auto task = async::exec([path] { return is_remote(path); });
  co_return co_await task.wait();
}

}  // namespace ruvela::fs
