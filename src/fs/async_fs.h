#pragma once
// Awaitable forms of the blocking file-system calls, for code on the core
// loop: each runs its blocking function (file_info.h, file_ops.h, trash.h,
// naming.h, volumes.h) on the worker pool through async::exec and resumes on
// the loop with its result or its error. Call them only on the loop thread.
// Cancelling the awaiting coroutine ends the wait; the call on the worker runs
// to its end.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/loop.h"
#include "fs/file_info.h"
#include "fs/trash.h"

namespace ruvela::fs {

async::Awaitable<std::optional<FileInfo>> async_get_file_info(std::filesystem::path path);
async::Awaitable<std::vector<std::pair<std::string, std::optional<FileInfo>>>> async_list_dir(std::filesystem::path dir_path);
async::Awaitable<bool> async_exists(std::filesystem::path path);
async::Awaitable<bool> async_create_dir(std::filesystem::path path, bool recursive = false);
async::Awaitable<bool> async_is_empty_dir(std::filesystem::path path, bool ignore_excluded_children = false);
async::Awaitable<void> async_delete_dir(std::filesystem::path path);
async::Awaitable<void> async_delete_reg(std::filesystem::path path);
async::Awaitable<void> async_move(std::filesystem::path old_path, std::filesystem::path new_path);
async::Awaitable<void> async_rename_noreplace(std::filesystem::path old_path, std::filesystem::path new_path);
async::Awaitable<void> async_move_reg(std::filesystem::path old_path, std::filesystem::path new_path);
async::Awaitable<void> async_set_mtime(std::filesystem::path path, double mtime);
async::Awaitable<TrashedItem> async_move_to_trash(std::filesystem::path path);
async::Awaitable<void> async_rmtree(std::filesystem::path path, bool ignore_errors = false);
async::Awaitable<std::string> async_new_name(std::filesystem::path parent, std::string requested,
                                             std::optional<std::string> node_id = {});
async::Awaitable<std::string> async_sanitize_name(std::string name, std::filesystem::path dir_path);
async::Awaitable<bool> async_is_remote(std::filesystem::path path);

}  // namespace ruvela::fs
