// Sync database figures, run by hand on an optimised build:
//   build/release/bench/sync_db_bench [items]
// 1. Inserts 100,000 synced items (node, local item, cloud item) in one
//    transaction through SyncDB::add_synced_items (one scope for the batch),
//    and for reference the same items one add_synced_item each (a scope per
//    item) inside one transaction.
// 2. Builds a tree of `items` synced items (default 1,000,000: 11,110 folders
//    four levels deep, the rest files), reports the file size per item, then
//    looks up 100,000 random file paths from the root (five names each) with
//    SyncDB::find_fs_node_id and reports the median and 99th percentile.
// Names, ids and checksums have realistic lengths (33-character cloud ids,
// 32-character checksums).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <stdlib.h>

#include "sync/db/sync_db.h"

using namespace ruvela::sync;
using Clock = std::chrono::steady_clock;

namespace {

std::mt19937_64 rng(42);

std::string random_text(std::size_t n, std::string_view alphabet) {
  std::string s(n, ' ');
  for (auto& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

CloudItem cloud(std::string name, bool folder) {
  CloudItem c;
  c.cl_id = random_text(33, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
  c.cl_name = std::move(name);
  c.cl_type = folder ? CloudType::FOLDER : CloudType::BLOB;
  c.cl_mtime = 1.7e9 + static_cast<double>(rng() % 100000000) / 1000.0;
  if (!folder) {
    c.cl_size = static_cast<std::int64_t>(rng() % 5000000);
    c.cl_mime_type = "image/jpeg";
    c.cl_checksum = random_text(32, "0123456789abcdef");
  } else {
    c.cl_mime_type = "application/vnd.google-apps.folder";
  }
  return c;
}

FSItem local(const CloudItem& c, std::int64_t ino) {
  return {c.cl_name, c.cl_type == CloudType::FOLDER ? ruvela::fs::FileType::DIR : ruvela::fs::FileType::REG,
          c.cl_mtime, c.cl_size.value_or(4096), "2049/" + std::to_string(ino)};
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

SyncDB& open(const std::filesystem::path& path, std::unique_ptr<SyncDB>& holder) {
  SyncDBInstaller(path).install();
  holder = std::make_unique<SyncDB>(path);
  holder->add_cl_node(cloud("My Drive", true), std::nullopt, SpecialNodeID::MAIN);
  return *holder;
}

}  // namespace

int main(int argc, char** argv) {
  const long total_items = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  std::string dir = (std::filesystem::temp_directory_path() / "ruvela-syncdb-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  const std::filesystem::path root(dir);

  // 1. 100,000 synced items in one transaction.
  {
    std::vector<NewSyncedItem> items;
    for (int i = 0; i < 100'000; ++i) {
      auto c = cloud(fmt::format("IMG_{:08d}.jpg", i), false);
      items.push_back({std::nullopt, local(c, i), c});
    }
    const auto prepare = [&](const char* name, std::unique_ptr<SyncDB>& holder) {
      SyncDB& db = open(root / name, holder);
      const NodeID top = db.add_synced_item(SpecialNodeID::MAIN, local(cloud("/home/u/Photos", true), 1),
                                            cloud("Photos", true), std::nullopt, {.fs_flags = FSFlag::TOP})
                             .node_id;
      for (auto& item : items) item.parent_id = top;
      return &db;
    };
    std::unique_ptr<SyncDB> batch_holder, single_holder;
    SyncDB* db = prepare("insert.db", batch_holder);
    auto t0 = Clock::now();
    const auto added = db->add_synced_items(items);
    const double s = seconds_since(t0);
    db = prepare("single.db", single_holder);
    t0 = Clock::now();
    db->exec_transaction([&] {
      for (const auto& item : items) db->add_synced_item(item.parent_id, item.fs_item, item.cl_item);
    });
    const double single_s = seconds_since(t0);
    std::printf("insert: 100000 synced items in one transaction: %.3f s (%.0f items/s, %zu failed); "
                "a scope per item: %.3f s\n",
                s, 100000 / s, added.failures.size(), single_s);
  }

  // 2. A tree of total_items synced items.
  std::unique_ptr<SyncDB> holder;
  const auto tree_path = root / "tree.db";
  SyncDB& db = open(tree_path, holder);
  const NodeID top = db.add_synced_item(SpecialNodeID::MAIN, local(cloud("/home/u/Tree", true), 1),
                                        cloud("Tree", true), std::nullopt, {.fs_flags = FSFlag::TOP})
                         .node_id;
  std::vector<std::pair<NodeID, std::string>> leaves{{top, ""}};
  long count = 1;
  std::int64_t ino = 2;
  const auto t_build = Clock::now();
  db.exec_transaction([&] {
    for (int level = 0; level < 4; ++level) {
      std::vector<std::pair<NodeID, std::string>> next;
      for (const auto& [parent, path] : leaves) {
        for (int i = 0; i < 10; ++i) {
          const auto c = cloud(fmt::format("Folder {} {}", level, i), true);
          next.emplace_back(db.add_synced_item(parent, local(c, ino++), c).node_id, path + c.cl_name + "/");
          ++count;
        }
      }
      leaves = std::move(next);
    }
  });
  const long files_per_leaf = std::max<long>(1, (total_items - count) / static_cast<long>(leaves.size()));
  std::vector<std::string> file_paths;
  for (std::size_t l = 0; l < leaves.size(); l += 100) {
    db.exec_transaction([&] {
      for (std::size_t k = l; k < std::min(leaves.size(), l + 100); ++k) {
        for (long f = 0; f < files_per_leaf; ++f) {
          const auto c = cloud(fmt::format("IMG_2024{:04d}_{:06d}.jpg", f, k), false);
          db.add_synced_item(leaves[k].first, local(c, ino++), c);
          ++count;
          if (rng() % 10 == 0) file_paths.push_back(leaves[k].second + c.cl_name);
        }
      }
    });
  }
  std::printf("tree: %ld synced items built in %.1f s\n", count, seconds_since(t_build));
  db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto size = std::filesystem::file_size(tree_path);
  std::printf("size: %.1f MB, %.0f bytes per synced item\n", size / 1e6, static_cast<double>(size) / count);

  std::shuffle(file_paths.begin(), file_paths.end(), rng);
  file_paths.resize(std::min<std::size_t>(file_paths.size(), 100'000));
  std::vector<double> micros;
  micros.reserve(file_paths.size());
  long misses = 0;
  for (const auto& path : file_paths) {
    const auto t0 = Clock::now();
    const auto id = db.find_fs_node_id(top, path);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!id) ++misses;
  }
  std::sort(micros.begin(), micros.end());
  std::printf("lookup by path (5 names) in %ld items: median %.1f us, p99 %.1f us over %zu lookups, %ld misses\n",
              count, micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.size(), misses);
  holder.reset();
  std::filesystem::remove_all(root);
  return misses == 0 ? 0 : 2;
}
