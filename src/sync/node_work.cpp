#include "sync/node_work.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "async/cancelled.h"
#include "cloud/errors.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/repr_text.h"

namespace ruvela::sync {

namespace {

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

template <class E>
const E* error_as(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    // The exception object lives as long as `error` holds it.
    return &e;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

std::string describe_error(std::exception_ptr error) {
  return fmt::format("{}({})", error_kind(error), utils::quoted(error_message(error)));
}

// ---- NodeWork ----

NodeWork::~NodeWork() = default;

NodeWork* NodeWork::parent_node_work() const {
  for (auto p = self_.parent(); p; p = p->parent()) {
    if (auto* node = dynamic_cast<NodeWork*>(p.get())) return node;
  }
  return nullptr;
}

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

template <class R>
void NodeWork::publish(R record) const {
  record.node_work = self_.shared_from_this();
  record.is_supervisor = is_supervisor();
  self_.group().hub().publish(std::move(record));
}

void NodeWork::announce_sub_work(const std::string& name, const std::shared_ptr<work::Work>& work) {
  WorkAdded added;
  added.name = name;
  added.work = work;
  publish(std::move(added));
  std::weak_ptr<work::Work> self = self_.shared_from_this();
  std::weak_ptr<work::Work> weak_work = work;
  work->task().add_done_callback([this, self, weak_work, name] {
    auto node = self.lock();
    if (!node) return;
    WorkDone done;
    done.name = name;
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

std::string NodeWork::origin_path() const {
  auto parent = self_.parent();
  if (!parent) return "";
  auto value = parent->subtasks().get_assoc(&self_.task().core(), kAssocOriginPath);
  if (!value) return "";
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  return "";
}

void NodeWork::mark_chain() {
  for (NodeWork* node = this; node; node = node->parent_node_work()) {
    node->has_prompt_ = true;
    node->publish(PromptChanged{});
    node->on_prompt_below();
  }
}

void NodeWork::unmark_chain() {
  for (NodeWork* node = this; node; node = node->parent_node_work()) {
    const bool was_marked = node->has_prompt_.has_value();
    node->has_prompt_.reset();
    node->publish(PromptChanged{});
    if (was_marked) node->on_prompt_below_done();
  }
}

std::shared_ptr<Prompt> NodeWork::add_prompt(std::shared_ptr<Prompt> prompt) {
  for (const auto& pending : prompts_) {
    if (!pending->finished() && pending->same_as(*prompt)) return pending;
  }
  prompts_.push_back(prompt);
  self_.subtasks().add(prompt->task(), {{kAssocPromptId, prompt->id()}});
  mark_chain();

  std::weak_ptr<work::Work> self = self_.shared_from_this();
  std::weak_ptr<Prompt> weak_prompt = prompt;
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

std::vector<std::shared_ptr<Prompt>> NodeWork::get_prompts(const PromptKind& kind, const PromptAttrs& filters) const {
  std::vector<std::shared_ptr<Prompt>> out;
  for (const auto& p : prompts_) {
    if (!p->finished() && p->kind().is_a(kind) && p->matches(filters)) out.push_back(p);
  }
  return out;
}

std::vector<std::shared_ptr<Prompt>> NodeWork::get_conflict_prompts() const {
  std::vector<std::shared_ptr<Prompt>> out;
  for (const auto& p : prompts_) {
    if (!p->finished() && (p->kind().bases & PromptBase::CONFLICT)) out.push_back(p);
  }
  return out;
}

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

bool NodeWork::has_prompt() {
  if (has_prompt_) return *has_prompt_;
  bool found = std::any_of(prompts_.begin(), prompts_.end(), [](const auto& p) { return !p->finished(); });
  for (const auto& w : self_.subtasks().works()) {
    if (found) break;
    if (!self_.subtasks().get_assoc(&w->task().core(), kAssocName)) continue;
    if (auto* node = dynamic_cast<NodeWork*>(w.get()); node && node->has_prompt()) found = true;
  }
  has_prompt_ = found;
  return found;
}

// ---- FileWork ----

FileWork::~FileWork() = default;

NodeWork* FileWork::node_work() const {
  auto parent = self_.parent();
  return parent ? dynamic_cast<NodeWork*>(parent.get()) : nullptr;
}

bool FileWork::_shall_ignore_checksum() {
  if (checksum_retries_.value_or(0) >= MAX_RETRIES) {
    checksum_retries_ = 0;
    return true;
  }
  return false;
}

async::Awaitable<void> FileWork::prompt_reauthentication(std::string reason) {
  // No cloud service can take the account's sign-in again yet: wait as for
  // any other error, so the work does not spin.
  SPDLOG_LOGGER_WARN(&self_.logger(), "Authentication of {} {}", self_.repr(), reason);
  co_return;
}

void FileWork::open_error_report(const std::string& exception_kind, const std::string& message) {
  SPDLOG_LOGGER_INFO(&self_.logger(), "Error report for {}: {}", self_.kind_name(), exception_kind);
}

async::Awaitable<void> FileWork::show_error_prompt(const PromptKind& kind, std::exception_ptr error) {
  NodeWork* node = node_work();
  PromptErrorInfo info{std::string(self_.kind_name()), self_.repr(), std::nullopt, error_kind(error),
                       error_message(error)};
  auto prompt = node->add_prompt(Prompt::create(kind, {}, _get_node_id(), info));
  const auto chosen = co_await prompt->wait();
  if (chosen.id == "REPORT") open_error_report(info.exception_kind, info.exception_message);
}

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
    co_await std::move(reauthentication);
  } else if (error_as<cloud::BadRequest>(error)) {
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
    const auto* cloud_error = error_as<cloud::Error>(error);
    if (*general_retries_ >= MAX_RETRIES || (cloud_error && !cloud_error->should_retry())) {
      reset_removal_progress();
      if (node_work()) {
        const bool server = error_as<cloud::ServerError>(error) != nullptr;
        auto prompt = show_error_prompt(server ? UnhandledServerErrorPrompt : UnhandledErrorPrompt, error);
        co_await std::move(prompt);
        general_retries_ = 0;
        wait = false;
      }
    }
  }
  if (!wait) co_return;
  co_await backoff();
  general_retries_ = *general_retries_ + 1;
}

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

}  // namespace ruvela::sync
