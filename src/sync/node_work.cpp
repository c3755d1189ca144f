/*
 * Gives sync works their prompt handling and gives file works their recovery from failures. A node
 * work keeps a list of open questions, caches on itself and its node ancestors whether one is
 * pending, and publishes each change through the group's hub. A file work, when something fails,
 * either backs off, asks the user through a prompt placed on a node work, or throws work::Retry or
 * work::Drop to state the result. Retry counters held by the file work decide when silent
 * repetition gives way to a question, so the order in which they are raised and reset matters.
 */
#include "sync/node_work.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "async/cancelled.h"
#include "cloud/errors.h"
#include "fs/async_fs.h"
#include "sync/changers.h"
#include "sync/cloud_hooks.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
#include "sync/sync_preferences.h"
#include "sync/syncer.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/repr_text.h"

namespace ruvela::sync {

using utils::error_as;

namespace {

// Rethrows the stored exception so that the catch clauses can sort it by type. The cloud clause
// comes first so that a cloud error reports its own kind() instead of its C++ type name.
std::string error_kind(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const cloud::Error& e) {
    return e.kind();
  } catch (const std::exception& e) {
    return utils::short_type_name(typeid(e));
  } catch (...) {
    return "unknown";
  }
}

std::string error_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Joins kind and quoted message for logs. Something thrown that is not a std::exception still
// yields text, with the kind "unknown" and the message "unknown error".
std::string describe_error(std::exception_ptr error) {
  return fmt::format("{}({})", error_kind(error), utils::quoted(error_message(error)));
}

// ---- NodeWork ----

NodeWork::~NodeWork() = default;

// Climbs past ancestors that are not node works, so the result can be several levels up. Returns
// null at the top, which is what ends the loops in mark_chain and unmark_chain.
NodeWork* NodeWork::parent_node_work() const {
  for (auto p = self_.parent(); p; p = p->parent()) {
    if (auto* node = dynamic_cast<NodeWork*>(p.get())) return node;
  }
  return nullptr;
}

// Builds the associations under which a child is stored in the sub-task set. A name such as
// "/data/docs" starts with a slash and becomes its own origin; "a.txt" inherits this work's origin
// if has_origin is set, and otherwise gets an empty one. Entries in extra under the same two keys
// are overwritten.
work::Assoc NodeWork::sub_work_assoc(const std::string& name, bool has_origin, work::Assoc extra) const {
  std::string origin;
  if (!name.empty() && name.front() == '/') {
    origin = name;
  } else if (has_origin) {
    origin = origin_path();
  }
  extra[kAssocName] = name;
  extra[kAssocOriginPath] = origin;
  return extra;
}

// Stamps the sender and the supervisor flag on every record, so callers fill in only the fields
// specific to their event. The shared_from_this call requires the work to be owned by a shared_ptr
// already.
template <class R>
void NodeWork::publish(R record) const {
  record.node_work = self_.shared_from_this();
  record.is_supervisor = is_supervisor();
  self_.group().hub().publish(std::move(record));
}

// Publishes WorkAdded at once and WorkDone when the task ends. It does not add the work to the
// sub-task set.
void NodeWork::announce_sub_work(const std::string& name, const std::shared_ptr<work::Work>& work) {
  WorkAdded added;
  added.name = name;
  added.work = work;
  publish(std::move(added));
  // The callback is stored with the child's task, so it holds weak pointers and does not prolong
  // the life of either work. It may use the raw this only after the lock has succeeded.
  std::weak_ptr<work::Work> self = self_.shared_from_this();
  std::weak_ptr<work::Work> weak_work = work;
  work->task().add_done_callback([this, self, weak_work, name] {
    auto node = self.lock();
    if (!node) return;
    WorkDone done;
    done.name = name;
    // Null if the child has already been destroyed by the time the callback runs, so subscribers
    // have to identify it by name in that case.
    done.work = weak_work.lock();
    publish(std::move(done));
  });
}

std::optional<work::SubTasks::TaskPtr> NodeWork::get_sub_work_by(const std::string& key,
                                                                 const work::AssocValue& value) const {
  return self_.subtasks().get_by(key, value);
}

std::vector<work::SubTasks::TaskPtr> NodeWork::get_all_sub_works() const { return self_.subtasks().get_all(); }

std::optional<work::AssocValue> NodeWork::get_task_assoc(const async::TaskCore* task, const std::string& key) const {
  return self_.subtasks().get_assoc(task, key);
}

namespace {

// The base folder a work runs under, as its parent's sub-task set records it.
std::string recorded_origin(const work::Work& w) {
  // The origin is stored by the parent, keyed by the address of this work's task core, and not in
  // the work itself. A missing parent, a missing entry or a value that is not a string all give an
  // empty string, which check_tree takes as having no folder to check.
  auto parent = w.parent();
  if (!parent) return "";
  auto value = parent->subtasks().get_assoc(&w.task().core(), kAssocOriginPath);
  if (!value) return "";
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  return "";
}

}  // namespace

std::string NodeWork::origin_path() const { return recorded_origin(self_); }

// Sets the cached answer to true on this node and every node work above it, since one open prompt
// is enough to settle the question for all of them.
void NodeWork::mark_chain() {
  for (NodeWork* node = this; node; node = node->parent_node_work()) {
    node->has_prompt_ = true;
    node->publish(PromptChanged{});
    node->on_prompt_below();
  }
}

// Clears the cache to unknown and not to false, because another prompt may still be open on the
// node or beneath it. The next has_prompt call works out the answer again.
void NodeWork::unmark_chain() {
  for (NodeWork* node = this; node; node = node->parent_node_work()) {
    const bool was_marked = node->has_prompt_.has_value();
    node->has_prompt_.reset();
    node->publish(PromptChanged{});
    if (was_marked) node->on_prompt_below_done();
  }
}

// Registers a question, or returns an equal one that is still unfinished. Callers must wait on the
// returned pointer, since the prompt they passed in is discarded when a duplicate exists, and
// nothing is published or marked for it.
std::shared_ptr<Prompt> NodeWork::add_prompt(std::shared_ptr<Prompt> prompt) {
  for (const auto& pending : prompts_) {
    if (!pending->finished() && pending->same_as(*prompt)) return pending;
  }
  prompts_.push_back(prompt);
  // The prompt's task joins the sub-task set under a prompt id and without kAssocName, the key
  // has_prompt uses to pick out child works.
  self_.subtasks().add(prompt->task(), {{kAssocPromptId, prompt->id()}});
  mark_chain();

  std::weak_ptr<work::Work> self = self_.shared_from_this();
  std::weak_ptr<Prompt> weak_prompt = prompt;
  // Runs once the prompt is answered, dismissed or cancelled. The prompt leaves the list before
  // the chain is unmarked, so hooks and subscribers told of the change no longer find it there.
  prompt->task().add_done_callback([this, self, weak_prompt] {
    auto node = self.lock();
    auto finished = weak_prompt.lock();
    if (!node || !finished) return;
    std::erase(prompts_, finished);
    unmark_chain();
    PromptDone done;
    done.prompt = finished;
    publish(std::move(done));
    SPDLOG_LOGGER_INFO(&self_.logger(), "Prompt done: {} ({})", finished->repr(), finished->chosen_option());
  });

  PromptAdded added;
  added.prompt = prompt;
  publish(std::move(added));
  SPDLOG_LOGGER_INFO(&self_.logger(), "Prompt added: {}", prompt->repr());
  return prompt;
}

// Returns a separate vector of unfinished prompts, which lets remove_prompt and cancel_prompt
// finish them while looping even though the done callback erases from prompts_.
std::vector<std::shared_ptr<Prompt>> NodeWork::get_prompts(const PromptKind& kind, const PromptAttrs& filters) const {
  std::vector<std::shared_ptr<Prompt>> out;
  for (const auto& p : prompts_) {
    if (!p->finished() && p->kind().is_a(kind) && p->matches(filters)) out.push_back(p);
  }
  return out;
}

bool NodeWork::has_own_prompt() const {
  return std::any_of(prompts_.begin(), prompts_.end(), [](const auto& p) { return !p->finished(); });
}

std::vector<std::shared_ptr<Prompt>> NodeWork::get_conflict_prompts() const {
  std::vector<std::shared_ptr<Prompt>> out;
  for (const auto& p : prompts_) {
    // The bases field is a set of bit flags, so a kind counts as a conflict if that bit is set,
    // whatever other bits it carries.
    if (!p->finished() && (p->kind().bases & PromptBase::CONFLICT)) out.push_back(p);
  }
  return out;
}

// Dismisses only the matching prompts that permit it and leaves the others open; cancel_prompt
// makes no such exception.
void NodeWork::remove_prompt(const PromptKind& kind, const PromptAttrs& filters) {
  for (const auto& p : get_prompts(kind, filters)) {
    if (!p->is_dismissable()) continue;
    SPDLOG_LOGGER_INFO(&self_.logger(), "Prompt dismissed: {}", p->repr());
    p->dismiss();
  }
}

void NodeWork::cancel_prompt(const PromptKind& kind, const PromptAttrs& filters) {
  for (const auto& p : get_prompts(kind, filters)) {
    SPDLOG_LOGGER_INFO(&self_.logger(), "Prompt cancelled: {}", p->repr());
    p->cancel();
  }
}

void NodeWork::clear_prompts() {
  // Works on a copy because finishing a prompt leads to its removal from prompts_, which would
  // invalidate iterators over the member itself.
  const auto pending = prompts_;
  for (const auto& p : pending) {
    if (p->finished()) continue;
    SPDLOG_LOGGER_INFO(&self_.logger(), "Prompt cleared: {}", p->repr());
    p->cancel();
  }
}

void NodeWork::clear_child_prompts(const std::string& name) {
  cancel_prompt(InvalidAddToBaseInfoPrompt, {{"added_name", name}});
  cancel_prompt(CloudPermissionErrorPrompt, {{"action", "upload"}});
  cancel_prompt(ResourceLockedErrorPrompt, {{"action", "move"}});
  cancel_prompt(ResourceLockedErrorPrompt, {{"action", "rename"}});
  cancel_prompt(LeadingOrTrailingIllegalCharactersPrompt, {{"fs_name", name}});
}

// Answers for this node and everything below it. A cached value is returned as is, so any change
// to prompts_ must go through mark_chain or unmark_chain to keep the answer right.
bool NodeWork::has_prompt() {
  if (has_prompt_) return *has_prompt_;
  bool found = std::any_of(prompts_.begin(), prompts_.end(), [](const auto& p) { return !p->finished(); });
  for (const auto& w : self_.subtasks().works()) {
    if (found) break;
    // Only children registered with a name are searched. The recursive call also fills the cache
    // of each child node it visits.
    if (!self_.subtasks().get_assoc(&w->task().core(), kAssocName)) continue;
    if (auto* node = dynamic_cast<NodeWork*>(w.get()); node && node->has_prompt()) found = true;
  }
  has_prompt_ = found;
  return found;
}

// ---- FileWork ----

FileWork::~FileWork() = default;

// Looks at the direct parent only, unlike parent_node_work, and returns null if that parent is not
// a node work.
NodeWork* FileWork::node_work() const {
  auto parent = self_.parent();
  return parent ? dynamic_cast<NodeWork*>(parent.get()) : nullptr;
}

// Returns true once recover has counted MAX_RETRIES checksum mismatches, and zeroes the count in
// doing so. The permission is therefore used up by the call, and a second call straight after
// returns false.
bool FileWork::_shall_ignore_checksum() {
  if (checksum_retries_.value_or(0) >= MAX_RETRIES) {
    checksum_retries_ = 0;
    return true;
  }
  return false;
}

// Returns true after the sign-in request has completed, which tells recover to skip the backoff,
// and false when the group has no cloud service to ask.
async::Awaitable<bool> FileWork::prompt_reauthentication(std::string reason) {
  auto& group = self_.group();
  if (!group.has_var(CLOUD) || !group.get_var(CLOUD)) {
    // Nothing can take the account's sign-in again: wait as for any other
    // error, so the work does not spin.
    SPDLOG_LOGGER_WARN(&self_.logger(), "Authentication of {} {}", self_.repr(), reason);
    co_return false;
  }
  auto cloud = group.get_var(CLOUD);
  auto asking = cloud->prompt_reauthenticate(std::move(reason));
  co_await std::move(asking);
  co_return true;
}

void FileWork::open_error_report(const std::string& exception_kind, const std::string& message) {
  SPDLOG_LOGGER_INFO(&self_.logger(), "Error report for {}: {}", self_.kind_name(), exception_kind);
}

// Requires a direct parent that is a node work; recover checks this before calling. Suspends until
// the user answers, and every answer lets the caller go on, with REPORT also opening an error
// report.
async::Awaitable<void> FileWork::show_error_prompt(const PromptKind& kind, std::exception_ptr error) {
  NodeWork* node = node_work();
  PromptErrorInfo info{std::string(self_.kind_name()), self_.repr(), std::nullopt, error_kind(error),
                       error_message(error)};
  auto prompt = node->add_prompt(Prompt::create(kind, {}, _get_node_id(), info));
  const auto chosen = co_await prompt->wait();
  if (chosen.id == "REPORT") open_error_report(info.exception_kind, info.exception_message);
}

// Decides what happens between a failed run and the next one. Returning normally means the work
// may run again; the waiting happens in here through backoff. Every branch that waits also raises
// general_retries_, so rate limits and timeouts count towards the limit that later makes an
// unclassified error ask the user.
async::Awaitable<void> FileWork::recover(std::exception_ptr error, std::function<async::Awaitable<void>()> backoff) {
  auto& log = self_.logger();
  if (!general_retries_) general_retries_ = 0;
  reset_transfer_progress();

  bool wait = true;
  if (error_as<ParentNotFoundError>(error)) {
    SPDLOG_LOGGER_DEBUG(&log, "Parent not found for {}: {}", self_.repr(), error_message(error));
  } else if (error_as<cloud::RateLimitExceeded>(error) || error_as<cloud::ServiceUnavailableError>(error) ||
             error_as<utils::NetworkTimeoutError>(error)) {
    SPDLOG_LOGGER_INFO(&log, "Retrying {} due to {}.", self_.repr(), describe_error(error));
  } else if (error_as<cloud::InvalidToken>(error) || error_as<cloud::AuthError>(error)) {
    // Awaitables are made outside co_await: no temporary there (g++ 12).
    auto reauthentication = prompt_reauthentication(error_as<cloud::InvalidToken>(error) ? "has expired" : "is invalid");
    // Once new credentials came, the work runs again at once.
    if (co_await std::move(reauthentication)) co_return;
  } else if (error_as<cloud::BadRequest>(error)) {
    // At the limit the user is asked first and the count restarts, going from 0 to 1 just below.
    // The backoff still follows the answer. Without a parent node the work keeps retrying
    // silently.
    if (bad_request_retries_.value_or(0) >= MAX_RETRIES && node_work()) {
      auto prompt = show_error_prompt(BadRequestErrorPrompt, error);
      co_await std::move(prompt);
      bad_request_retries_ = 0;
    }
    SPDLOG_LOGGER_INFO(&log, "Retrying {} due to clouderrs.BadRequest", self_.repr());
    bad_request_retries_ = bad_request_retries_.value_or(0) + 1;
  } else if (error_as<cloud::ChecksumMismatchError>(error)) {
    checksum_retries_ = checksum_retries_.value_or(0) + 1;
  } else {
    // Null for errors that do not come from the cloud, and those are judged by the retry count
    // alone. A cloud error that reports should_retry() as false leads to the prompt on its first
    // occurrence.
    const auto* cloud_error = error_as<cloud::Error>(error);
    if (*general_retries_ >= MAX_RETRIES || (cloud_error && !cloud_error->should_retry())) {
      reset_removal_progress();
      if (node_work()) {
        const bool server = error_as<cloud::ServerError>(error) != nullptr;
        auto prompt = show_error_prompt(server ? UnhandledServerErrorPrompt : UnhandledErrorPrompt, error);
        co_await std::move(prompt);
        general_retries_ = 0;
        // The user's answer has already taken the place of the delay, so the work resumes at once
        // with a fresh count. If there is no node to ask, wait stays true and the backoff goes on.
        wait = false;
      }
    }
  }
  if (!wait) co_return;
  co_await backoff();
  general_retries_ = *general_retries_ + 1;
}

// Never returns normally. Below the limit it sleeps ten seconds and throws EACCES, leaving
// general_retries_ as it is; at the limit it resets the count, asks the user, and throws
// work::Retry whichever option was chosen.
async::Awaitable<void> FileWork::handle_local_permission_error(std::string action, std::string path) {
  if (general_retries_.value_or(0) < MAX_RETRIES || !node_work()) {
    co_await async::sleep(10.0);
    throw std::system_error(EACCES, std::generic_category(), fmt::format("cannot {} {}", action, path));
  }
  general_retries_ = 0;
  auto prompt = node_work()->add_prompt(Prompt::create(
      LocalPermissionErrorPrompt, {{"action", action}, {"path", path}}, _get_node_id().value_or(0)));
  co_await prompt->wait();
  throw work::Retry(fmt::format("Unable to {} file/directory due to permission errors", action));
}

// Also always ends by throwing: RETRY runs the upload again, and any other answer drops the work.
async::Awaitable<void> FileWork::handle_upload_read_error(std::string fs_name) {
  auto prompt = node_work()->add_prompt(
      Prompt::create(FailedUploadPrompt, {{"fs_name", fs_name}}, _get_node_id().value_or(0)));
  const auto chosen = co_await prompt->wait();
  if (chosen.id == "RETRY") {
    throw work::Retry(
        fmt::format("Upload error while reading file {}. Upload has been retried by the user.", fs_name));
  }
  throw work::Drop(fmt::format("Upload error while reading file {}. Upload has been cancelled by the user.", fs_name));
}

// ---- prompt routines ----

namespace {

Supervisor& supervisor_of(work::Work& w) { return *w.group().get_var(SUPERVISOR); }

const PromptKind& conflict_prompt_kind(ConflictCase conflict_case) {
  switch (conflict_case) {
    case ConflictCase::LOCAL_EDIT_CLOUD_EDIT:
      return ModifyConflictPrompt;
    case ConflictCase::LOCAL_DELETE_CLOUD_EDIT:
      return LocalDeleteCloudModifyConflictPrompt;
    case ConflictCase::LOCAL_EDIT_CLOUD_DELETE:
      return LocalModifyCloudDeleteConflictPrompt;
    case ConflictCase::LOCAL_EDIT_UNSYNC:
      return LocalModifyUnsyncConflictPrompt;
  }
  throw std::logic_error("no prompt for the conflict case");
}

}  // namespace

std::string FileWork::work_origin_path() const { return recorded_origin(self_); }

// Returns true if the work has no origin or the origin still exists. If the folder is gone, the
// tree is paused before anything else, and drop then selects between ending the work by exception
// and returning false.
async::Awaitable<bool> FileWork::check_tree(bool drop) {
  const std::string origin = work_origin_path();
  if (origin.empty()) co_return true;
  auto probing = fs::async_exists(origin);
  if (co_await std::move(probing)) co_return true;
  SPDLOG_LOGGER_WARN(&self_.logger(), "Origin is missing: {}", origin);
  supervisor_of(self_).pause_tree(origin);
  if (drop) throw work::Drop(fmt::format("Origin has gone missing: {}", origin));
  co_return false;
}

async::Awaitable<void> FileWork::handle_download_invalid_filename(NodeID cl_node_id, std::string local_name) {
  auto& db = *self_.group().get_var(SYNC_DB);
  auto& sup = supervisor_of(self_);
  const auto node = db.get_cl_node(cl_node_id);
  if (!node) throw work::Drop("Invalid filename error: the cloud item is gone");
  // Flags of 0 are treated as SYNCED, so that a later retry restores a real choice and does not
  // write back an empty one.
  const int former_flags = node->sync_flags ? node->sync_flags : SyncFlag::SYNCED;
  // Unsynced first: a restart while the question waits does not try again.
  db.commit_choice(cl_node_id, SyncFlag::UNSYNCED);
  // Prefers the changer of the item's parent folder, then this work's own parent node, and finally
  // the supervisor, so there is always a node to carry the question.
  NodeWork* parent = node->parent_id ? dynamic_cast<NodeWork*>(sup.get_changer_work(*node->parent_id)) : nullptr;
  if (!parent) parent = node_work() ? node_work() : &sup;
  auto prompt = parent->add_prompt(Prompt::create(DownloadInvalidFilenamePrompt, {{"name", local_name}}, cl_node_id));
  const auto chosen = co_await prompt->wait();
  // Only UNSYNC keeps the choice committed above. Any other answer puts the former flags back
  // before the retry, since otherwise the item would stay unsynced.
  if (chosen.id == "UNSYNC") throw work::Drop("Invalid filename error: Syncing has been cancelled by user.");
  db.commit_choice(cl_node_id, former_flags);
  throw work::Retry("Invalid filename error: Syncing has been retried by user.");
}

// Attaches a notice to the closest node that has a running changer, trying the child, then the
// parent folder, then this work's node, then the supervisor. It does not wait for an answer, and
// it always throws work::Drop.
void FileWork::handle_cannot_download(NodeID parent_id, const std::string& name, std::optional<std::string> reason) {
  auto& sup = supervisor_of(self_);
  auto& db = *self_.group().get_var(SYNC_DB);
  NodeWork* node = nullptr;
  std::optional<NodeID> node_id;
  if (auto child = db.get_fs_node_child_id(parent_id, name)) {
    node = dynamic_cast<NodeWork*>(sup.get_changer_work(*child));
    node_id = child;
  }
  // A known child without a running work falls back to the parent, and the id recorded in the
  // prompt switches with it.
  if (!node) {
    node = dynamic_cast<NodeWork*>(sup.get_changer_work(parent_id));
    node_id = parent_id;
  }
  if (!node) node = node_work() ? node_work() : &sup;
  node->add_prompt(Prompt::create(CannotDownloadInfoPrompt, {{"fs_name", name}, {"reason", std::move(reason)}},
                                  node_id.value_or(parent_id)));
  throw work::Drop("Cannot download file");
}

// Always throws. A paused syncer or a parent with a pending cloud delete makes another attempt
// pointless, so both are tested first and drop the work; whatever is left is retried.
void FileWork::handle_download_interrupted(NodeID parent_id) {
  auto& group = self_.group();
  if (auto* syncer = dynamic_cast<Syncer*>(&group); syncer && syncer->is_paused()) {
    throw work::Drop("Syncing has been paused");
  }
  if (auto* parent = dynamic_cast<ChangeSyncedDir*>(supervisor_of(self_).find_changer_work(parent_id));
      parent && parent->pending_cloud_delete()) {
    throw work::Drop("Parent has been deleted/unsynced while file is being downloaded");
  }
  throw work::Retry("Interrupted but for some reason");
}

// Gives up the partial upload before the cloud service deals with the lack of space. The stored
// session key is deleted even when there is no cloud service, in which case the function then
// throws.
async::Awaitable<void> FileWork::handle_insufficient_space(std::string cl_id, std::optional<std::string> session_key,
                                                           std::int64_t uploaded_size,
                                                           std::optional<std::string> upload_uri) {
  reset_transfer_progress();
  auto& group = self_.group();
  const std::shared_ptr<CloudHooks> cloud = group.has_var(CLOUD) ? group.get_var(CLOUD) : nullptr;
  if (upload_uri && cloud) {
    auto ending = cloud->delete_upload_session(*upload_uri);
    // Ends the remote session before its local key is forgotten. If this step throws, the key
    // remains in the live database.
    co_await std::move(ending);
  }
  if (session_key && group.has_var(LIVE_DB)) group.get_var(LIVE_DB)->delete_cl_extras(cl_id, *session_key);
  if (!cloud) throw std::runtime_error("The cloud is full and no cloud service can ask about it");
  auto handling = cloud->handle_insufficient_space_error(uploaded_size);
  co_await std::move(handling);
}

// Settles a conflict by preference if possible and by prompt otherwise, publishes what was
// decided, and returns it for the caller to carry out. Without stored preferences it starts from
// ALWAYS_ASK.
async::Awaitable<ConflictOutcome> FileWork::resolve_conflict(ConflictCase conflict_case, SyncedItem item,
                                                             std::optional<std::string> cause) {
  auto& group = self_.group();
  const std::shared_ptr<SyncPreferences> prefs = group.has_var(SYNC_PREFS) ? group.get_var(SYNC_PREFS) : nullptr;
  const auto preference =
      prefs ? prefs->get_conflict_resolution_option_for_case(conflict_case) : ConflictResolutionOption::ALWAYS_ASK;
  auto outcome = decide_conflict(conflict_case, preference, item.sync_flags);
  auto mode = ConflictResolutionMode::AUTOMATIC;
  if (outcome.ask) {
    NodeWork* node = node_work();
    if (!node) node = &supervisor_of(self_);
    PromptAttrs attrs{{"name", item.fs_name}};
    // Only a conflict between two edits carries the cause as a prompt attribute; the published
    // record receives it in every case.
    if (conflict_case == ConflictCase::LOCAL_EDIT_CLOUD_EDIT) attrs.emplace_back("cause", cause);
    auto prompt = node->add_prompt(Prompt::create(conflict_prompt_kind(conflict_case), attrs, item.node_id));
    const auto chosen = co_await prompt->wait();
    auto answered = answered_conflict(conflict_case, chosen.id);
    // An answer that maps to no outcome ends the work before anything is published, leaving both
    // copies in place.
    if (!answered) {
      throw work::Drop(fmt::format("Conflict of {} answered with {}, which settles nothing: both copies are kept",
                                   item.fs_name, chosen.id));
    }
    outcome = *answered;
    mode = ConflictResolutionMode::MANUAL;
  }
  if (outcome.recorded) {
    SyncedItemConflicted record{item, conflict_case, mode, std::string(utils::to_text(*outcome.recorded)), cause,
                                std::nullopt};
    // In these two cases a local edit meets a cloud delete or an unsync, so the record also
    // carries the export preference, if preferences exist.
    const bool local_edit_lost = conflict_case == ConflictCase::LOCAL_EDIT_CLOUD_DELETE ||
                                 conflict_case == ConflictCase::LOCAL_EDIT_UNSYNC;
    if (local_edit_lost && prefs) record.export_option = prefs->get_export_option();
    group.hub().publish(std::move(record));
  }
  co_return outcome;
}

}  // namespace ruvela::sync
