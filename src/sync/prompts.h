#pragma once
// Prompts: a person's decision the engine waits for (a conflict, a missing
// base folder, an error it cannot get past). A work creates a prompt, adds it
// to a node work (node_work.h) and awaits it; the result is the chosen option.
// The notice feed (notice_feed.h) shows pending prompts as notices.
//
// Every kind is a `PromptKind` constant below: its name, its bases (info,
// error, conflict, account, node), its options and its texts. A prompt is a
// kind plus its declared attributes; two prompts of one kind with equal
// attributes are the same prompt (node works keep only the first).
//
//   auto p = Prompt::create(MissingOriginInfoPrompt, {{"origin_path", "/data"}}, node_id);
//   auto chosen = co_await node_work.add_prompt(p)->wait();   // PromptOption or Cancelled
//
// Loop thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/primitives.h"
#include "async/task.h"
#include "sync/db/nodes.h"
#include "sync/db/sync_prefs.h"
#include "utils/string_enum.h"

namespace ruvela::sync {

enum class NoticeType { ERROR, ACTION, CONFLICT };
RUVELA_ENUM_TEXTS(NoticeType, {NoticeType::ERROR, "ERROR"}, {NoticeType::ACTION, "ACTION"},
                  {NoticeType::CONFLICT, "CONFLICT"})

// One option: its id (the member name, e.g. "RETRY") and its text.
struct PromptOption {
  std::string id;
  std::string text;
  bool operator==(const PromptOption&) const = default;
};

class Prompt;

// Bits of a kind's bases.
struct PromptBase {
  static constexpr int NONE = 0;
  static constexpr int INFO = 1;
  static constexpr int ERROR = 2;
  static constexpr int CONFLICT = 4;
  static constexpr int ACCOUNT = 8;
  static constexpr int NODE = 16;
};

struct PromptKind {
  std::string_view name;
  int bases = PromptBase::NONE;
  // The kind this one refines (UnhandledServerErrorPrompt refines
  // UnhandledErrorPrompt); class look-ups match refinements too.
  const PromptKind* parent = nullptr;
  std::vector<std::string_view> attributes;  // declared attribute names, node_id aside
  std::vector<PromptOption> options;
  std::function<std::string(const Prompt&)> headless_message;
  // Desktop wording where it differs; the daemon never shows it.
  std::function<std::string(const Prompt&)> desktop_message = nullptr;
  std::optional<ConflictCase> conflict_case = std::nullopt;

  bool is_a(const PromptKind& other) const;
};

// What an error prompt reports about the failed work.
struct PromptErrorInfo {
  std::string work_kind;                 // the work's class name
  std::string work_repr;                 // its text form
  std::optional<std::string> work_name;  // the work's `name` attribute, when it has one
  std::string exception_kind;
  std::string exception_message;
};

using PromptAttrs = std::vector<std::pair<std::string, std::optional<std::string>>>;

class Prompt : public std::enable_shared_from_this<Prompt> {
 public:
  // Throws std::logic_error when `attrs` does not name exactly the kind's
  // declared attributes. `node_id` is required for node kinds. Loop thread.
  static std::shared_ptr<Prompt> create(const PromptKind& kind, PromptAttrs attrs = {},
                                        std::optional<NodeID> node_id = std::nullopt,
                                        std::optional<PromptErrorInfo> error = std::nullopt);
  ~Prompt();

  const PromptKind& kind() const { return *kind_; }
  // The identity of the prompt (also its notice's id).
  std::int64_t id() const { return id_; }
  std::optional<NodeID> node_id() const { return node_id_; }
  // A declared attribute's value (absent when given as absent). Throws
  // std::logic_error for a name the kind does not declare.
  const std::optional<std::string>& attr(std::string_view name) const;
  // attr() that must be present ("" when absent).
  std::string text(std::string_view name) const;
  const PromptAttrs& attrs() const { return attrs_; }
  const std::optional<PromptErrorInfo>& error_info() const { return error_; }
  // Same kind and same attributes (node included).
  bool same_as(const Prompt& other) const;
  // Every filter equals the attribute of that name ("node_id" included).
  bool matches(const PromptAttrs& filters) const;

  std::string get_message() const;
  std::string get_headless_message() const;
  const std::vector<PromptOption>& get_options() const { return kind_->options; }
  bool is_retriable() const;
  bool is_dismissable() const;
  NoticeType notice_type() const;
  bool is_error() const { return (kind_->bases & PromptBase::ERROR) != 0; }
  bool is_info() const { return (kind_->bases & PromptBase::INFO) != 0; }

  // Answers the prompt. Throws std::invalid_argument for an id the kind does
  // not offer (the prompt stays pending); a finished prompt ignores it.
  void choose(std::string_view option_id);
  void retry();
  void dismiss();
  // The waiting work ends as cancelled.
  void cancel();

  bool finished() const { return task_.done(); }
  bool cancelled() const { return task_.cancelled(); }
  const std::optional<PromptOption>& chosen() const { return answer_->chosen; }
  // For logs: the chosen option's id, "Cancelled before choice" or "Not chosen yet".
  std::string chosen_option() const;
  // The chosen option, or Cancelled.
  async::Awaitable<PromptOption> wait() const { return task_.wait(); }
  const async::Task<PromptOption>& task() const { return task_; }
  // "Kind(attr='value', ...)"
  std::string repr() const;

 private:
  Prompt(const PromptKind& kind, PromptAttrs attrs, std::optional<NodeID> node_id,
         std::optional<PromptErrorInfo> error);

  const PromptKind* kind_;
  std::int64_t id_;
  PromptAttrs attrs_;
  std::optional<NodeID> node_id_;
  std::optional<PromptErrorInfo> error_;
  // Shared with the prompt's task, which may end after the prompt is gone.
  struct Answer {
    async::Event event;
    std::optional<PromptOption> chosen;
  };
  std::shared_ptr<Answer> answer_;
  async::Task<PromptOption> task_;
};

// "Google Drive", "OneDrive", "Dropbox" or "the cloud provider".
std::string provider_name(std::string_view cloud);

// ---- the kinds ----
extern const PromptKind InfoPrompt;
extern const PromptKind ErrorPrompt;
extern const PromptKind MissingOriginInfoPrompt;
// Folders of a base folder left unwatched at the kernel's per-user watch limit.
extern const PromptKind WatchLimitInfoPrompt;
extern const PromptKind TopFolderContentDeletionPrompt;
extern const PromptKind InvalidAddToBaseInfoPrompt;
extern const PromptKind InvalidCharactersReplacedPrompt;
extern const PromptKind BadRequestErrorPrompt;
extern const PromptKind UnhandledErrorPrompt;
extern const PromptKind UnhandledServerErrorPrompt;
extern const PromptKind TrashDescendantUnhandledErrorPrompt;
extern const PromptKind FailedUploadPrompt;
extern const PromptKind LocalPermissionErrorPrompt;
extern const PromptKind CannotDownloadInfoPrompt;
extern const PromptKind CloudPermissionErrorPrompt;
extern const PromptKind ModifyCloudPermissionErrorPrompt;
extern const PromptKind ResourceLockedErrorPrompt;
extern const PromptKind ModifyResourceLockedErrorPrompt;
extern const PromptKind LeadingOrTrailingIllegalCharactersPrompt;
extern const PromptKind FailedAddingGoogleFilePrompt;
extern const PromptKind DownloadInvalidFilenamePrompt;
extern const PromptKind ModifyConflictPrompt;
extern const PromptKind LocalDeleteCloudModifyConflictPrompt;
extern const PromptKind LocalModifyCloudDeleteConflictPrompt;
extern const PromptKind LocalModifyUnsyncConflictPrompt;
extern const PromptKind TopMoveFailedPrompt;
extern const PromptKind CannotRemoveDirectoryInfoPrompt;
// A burst of removals held until the user answers (deletion_guard.h).
extern const PromptKind MassDeletionPrompt;
extern const PromptKind TrashUnavailableInfoPrompt;
extern const PromptKind ReauthenticationPrompt;
extern const PromptKind InsufficientSpacePrompt;
extern const PromptKind SymlinkNotSupportedInfoPrompt;

}  // namespace ruvela::sync
