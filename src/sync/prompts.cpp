/*
 * Puts sync problems to the user as questions and carries the answer back to a waiting task.
 * Prompt::create checks the given attributes against a PromptKind, and the constructor spawns a
 * task that waits on a shared Answer; choose() stores the picked option and wakes the task, which
 * returns it, while cancel() and the destructor cancel the task. The kinds in the second half are
 * constant tables of bases, attribute names, options and message functions, from which the Prompt
 * methods take their texts and behaviour. A message function may ask only for attributes its kind
 * declares, or attr() throws.
 */
#include "sync/prompts.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "async/cancelled.h"
#include "utils/repr_text.h"

namespace ruvela::sync {

namespace {

// Ids count up from 1 across all kinds. The counter is a plain integer, so prompts must be created
// on one thread.
std::int64_t next_prompt_id() {
  static std::int64_t next = 1;
  return next++;
}

// The texts "Retry" and "Dismiss" are more than labels: is_retriable(), retry() and their dismiss
// counterparts find the option by its text, not its id. These constants must stay above the kinds,
// whose initialisers use them, as globals in a file are initialised from top to bottom.
const PromptOption kRetry{"RETRY", "Retry"};
const PromptOption kDismiss{"DISMISS", "Dismiss"};
const PromptOption kReport{"REPORT", "Report"};
const PromptOption kRevert{"REVERT", "Revert"};

// Without error info the sentence still reads: "An unexpected error occurred doing a task."
std::string work_name(const Prompt& p) { return p.error_info() ? p.error_info()->work_kind : "a task"; }
std::string exception_text(const Prompt& p) { return p.error_info() ? p.error_info()->exception_message : ""; }

std::string unhandled_message(const Prompt& p) {
  return fmt::format("An unexpected error occurred doing {}.\n The error message reads: {}", work_name(p),
                     exception_text(p));
}

// A path with a trailing slash has an empty filename, so paths must come without one to show a
// name.
std::string file_name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }
std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// The leading space belongs to this piece, so an absent parent leaves no gap: "Docs" gives " to
// Docs", no parent gives nothing.
std::string to_parent(const Prompt& p) {
  const auto& parent = p.attr("parent_name");
  return parent ? " to " + *parent : "";
}

std::string conflict_desktop(const Prompt& p) {
  return p.get_headless_message() + " Please choose an action from the dropdown menu.";
}

}  // namespace

// Walks up the parent links and compares addresses, not names, so a copy of a kind would not
// match. A kind is also its own ancestor: UnhandledServerErrorPrompt is an UnhandledErrorPrompt,
// but not the reverse.
bool PromptKind::is_a(const PromptKind& other) const {
  for (const PromptKind* k = this; k; k = k->parent) {
    if (k == &other) return true;
  }
  return false;
}

// The result is put in the middle of a sentence, hence the lower-case fallback for an unknown
// code.
std::string provider_name(std::string_view cloud) {
  if (cloud == "gd") return "Google Drive";
  if (cloud == "od") return "OneDrive";
  if (cloud == "dx") return "Dropbox";
  return "the cloud provider";
}

// ---- Prompt ----

std::shared_ptr<Prompt> Prompt::create(const PromptKind& kind, PromptAttrs attrs, std::optional<NodeID> node_id,
                                       std::optional<PromptErrorInfo> error) {
  // These views point into `attrs`, whose strings may be moved only after the comparison below.
  std::vector<std::string_view> given;
  for (const auto& [name, value] : attrs) given.push_back(name);
  // A copy, since sorting must not disturb the declaration order that the second loop depends on.
  auto declared = kind.attributes;
  std::sort(given.begin(), given.end());
  std::sort(declared.begin(), declared.end());
  // Order is free, but a missing, extra or repeated name throws: for a kind declaring action and
  // path, path then action passes, and path alone does not. An attribute without a value must
  // still be named.
  if (given != declared) throw std::logic_error(fmt::format("{}: wrong attributes", kind.name));
  if ((kind.bases & PromptBase::NODE) && !node_id) throw std::logic_error(fmt::format("{}: no node", kind.name));
  // Attributes in declaration order, so equal prompts compare equal.
  PromptAttrs ordered;
  for (auto name : kind.attributes) {
    // Both name lists were found equal above, so the search succeeds and `it` can be dereferenced.
    auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == name; });
    ordered.push_back(std::move(*it));
  }
  return std::shared_ptr<Prompt>(new Prompt(kind, std::move(ordered), node_id, std::move(error)));
}

Prompt::Prompt(const PromptKind& kind, PromptAttrs attrs, std::optional<NodeID> node_id,
               std::optional<PromptErrorInfo> error)
    : kind_(&kind),
      id_(next_prompt_id()),
      attrs_(std::move(attrs)),
      node_id_(node_id),
      error_(std::move(error)),
      answer_(std::make_shared<Answer>()) {
  // The body captures the shared Answer and not `this`, so it does not touch the Prompt, which may
  // be destroyed while the task is still waiting.
  auto answer = answer_;
  auto body = [answer]() -> async::Awaitable<PromptOption> {
    co_await answer->event.wait();
    co_return *answer->chosen;
  };
  task_ = async::spawn(body);
}

// Once the prompt is gone nobody can choose through it, so a task still waiting is cancelled.
Prompt::~Prompt() {
  if (task_.valid() && !task_.done()) task_.cancel();
}

// An attribute declared but given no value returns an empty optional; a name the kind does not
// declare throws. The reference points into the prompt and is valid only as long as it lives.
const std::optional<std::string>& Prompt::attr(std::string_view name) const {
  for (const auto& [n, v] : attrs_) {
    if (n == name) return v;
  }
  throw std::logic_error(fmt::format("{} has no attribute {}", kind_->name, name));
}

// Turns an absent value into an empty string. Messages that word the two cases differently, as
// with parent_name and reason, call attr() instead.
std::string Prompt::text(std::string_view name) const { return attr(name).value_or(""); }

// Tells whether two prompts report the same problem: ids and answers are left out, so prompts 7
// and 8 can be the same. Kinds must be identical, not just related, and exception_kind is not
// compared.
bool Prompt::same_as(const Prompt& other) const {
  return kind_ == other.kind_ && attrs_ == other.attrs_ && node_id_ == other.node_id_ &&
         (error_ ? error_->work_repr + error_->exception_message : "") ==
             (other.error_ ? other.error_->work_repr + other.error_->exception_message : "");
}

// Every filter has to match, so an empty list matches any prompt.
bool Prompt::matches(const PromptAttrs& filters) const {
  for (const auto& [name, value] : filters) {
    if (name == "node_id") {
      // The node id is compared as text: node 12 matches the value "12". A filter without a value
      // matches prompts that have no node.
      if ((node_id_ ? std::optional<std::string>(std::to_string(*node_id_)) : std::nullopt) != value) return false;
      continue;
    }
    auto it = std::find_if(attrs_.begin(), attrs_.end(), [&](const auto& a) { return a.first == name; });
    // A name the kind lacks is a mismatch here, not an error as in attr(), so one filter can be
    // run over prompts of different kinds.
    if (it == attrs_.end() || it->second != value) return false;
  }
  return true;
}

std::string Prompt::get_headless_message() const { return kind_->headless_message(*this); }

// desktop_message may be empty, and the headless text then serves both.
std::string Prompt::get_message() const {
  return kind_->desktop_message ? kind_->desktop_message(*this) : get_headless_message();
}

bool Prompt::is_retriable() const {
  // Begin and end come from two calls, so get_options() must return a reference to one and the
  // same container.
  return std::any_of(get_options().begin(), get_options().end(), [](const auto& o) { return o.text == "Retry"; });
}

bool Prompt::is_dismissable() const {
  return std::any_of(get_options().begin(), get_options().end(), [](const auto& o) { return o.text == "Dismiss"; });
}

// The order decides for kinds with several bases: InsufficientSpacePrompt is both ACCOUNT and
// ERROR and gives ACTION. INFO and NONE have no case of their own and end as ERROR.
NoticeType Prompt::notice_type() const {
  if (kind_->bases & PromptBase::ACCOUNT) return NoticeType::ACTION;
  if (kind_->bases & PromptBase::CONFLICT) return NoticeType::CONFLICT;
  return NoticeType::ERROR;
}

void Prompt::choose(std::string_view option_id) {
  // A late answer is ignored without looking at the option, so even an unknown id does not throw
  // here.
  if (finished()) return;
  const auto& options = get_options();
  auto it = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.id == option_id; });
  if (it == options.end()) {
    throw std::invalid_argument(fmt::format("{} has no option {}", kind_->name, utils::quoted(option_id)));
  }
  // The first choice stands, also when the task has not yet woken up to end with it.
  if (answer_->chosen) return;
  // Stored before the event is set, because the task dereferences `chosen` once it wakes.
  answer_->chosen = *it;
  answer_->event.set();
}

// Does nothing for a kind without such an option, for example ModifyConflictPrompt; the prompt
// then stays open.
void Prompt::retry() {
  for (const auto& o : get_options()) {
    if (o.text == "Retry") return choose(o.id);
  }
}

void Prompt::dismiss() {
  for (const auto& o : get_options()) {
    if (o.text == "Dismiss") return choose(o.id);
  }
}

// Leaves `chosen` as it is, which is how chosen_option() tells a cancelled prompt from an answered
// one.
void Prompt::cancel() {
  if (!finished()) task_.cancel();
}

std::string Prompt::chosen_option() const {
  // Checked first, so a choice already made is reported even if the task was cancelled before it
  // could return it.
  if (answer_->chosen) return answer_->chosen->id;
  if (cancelled()) return "Cancelled before choice";
  return "Not chosen yet";
}

// Gives text such as FailedUploadPrompt(node_id=12, fs_name=...), with attributes in declaration
// order; `first` keeps the comma away from whichever part comes first. With no node, attributes or
// error only the name and empty brackets remain.
std::string Prompt::repr() const {
  std::string out(kind_->name);
  out += '(';
  bool first = true;
  if (node_id_) {
    out += "node_id=" + std::to_string(*node_id_);
    first = false;
  }
  for (const auto& [name, value] : attrs_) {
    if (!first) out += ", ";
    first = false;
    // None is written without quotes, so an absent value differs from the text "None".
    out += name + "=" + (value ? utils::quoted(*value) : "None");
  }
  if (error_) {
    if (!first) out += ", ";
    out += "work=" + error_->work_repr + ", exception=" + error_->exception_kind + "(" +
           utils::quoted(error_->exception_message) + ")";
  }
  out += ')';
  return out;
}

// ---- kinds ----

using B = PromptBase;

// The fields are positional: name, bases, parent, attributes, options, headless message, then
// optionally the desktop message and conflict case. No other kind names InfoPrompt or ErrorPrompt
// as parent, so is_a() does not find info or error kinds through them; the bases flags tell that.
const PromptKind InfoPrompt{"InfoPrompt", B::INFO, nullptr, {}, {kDismiss}, [](const Prompt&) { return ""; }};
const PromptKind ErrorPrompt{"ErrorPrompt", B::ERROR, nullptr, {}, {kRetry}, [](const Prompt&) { return ""; }};

// B::NODE makes create() refuse this prompt without a node id.
const PromptKind MissingOriginInfoPrompt{
    "MissingOriginInfoPrompt",
    B::NODE | B::INFO,
    nullptr,
    {"origin_path"},
    // Locate needs a directory chooser, which the daemon has not.
    {{"UNSYNC", "Unsync files"}, kRetry, kDismiss},
    [](const Prompt& p) {
      return fmt::format(
          "The base folder located at {} is missing. Please locate the base folder to continue syncing.",
          p.text("origin_path"));
    }};

// Attributes are strings, so the caller formats the two limits. The 10 seconds are fixed text and
// do not follow the scanner's real interval.
const PromptKind WatchLimitInfoPrompt{
    "WatchLimitInfoPrompt",
    B::NODE | B::INFO,
    nullptr,
    {"origin_path", "max_user_watches", "suggested"},
    {kRetry, kDismiss},
    [](const Prompt& p) {
      return fmt::format(
          "Not every folder in {} can be watched for changes: the system's limit of {} watched folders is "
          "reached. Changes there are found by a scan every 10 seconds instead. To watch them all, raise the "
          "limit in /proc/sys/fs/inotify/max_user_watches to {} (as root: sysctl fs.inotify.max_user_watches={}, "
          "and add that setting to /etc/sysctl.conf to keep it), then choose Retry.",
          p.text("origin_path"), p.text("max_user_watches"), p.text("suggested"), p.text("suggested"));
    }};

const PromptKind TopFolderContentDeletionPrompt{
    "TopFolderContentDeletionPrompt",
    B::NODE | B::INFO,
    nullptr,
    {"origin_path"},
    {{"LOCATE", "Locate"}, {"UNSYNC", "Unsync folder"}, kRetry, kDismiss},
    [](const Prompt& p) {
      return fmt::format(
          "The base folder located at {} is empty. Please restore the base folder contents then retry to continue "
          "syncing or confirm that you want to unsync all contents (they will remain in the cloud).",
          p.text("origin_path"));
    }};

const PromptKind InvalidAddToBaseInfoPrompt{
    "InvalidAddToBaseInfoPrompt",
    B::NODE | B::INFO,
    nullptr,
    {"base_folder_name", "added_name", "cloud"},
    {kDismiss},
    [](const Prompt& p) {
      // Numbered fields, because {0} appears twice; fmt does not allow mixing them with plain {}.
      return fmt::format(
          "You cannot add {0} to the root of the {1} as this is not allowed by {2}. To remove this error, move {0} "
          "out of the root location.",
          p.text("added_name"), p.text("base_folder_name"), provider_name(p.text("cloud")));
    }};

// The text names OneDrive outright and there is no cloud attribute, so this kind suits OneDrive
// accounts alone.
const PromptKind InvalidCharactersReplacedPrompt{
    "InvalidCharactersReplacedPrompt",
    B::NODE | B::INFO,
    nullptr,
    {"fs_name", "cl_name"},
    {kDismiss},
    [](const Prompt& p) {
      return fmt::format(
          "{} was uploaded as {}. OneDrive does not support certain characters so it was renamed automatically.",
          p.text("fs_name"), p.text("cl_name"));
    }};

const PromptKind BadRequestErrorPrompt{
    "BadRequestErrorPrompt",
    B::ERROR,
    nullptr,
    {},
    {kRetry, kReport},
    [](const Prompt& p) {
      // The conditional yields a temporary optional, a copy of work_name or empty; binding it to a
      // const reference keeps it alive to the end of the function.
      const auto& name = p.error_info() ? p.error_info()->work_name : std::nullopt;
      return fmt::format("An unexpected error occurred doing {}: the server has received an invalid request{}.",
                         work_name(p), name ? " while syncing " + *name : "");
    },
    [](const Prompt& p) {
      return p.get_headless_message() + "\n You may report this error before retrying by clicking on REPORT.";
    }};

// Parent of the two kinds that follow, so a check with is_a(UnhandledErrorPrompt) covers all
// three.
const PromptKind UnhandledErrorPrompt{
    "UnhandledErrorPrompt", B::ERROR, nullptr, {}, {kRetry, kReport}, unhandled_message, [](const Prompt& p) {
      return unhandled_message(p) + "\n Please report this error by clicking REPORT on the dropdown menu.";
    }};

// The headless text is the parent's; only the desktop text differs, advising a later retry instead
// of a report, although REPORT is still offered.
const PromptKind UnhandledServerErrorPrompt{
    "UnhandledServerErrorPrompt",
    B::ERROR,
    &UnhandledErrorPrompt,
    {},
    {kRetry, kReport},
    unhandled_message,
    [](const Prompt& p) {
      return fmt::format(
          "An unexpected server error occurred doing {}.\n The error message reads: {}. \n Please retry after a few "
          "moments.",
          work_name(p), exception_text(p));
    }};

// Both names appear only in the desktop text, yet create() demands them in each case.
const PromptKind TrashDescendantUnhandledErrorPrompt{
    "TrashDescendantUnhandledErrorPrompt",
    B::ERROR,
    &UnhandledErrorPrompt,
    {"name", "descendant_name"},
    {kRetry, kReport},
    unhandled_message,
    [](const Prompt& p) {
      return fmt::format("Unexpected error while trashing {} under the folder {}.\n The error message reads: {}",
                         p.text("descendant_name"), p.text("name"), exception_text(p));
    }};

const PromptKind FailedUploadPrompt{
    "FailedUploadPrompt",
    B::NODE | B::ERROR,
    nullptr,
    {"fs_name"},
    {kRetry, kDismiss},
    [](const Prompt& p) {
      return fmt::format(
          "A read error occurred while uploading '{}'. It's possible that the file is in use somewhere else, or it "
          "might be corrupted. Please close any programs that may be using it, then click RETRY.",
          p.text("fs_name"));
    }};

const PromptKind LocalPermissionErrorPrompt{
    "LocalPermissionErrorPrompt",
    B::NODE | B::ERROR,
    nullptr,
    {"action", "path"},
    {kRetry},
    [](const Prompt& p) {
      // The path is split for the sentence: action "read" and /docs/a.txt give "Cannot read a.txt
      // in /docs."
      const std::string path = p.text("path");
      return fmt::format(
          "Cannot {} {} in {}. Please edit the file properties to allow Read and Write permissions.",
          p.text("action"), file_name_of(path), parent_of(path));
    }};

const PromptKind CannotDownloadInfoPrompt{
    "CannotDownloadInfoPrompt",
    B::NODE | B::INFO,
    nullptr,
    {"fs_name", "reason"},
    {kDismiss},
    [](const Prompt& p) {
      // attr() and not text(), since an absent reason selects a different ending that blames the
      // owner's settings.
      const auto& reason = p.attr("reason");
      return fmt::format("File {} has been restricted for download{}", p.text("fs_name"),
                         reason ? ". " + *reason + "."
                                : std::string(" by the owner. Please gain the necessary permissions and retry."));
    }};

namespace {
// Used by the plain kind and its Modify variant. `action` is a bare verb: "move", "a.txt" and
// parent "Docs" give "You don't have permission to move a.txt to Docs."
std::string cloud_permission_message(const Prompt& p) {
  return fmt::format("You don't have permission to {} {}{}. Please gain the necessary permissions and retry.",
                     p.text("action"), p.text("name"), to_parent(p));
}
std::string resource_locked_message(const Prompt& p) {
  return fmt::format(
      "You can't {} {}{} because another user is editing it on the web. Please retry when the user has stopped "
      "editing.",
      p.text("action"), p.text("name"), to_parent(p));
}
}  // namespace

const PromptKind CloudPermissionErrorPrompt{"CloudPermissionErrorPrompt",
                                            B::NODE | B::ERROR,
                                            nullptr,
                                            {"action", "name", "parent_name"},
                                            {kRetry},
                                            cloud_permission_message};

// Adds REVERT to the parent's options and keeps its attributes, which the shared message function
// needs; code that tests is_a(CloudPermissionErrorPrompt) accepts this kind too.
const PromptKind ModifyCloudPermissionErrorPrompt{"ModifyCloudPermissionErrorPrompt",
                                                  B::NODE | B::ERROR,
                                                  &CloudPermissionErrorPrompt,
                                                  {"action", "name", "parent_name"},
                                                  {kRetry, kRevert},
                                                  cloud_permission_message};

const PromptKind ResourceLockedErrorPrompt{"ResourceLockedErrorPrompt",
                                           B::NODE | B::ERROR,
                                           nullptr,
                                           {"action", "name", "parent_name"},
                                           {kRetry},
                                           resource_locked_message};

// Stands to ResourceLockedErrorPrompt as the Modify permission kind does to its parent: same
// message, one more option.
const PromptKind ModifyResourceLockedErrorPrompt{"ModifyResourceLockedErrorPrompt",
                                                 B::NODE | B::ERROR,
                                                 &ResourceLockedErrorPrompt,
                                                 {"action", "name", "parent_name"},
                                                 {kRetry, kRevert},
                                                 resource_locked_message};

const PromptKind LeadingOrTrailingIllegalCharactersPrompt{
    "LeadingOrTrailingIllegalCharactersPrompt",
    B::NODE | B::INFO,
    nullptr,
    {"fs_name", "fs_type", "character"},
    {kDismiss},
    [](const Prompt& p) {
      // The value "spaces" is compared literally and gives "leading or trailing spaces"; other
      // values go in after "trailing" alone. Likewise only fs_type "D" reads as a directory.
      const std::string character = p.text("character");
      return fmt::format(
          "{} cannot be added to OneDrive due to the {} name having {} {}. Please rename the file and try again.",
          p.text("fs_name"), p.text("fs_type") == "D" ? "directory" : "file",
          character == "spaces" ? "leading or trailing" : "trailing", character);
    }};

// CANCEL is an ordinary choice that the task returns, unlike Prompt::cancel(), which ends the
// prompt without one.
const PromptKind FailedAddingGoogleFilePrompt{
    "FailedAddingGoogleFilePrompt",
    B::NODE | B::ERROR,
    nullptr,
    {"name", "reason"},
    {kRetry, {"CANCEL", "Cancel and delete local file"}},
    [](const Prompt& p) {
      return fmt::format("Failed syncing Google Doc file '{}' to Google Drive. {}", p.text("name"), p.text("reason"));
    }};

// Has no Dismiss option, so dismiss() leaves it open until the user retries or unsyncs.
const PromptKind DownloadInvalidFilenamePrompt{
    "DownloadInvalidFilenamePrompt",
    B::NODE | B::ERROR,
    nullptr,
    {"name"},
    {kRetry, {"UNSYNC", "Unsync"}},
    [](const Prompt& p) {
      return "Failed to sync. The filename may be too long or contains invalid characters. You may rename the file "
             "in the cloud and retry syncing, or unsync the file. Filename: " +
             p.text("name");
    }};

// The conflict kinds offer neither Retry nor Dismiss, so retry() and dismiss() have no effect on
// them and a side must be picked. The last field ties the prompt to its ConflictCase.
const PromptKind ModifyConflictPrompt{
    "ModifyConflictPrompt",
    B::NODE | B::CONFLICT,
    nullptr,
    {"name", "cause"},
    {{"KEEP_LOCAL", "Keep local changes and upload"}, {"KEEP_CLOUD", "Keep cloud changes and download"}},
    [](const Prompt& p) {
      return fmt::format("There is a later {} edit of {} that is causing a conflict.", p.text("cause"),
                         p.text("name"));
    },
    conflict_desktop,
    ConflictCase::LOCAL_EDIT_CLOUD_EDIT};

// The ids name the side whose state wins, not a file that is kept: the local state is a deletion,
// so KEEP_LOCAL removes the cloud copy as well.
const PromptKind LocalDeleteCloudModifyConflictPrompt{
    "LocalDeleteCloudModifyConflictPrompt",
    B::NODE | B::CONFLICT,
    nullptr,
    {"name"},
    {{"KEEP_LOCAL", "Remove both local and cloud copy of the file"},
     {"KEEP_CLOUD", "Keep cloud changes and download the file locally"}},
    [](const Prompt& p) {
      return fmt::format(
          "There is a file conflict for {} in which a local deletion happened at the same time as a cloud edit.",
          p.text("name"));
    },
    conflict_desktop,
    ConflictCase::LOCAL_DELETE_CLOUD_EDIT};

// Mirror of the previous kind: here the cloud holds the deletion, so KEEP_CLOUD is the choice that
// loses the file.
const PromptKind LocalModifyCloudDeleteConflictPrompt{
    "LocalModifyCloudDeleteConflictPrompt",
    B::NODE | B::CONFLICT,
    nullptr,
    {"name"},
    {{"KEEP_LOCAL", "Keep local changes and upload the file to the cloud"},
     {"KEEP_CLOUD", "Remove both local and cloud copy of the file"}},
    [](const Prompt& p) {
      return fmt::format(
          "There is a file conflict for {} in which a local edit happened at the same time as cloud delete.",
          p.text("name"));
    },
    conflict_desktop,
    ConflictCase::LOCAL_EDIT_CLOUD_DELETE};

// The second id is KEEP_UNSYNC; choosing KEEP_CLOUD, which the other conflict kinds accept, throws
// here.
const PromptKind LocalModifyUnsyncConflictPrompt{
    "LocalModifyUnsyncConflictPrompt",
    B::NODE | B::CONFLICT,
    nullptr,
    {"name"},
    {{"KEEP_LOCAL", "Keep local changes and upload the file to the cloud"},
     {"KEEP_UNSYNC", "Remove local copy of the file and keep the cloud copy as is"}},
    [](const Prompt& p) {
      return fmt::format(
          "There is a file conflict for {} in which a local edit happened at the same time as unsync.",
          p.text("name"));
    },
    conflict_desktop,
    ConflictCase::LOCAL_EDIT_UNSYNC};

// Without B::NODE, create() accepts this prompt with no node id.
const PromptKind TopMoveFailedPrompt{
    "TopMoveFailedPrompt", B::ERROR, nullptr, {"new_path"}, {kRetry}, [](const Prompt& p) {
      return fmt::format(
          "Cannot move base folder to {} as some files are still in use. Please retry once the files are no longer "
          "in use.",
          p.text("new_path"));
    }};

const PromptKind CannotRemoveDirectoryInfoPrompt{
    "CannotRemoveDirectoryInfoPrompt",
    B::NODE | B::INFO,
    nullptr,
    {"path"},
    {kDismiss, {"MOVE_TO_TRASH", "Move to trash bin"}},
    [](const Prompt& p) {
      // Only the last part of the path is shown: /data/Base/Old appears as "Old".
      return fmt::format(
          "To avoid data loss, the folder {} was not removed completely as there are ignored items or items that "
          "haven't finished uploading yet. Please remove these items to continue unsyncing.",
          file_name_of(p.text("path")));
    }};

// A burst of removals large enough to be a mistake (a drive unmounted, a
// folder emptied by a script) waits for the user (deletion_guard.h).
const PromptKind MassDeletionPrompt{
    "MassDeletionPrompt",
    B::NODE | B::INFO,
    nullptr,
    {"count", "path", "side"},
    {{"REMOVE", "Remove them"}, {"KEEP", "Keep them (restore from the other side)"}},
    [](const Prompt& p) {
      // `side` is where the removal is still to be done, not where it began: LOCAL means the items
      // went from the cloud and wait here. Any other value gives the text for the opposite
      // direction.
      if (p.text("side") == "LOCAL") {
        return fmt::format(
            "{} items were deleted in the cloud from {}. To avoid data loss, nothing has been removed from this "
            "computer yet.",
            p.text("count"), p.text("path"));
      }
      return fmt::format(
          "{} items were deleted on this computer from {}. To avoid data loss, nothing has been removed from the "
          "cloud yet.",
          p.text("count"), p.text("path"));
    }};

// A removal that could not go to the trash: the item stays where it is.
const PromptKind TrashUnavailableInfoPrompt{
    "TrashUnavailableInfoPrompt", B::NODE | B::INFO, nullptr, {"path"}, {kDismiss}, [](const Prompt& p) {
      return fmt::format(
          "{} was deleted in the cloud but could not be moved to the trash here, so it was kept. Delete it "
          "yourself if you no longer need it.",
          p.text("path"));
    }};

// `account` and `cloud` are not in the message, but same_as() and matches() compare them, so
// prompts for two accounts stay distinct. `reason` must continue the sentence, for example "has
// expired".
const PromptKind ReauthenticationPrompt{
    "ReauthenticationPrompt",
    B::ACCOUNT,
    nullptr,
    {"account", "cloud", "reason"},
    {{"REAUTHENTICATE", "Login"}},
    [](const Prompt& p) {
      return fmt::format("Your authentication token {}. Please try logging in again.", p.text("reason"));
    }};

// The message names only the provider; `account` again serves to tell prompts apart.
const PromptKind InsufficientSpacePrompt{
    "InsufficientSpacePrompt", B::ACCOUNT | B::ERROR, nullptr, {"account", "cloud"}, {kRetry}, [](const Prompt& p) {
      return fmt::format(
          "Unable to sync to {} as storage quota has been exceeded. Please free up space before retrying.",
          provider_name(p.text("cloud")));
    }};

// dismiss() picks the first option, whose text is exactly "Dismiss"; the lasting one has to be
// chosen by its id.
const PromptKind SymlinkNotSupportedInfoPrompt{
    "SymlinkNotSupportedInfoPrompt",
    B::NONE,
    nullptr,
    {"path"},
    {kDismiss, {"DISMISS_AND_DONT_SHOW_AGAIN", "Dismiss and don't show these prompts in the future"}},
    [](const Prompt& p) {
      return p.text("path") +
             " was not uploaded because syncing symlinks is not supported. Please use Local Selective Sync from the "
             "Cloud Browser and choose the target folder to be synced.";
    }};

}  // namespace ruvela::sync
