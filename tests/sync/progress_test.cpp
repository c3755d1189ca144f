#include "sync/progress.h"

#include "async/clock.h"
#include "sync/progress_feed.h"
#include "sync_fixture.h"

namespace ruvela::sync::testing {
namespace {

// A work with every progress mix-in, whose operations the test calls; it
// runs until `finish` is set.
class Probe : public work::WorkOf<Probe, NoParams>, public TransferringWork, public ScanningWork, public RemovingWork {
 public:
  static constexpr std::string_view kName = "Probe";
  explicit Probe(NoParams p)
      : WorkOf(p),
        TransferringWork(static_cast<work::Work&>(*this)),
        ScanningWork(static_cast<work::Work&>(*this)),
        RemovingWork(static_cast<work::Work&>(*this)) {}
  using TransferringWork::_begin_download;
  using TransferringWork::_download_bytes;
  using TransferringWork::_reset_progress;
  using ScanningWork::_begin_scan;
  using ScanningWork::_end_scan;
  using RemovingWork::_begin_remove;
  async::Event finish;

 protected:
  async::Awaitable<void> _do() override { co_await finish.wait(); }
};

class ProgressTest : public SyncFixture {
 protected:
  static std::shared_ptr<Probe> probe(work::WorkGroup& group) {
    return std::dynamic_pointer_cast<Probe>(group.start_work<Probe>({}));
  }
  static async::Awaitable<void> end(std::shared_ptr<Probe> p) {
    p->finish.set();
    co_await p->task().wait();
  }
  // Lets the feed's followers take what was published.
  static async::Awaitable<void> settle() {
    for (int i = 0; i < 5; ++i) co_await async::sleep(0);
  }
};

// A download is announced per chunk but reaches the reader once per window,
// leaves the feed when reset, comes back under its id when it begins again,
// and leaves for good when its work ends.
TEST_F(ProgressTest, ATransferReachesTheFeedInBatchesAndLeavesWithItsWork) {
  on_loop([this]() -> async::Awaitable<void> {
    auto feed = system_->progress_feed();
    auto t = probe(*syncer_);
    const auto started = async::now();
    t->_begin_download("a.bin", 10);
    t->_download_bytes(3);
    t->_download_bytes(4);
    auto first = co_await feed->get_updates();
    EXPECT_GE(async::to_seconds(async::now() - started), ProgressFeed::kBatchWindow);
    CO_ASSERT_EQ(first.add.size(), 1u);
    EXPECT_EQ(first.add[0], (Progress{.id = t->progress_id(), .type = ProgressType::DOWNLOAD, .account_id = "a",
                                      .node_type = ProgressNodeType::REGULAR, .filename = "a.bin", .size = 10,
                                      .transferred_bytes = 7, .icon_url = std::nullopt}));
    EXPECT_TRUE(first.update.empty());
    EXPECT_NE(t->progress_id(), kScanProgressId);
    EXPECT_NE(t->progress_id(), kRemovalProgressId);

    t->_download_bytes(1);
    auto second = co_await feed->get_updates();
    CO_ASSERT_EQ(second.update.size(), 1u);
    EXPECT_EQ(second.update[0].transferred_bytes, 8);
    EXPECT_EQ(feed->get_progress_items().size(), 1u);

    t->_reset_progress();
    auto reset = co_await feed->get_updates();
    EXPECT_EQ(reset.remove, std::vector<std::string>{t->progress_id()});
    EXPECT_TRUE(feed->get_progress_items().empty());

    t->_begin_download("a.bin", std::nullopt);
    auto again = co_await feed->get_updates();
    CO_ASSERT_EQ(again.add.size(), 1u);
    EXPECT_EQ(again.add[0].id, t->progress_id());
    EXPECT_EQ(again.add[0].size, std::nullopt);
    EXPECT_EQ(again.add[0].transferred_bytes, 0);

    co_await end(t);
    auto gone = co_await feed->get_updates();
    EXPECT_EQ(gone.remove, std::vector<std::string>{t->progress_id()});
    EXPECT_TRUE(feed->get_progress_items().empty());
  });
}

// What the reader never saw is never reported: a transfer that begins and
// ends between two reads leaves nothing pending.
TEST_F(ProgressTest, ATransferSeenByNoReaderLeavesNothingPending) {
  on_loop([this]() -> async::Awaitable<void> {
    auto feed = system_->progress_feed();
    auto t = probe(*syncer_);
    t->_begin_download("b.bin", 1);
    co_await settle();
    co_await end(t);
    co_await settle();
    // The next change is the only one the reader gets.
    auto u = probe(*syncer_);
    u->_begin_scan("/data/x");
    auto next = co_await feed->get_updates();
    CO_ASSERT_EQ(next.add.size(), 1u);
    EXPECT_EQ(next.add[0].id, kScanProgressId);
    EXPECT_TRUE(next.remove.empty());
    co_await end(u);
  });
}

// Scans of two accounts share one record: it shows the later scan, falls back
// to the earlier one (with its account) when the later ends, and goes when
// the last scanning work ends, even without ending its scan. Scan changes
// reach the reader at once.
TEST_F(ProgressTest, ScansOfTwoAccountsShareOneRecord) {
  on_loop([this]() -> async::Awaitable<void> {
    auto feed = system_->progress_feed();
    Account b;
    b.cloud = "tc";
    b.id = "b";
    b.email = "b@example.com";
    TCSyncer other(*system_, b, &gated_templates());
    auto earlier = probe(*syncer_);
    auto later = probe(other);
    earlier->_begin_scan("/data/A");
    later->_begin_scan("/data/B");
    EXPECT_EQ(scan_progress()->filename, "/data/B");
    EXPECT_EQ(scan_progress()->account_id, "b");
    EXPECT_EQ(scan_progress()->type, ProgressType::SCAN);
    EXPECT_EQ(scan_progress()->node_type, ProgressNodeType::FOLDER);

    later->_end_scan("/data/B");
    EXPECT_EQ(scan_progress()->filename, "/data/A");
    EXPECT_EQ(scan_progress()->account_id, "a");
    const auto started = async::now();
    auto shown = co_await feed->get_updates();
    EXPECT_LT(async::to_seconds(async::now() - started), ProgressFeed::kBatchWindow);
    CO_ASSERT_EQ(shown.add.size(), 1u);
    EXPECT_EQ(shown.add[0].filename, "/data/A");

    earlier->_begin_remove("/data/A/f", false, /*unsync=*/true);
    EXPECT_EQ(removal_progress()->type, ProgressType::UNSYNC);
    EXPECT_EQ(removal_progress()->node_type, ProgressNodeType::REGULAR);

    co_await end(earlier);
    EXPECT_FALSE(scan_progress());
    EXPECT_FALSE(removal_progress());
    co_await settle();
    EXPECT_TRUE(feed->get_progress_items().empty());
    co_await end(later);
  });
}

// A folder's local scan shows as the scan record while it runs (the listing
// is on the worker pool meanwhile), and the record goes when it ends.
TEST_F(ProgressTest, AFolderScanShowsWhileItRuns) {
  on_loop([this]() -> async::Awaitable<void> {
    auto updates = syncer_->hub().subscribe<ProgressUpdate>();
    supervisor_->get_changer_work(root_id_)->new_op(LocalRefresh{});
    auto begun = co_await updates.next();
    EXPECT_EQ(begun.as<ProgressUpdate>()->progress_id, kScanProgressId);
    EXPECT_EQ(begun.as<ProgressUpdate>()->work->kind_name(), "ChangeSyncedDir");
    CO_ASSERT_TRUE(scan_progress().has_value());
    EXPECT_EQ(scan_progress()->filename, root_.string());
    co_await updates.next();
    EXPECT_FALSE(scan_progress());
  });
}

}  // namespace
}  // namespace ruvela::sync::testing
