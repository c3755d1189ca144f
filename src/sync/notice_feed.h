#pragma once
// The notice feed: the pending prompts of every syncer, as notices for the
// control socket (get_notices, get_conflicts, choose_notice_option, retry_all,
// dismiss_all). A system-wide work started by the syncer system; it follows
// PromptAdded and PromptDone on the hub of every syncer, present or added
// later. Loop thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <nlohmann/json.hpp>

#include "async/backoff.h"
#include "sync/errors.h"
#include "sync/lifecycle.h"
#include "sync/prompts.h"

namespace ruvela::sync {

class Syncer;
class SyncerSystem;

struct NoticeOption {
  std::string id;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(NoticeOption, (), (id, text))

struct Notice {
  std::int64_t id = 0;
  NoticeType type = NoticeType::ERROR;
  std::string account_id;
  std::string message;
  std::vector<NoticeOption> options;
  bool is_retriable = false;
  bool is_dismissable = false;
  std::optional<std::string> cloud_path;
  std::optional<std::string> path;
  std::optional<std::string> help_article_url;
  std::optional<ConflictCase> conflict_case;
  std::optional<nlohmann::ordered_json> message_parts;
};
BOOST_DESCRIBE_STRUCT(Notice, (),
                      (id, type, account_id, message, options, is_retriable, is_dismissable, cloud_path, path,
                       help_article_url, conflict_case, message_parts))

struct NoticeFeedUpdate {
  std::vector<Notice> add;
  std::vector<nlohmann::ordered_json> update;
  std::vector<std::int64_t> remove;
};
BOOST_DESCRIBE_STRUCT(NoticeFeedUpdate, (), (add, update, remove))

class NoticeFeed : public work::WorkOf<NoticeFeed, NoParams> {
 public:
  static constexpr std::string_view kName = "NoticeFeed";
  static constexpr double kBatchWindow = 1.0;
  explicit NoticeFeed(NoParams p) : WorkOf(p) {}

  // Notices of the pending prompts whose type is in `types`, oldest first;
  // empties the queue of pending updates, which the snapshot supersedes.
  std::vector<Notice> get_notices(const std::set<NoticeType>& types);
  // The next batch of updates, additions filtered to `types`.
  async::Awaitable<NoticeFeedUpdate> get_updates(std::set<NoticeType> types);
  // Answers the prompt. An unknown id logs "Notice with ID %r does not exist",
  // queues its removal and throws UnknownNoticeError; an option the prompt
  // does not offer throws std::invalid_argument and the prompt stays.
  void choose_option(std::int64_t notice_id, const std::string& option_id);
  void retry_all();
  void dismiss_all();

 protected:
  async::Awaitable<void> _do() override;

 private:
  struct Entry {
    std::shared_ptr<Prompt> prompt;
    std::weak_ptr<Syncer> syncer;
    std::string account_id;
  };
  async::Awaitable<void> follow(std::shared_ptr<Syncer> syncer);
  void on_prompt_added(const std::shared_ptr<Syncer>& syncer, const std::shared_ptr<Prompt>& prompt);
  Notice build_notice(const Entry& entry) const;

  std::map<std::int64_t, Entry> prompts_;  // by id: ids grow, so oldest first
  async::BatchingQueue<NoticeFeedUpdate> updates_{kBatchWindow};
};

}  // namespace ruvela::sync
