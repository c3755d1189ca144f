/*
 * Turns the prompts that syncers publish on their hubs into notices a client can list, watch and
 * answer. One follower per syncer keeps the map of pending prompts current and queues an addition
 * or removal for each change. A client takes a snapshot with get_notices, then reads changes with
 * get_updates; both use the same queue, so an update taken by one is not seen by the other.
 * Answers go to the prompt itself, and the map entry goes only when the follower reads the
 * resulting PromptDone.
 */
#include "sync/notice_feed.h"

#include <fmt/format.h>

#include "api/app_api.h"
#include "async/cancelled.h"
#include "sync/node_work.h"
#include "sync/syncer_followers.h"
#include "sync/syncer_system.h"
#include "utils/log.h"

namespace ruvela::sync {

namespace {

NoticeFeedUpdate removal(std::int64_t id) {
  NoticeFeedUpdate update;
  update.remove.push_back(id);
  return update;
}

void notify_desktop(const std::string& message) {
  if (!api::desktop::display_notification.is_provided()) return;
  auto call = [message]() -> async::Awaitable<void> {
    // Nothing awaits the spawned task, so a failed notification is caught and logged here.
    try {
      auto shown = api::desktop::display_notification(message, std::string(), false);
      co_await std::move(shown);
    } catch (const std::exception& e) {
      RLOG_WARNING("Cannot show a notification: {}", e.what());
    }
  };
  async::spawn(call);
}

}  // namespace

async::Awaitable<void> NoticeFeed::_do() {
  auto following = follow_syncers(*group().get_var(SYSTEM),
                                  [this](std::shared_ptr<Syncer> syncer) { return follow(std::move(syncer)); });
  co_await std::move(following);
}

// The syncer is taken by value so that the coroutine's frame keeps it alive across each wait.
async::Awaitable<void> NoticeFeed::follow(std::shared_ptr<Syncer> syncer) {
  auto prompts = syncer->hub().subscribe<PromptAdded, PromptDone>();
  for (;;) {
    const auto item = co_await prompts.next();
    if (const auto* added = item.as<PromptAdded>()) {
      on_prompt_added(syncer, added->prompt);
    } else if (const auto* done = item.as<PromptDone>()) {
      prompts_.erase(done->prompt->id());
      updates_.put_nowait(removal(done->prompt->id()));
    }
  }
}

void NoticeFeed::on_prompt_added(const std::shared_ptr<Syncer>& syncer, const std::shared_ptr<Prompt>& prompt) {
  // The record is read some time after it was published, so the prompt may already have been
  // answered.
  if (prompt->finished()) return;
  Entry entry{prompt, syncer, syncer->account().id};
  NoticeFeedUpdate update;
  // Must come before the entry is moved into the map.
  update.add.push_back(build_notice(entry));
  prompts_.emplace(prompt->id(), std::move(entry));
  updates_.put_nowait(std::move(update), /*batch=*/true);
  if (!prompt->is_error()) notify_desktop(prompt->get_headless_message());
}

Notice NoticeFeed::build_notice(const Entry& entry) const {
  const Prompt& p = *entry.prompt;
  Notice notice;
  notice.id = p.id();
  notice.type = p.notice_type();
  notice.account_id = entry.account_id;
  notice.message = p.get_headless_message();
  for (const auto& o : p.get_options()) notice.options.push_back({o.id, o.text});
  notice.is_retriable = p.is_retriable();
  notice.is_dismissable = p.is_dismissable();
  if (p.node_id()) {
    auto syncer = entry.syncer.lock();
    if (syncer && syncer->has_var(SUPERVISOR)) {
      const auto& supervisor = syncer->get_var(SUPERVISOR);
      // A failed lookup costs only the paths: the notice still goes out, with the local path alone
      // if just the cloud lookup threw.
      try {
        notice.path = supervisor->get_live_path(*p.node_id());
        notice.cloud_path = supervisor->get_cloud_path(*p.node_id());
      } catch (const std::exception& e) {
        RLOG_WARNING("No path for notice {}: {}", p.id(), e.what());
      }
    }
  }
  if (p.is_info()) notice.help_article_url = std::nullopt;  // no help article is configured
  notice.conflict_case = p.kind().conflict_case;
  return notice;
}

std::vector<Notice> NoticeFeed::get_notices(const std::set<NoticeType>& types) {
  // Nothing suspends between this drain and the return, so no update can slip in between queue and
  // snapshot.
  updates_.drain();
  std::vector<Notice> out;
  for (const auto& [id, entry] : prompts_) {
    // A finished prompt stays in the map until its PromptDone is read.
    if (entry.prompt->finished() || !types.count(entry.prompt->notice_type())) continue;
    out.push_back(build_notice(entry));
  }
  return out;
}

async::Awaitable<NoticeFeedUpdate> NoticeFeed::get_updates(std::set<NoticeType> types) {
  const auto batch = co_await updates_.get_batch();
  NoticeFeedUpdate merged;
  for (const auto& update : batch) {
    for (const auto& notice : update.add) {
      if (types.count(notice.type)) merged.add.push_back(notice);
    }
    // Removals carry only an id, so they pass unfiltered and may name a notice the caller never
    // got. Order between the lists is lost: adding 7 and then removing it gives 7 in both, so
    // additions have to be applied first.
    merged.update.insert(merged.update.end(), update.update.begin(), update.update.end());
    merged.remove.insert(merged.remove.end(), update.remove.begin(), update.remove.end());
  }
  co_return merged;
}

void NoticeFeed::choose_option(std::int64_t notice_id, const std::string& option_id) {
  auto it = prompts_.find(notice_id);
  if (it == prompts_.end() || it->second.prompt->finished()) {
    RLOG_WARNING("Notice with ID {} does not exist", notice_id);
    updates_.put_nowait(removal(notice_id));
    throw UnknownNoticeError(fmt::format("Notice with ID {} does not exist", notice_id));
  }
  // Kept alive across the answer, which may end the prompt's registration.
  auto prompt = it->second.prompt;
  prompt->choose(option_id);
}

void NoticeFeed::retry_all() {
  // Copied first, so an answer that alters the map cannot disturb the iteration.
  std::vector<std::shared_ptr<Prompt>> pending;
  for (const auto& [id, entry] : prompts_) pending.push_back(entry.prompt);
  for (const auto& p : pending) {
    if (!p->finished() && p->is_retriable()) p->retry();
  }
}

void NoticeFeed::dismiss_all() {
  std::vector<std::shared_ptr<Prompt>> pending;
  for (const auto& [id, entry] : prompts_) pending.push_back(entry.prompt);
  for (const auto& p : pending) {
    // Checked just before each answer, since an earlier one may have finished this prompt.
    if (!p->finished() && p->is_dismissable()) p->dismiss();
  }
}

}  // namespace ruvela::sync
