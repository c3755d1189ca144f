#include "sync/work_access.h"

#include <filesystem>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/cancelled.h"
#include "fs/async_fs.h"
#include "utils/log.h"

namespace ruvela::sync {

NodeWork& prompt_node(const work::Work& w, NodeID node_id, NodeWork* fallback) {
  auto& sup = supervisor_of_work(w);
  if (auto* node = dynamic_cast<NodeWork*>(sup.get_changer_work(node_id))) return *node;
  return fallback ? *fallback : static_cast<NodeWork&>(sup);
}

async::Awaitable<void> yield_once() { co_await boost::asio::post(async::executor(), boost::asio::use_awaitable); }

async::Awaitable<void> wait_all(std::vector<async::Task<bool>> tasks) {
  for (auto& task : tasks) {
    std::exception_ptr ignored;
    try {
      auto waiting = task.wait();
      co_await std::move(waiting);
    } catch (...) {
      ignored = std::current_exception();
    }
  }
}

async::Awaitable<bool> parent_moved(const work::Work& w, NodeID parent_id, std::string used) {
  const auto live = supervisor_of_work(w).get_live_path(parent_id);
  if (!live || *live == used) co_return false;
  auto probing = fs::async_get_file_info(*live);
  const auto info = co_await std::move(probing);
  co_return info && info->is_dir();
}

async::Awaitable<bool> parent_moved_or_moving(const work::Work& w, NodeID parent_id, std::string used, int& tries) {
  auto checking = parent_moved(w, parent_id, used);
  if (co_await std::move(checking)) co_return true;
  if (++tries > kParentMissingTries) co_return false;
  WLOG_INFO(w, "The folder {} is missing: looking again in {} s", used, kParentMissingWait);
  auto waiting = async::sleep(kParentMissingWait);
  co_await std::move(waiting);
  co_return !w.is_interrupted();
}

async::Awaitable<bool> folder_moved_or_moving(const work::Work& w, const SyncedItem& item, const std::string& path,
                                              int& tries) {
  if (!item.parent_id) co_return false;
  auto checking = parent_moved_or_moving(w, *item.parent_id, std::filesystem::path(path).parent_path().string(), tries);
  co_return co_await std::move(checking);
}

async::Awaitable<void> align_mtime(const work::Work& w, std::string path, double mtime) {
  std::exception_ptr error;
  try {
    auto setting = fs::async_set_mtime(path, mtime);
    co_await std::move(setting);
  } catch (...) {
    error = std::current_exception();
  }
  // A cancelled work ends here; only a refused time is let pass.
  if (error && async::is_cancellation(error)) std::rethrow_exception(error);
  if (error) WLOG_WARNING(w, "Permission error while modifying {:?} mtime: {}", path, describe_error(error));
}

}  // namespace ruvela::sync
