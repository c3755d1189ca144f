/*
 * Awaits the asynchronous file calls from coroutines run on the test's event loop. Results come
 * back as values and failures as exceptions thrown at the await.
 */
#include "fs/async_fs.h"

#include <gtest/gtest.h>

#include "../async/loop_fixture.h"
#include "fs/errors.h"
#include "fs/file_ops.h"
#include "temp_dir.h"

namespace ruvela::fs {
namespace {

using testing::TempDir;
using testing::write_file;

class AsyncFsTest : public async::testing::LoopTest {};

TEST_F(AsyncFsTest, CallsRunOnWorkersAndResumeOnTheLoop) {
  TempDir dir;
  write_file(dir / "f", "abc");
  auto [info, listed, back_on_loop] = on_loop([&]() -> async::Awaitable<std::tuple<std::optional<FileInfo>, std::size_t, bool>> {
    // The paths are locals of the coroutine, so they stay valid while it is suspended in a call.
    const std::filesystem::path f = dir / "f", g = dir / "g";
    auto info = co_await async_get_file_info(f);
    auto listed = co_await async_list_dir(dir.path());
    co_await async_move(f, g);
    // Asked after the last await, so the answer tells where the coroutine was resumed.
    co_return std::tuple{info, listed.size(), async::is_inside()};
  });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 3);
  EXPECT_EQ(listed, 1u);
  EXPECT_TRUE(back_on_loop);
  EXPECT_TRUE(fs::exists(dir / "g"));
}

TEST_F(AsyncFsTest, ErrorsReachTheAwaitingCoroutine) {
  TempDir dir;
  int code = on_loop([&]() -> async::Awaitable<int> {
    const std::filesystem::path missing = dir / "missing";
    try {
      co_await async_list_dir(missing);
    } catch (const Error& e) {
      co_return e.code();
    }
    co_return 0;
  });
  // Zero would mean that the listing ended without an error.
  EXPECT_EQ(code, ENOENT);
}

}  // namespace
}  // namespace ruvela::fs
