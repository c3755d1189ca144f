#pragma once
// Fault injection rules and the request journal. Both are thread-safe; the
// server consults the plan once per request (admin paths excluded).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ruvela::fakecloud {

enum class FaultAction {
  kError,          // "error": answer `status` with the provider's error body (and Retry-After)
  kStall,          // "stall": wait `stall` before handling the request (nothing sent meanwhile)
  kStallBody,      // "stall_body": send half the body, wait `stall`, send the rest
  kDrop,           // "drop": close the connection without handling the request
  kTruncate,       // "truncate": handle it, announce the full length, send half the body and close
  kApplyThenDrop,  // "apply_then_drop": handle it (the change happens), then close without a reply
  kForgetUpload,   // "forget_upload": forget the upload session(s) first, so the request answers 404
  kResetChanges,   // "reset_changes": reset the change feed first, so old tokens answer 400
  kRevokeToken,    // "revoke_token": revoke every token first, so the request answers 401 / invalid_grant
  kIgnoreRange,    // "ignore_range": handle it as if it had no Range header (200 with the whole body),
                   //   as some proxies and servers do
  kCorrupt,        // "corrupt": handle it and send the body at its full length with every byte altered,
                   //   as a broken proxy or faulty memory on the way would
};

enum class FaultTrigger {
  kOnce,   // "once": the first matching request only
  kNth,    // "nth": the n-th matching request only
  kEvery,  // "every": every n-th matching request (n, 2n, 3n, ...)
};

struct FaultRule {
  std::string method = "*";  // "*" or an HTTP method
  std::string path = "*";    // glob over the request path: '*' matches any run of characters
  std::string query = "*";   // glob over the raw query text (without "?"), e.g. "*alt=media*"
  FaultTrigger trigger = FaultTrigger::kOnce;
  int n = 1;
  FaultAction action = FaultAction::kError;
  int status = 503;
  std::string reason = "backendError";
  std::string message = "Backend Error";
  std::optional<int> retry_after;  // seconds, for kError
  std::chrono::milliseconds stall{100};

  // Counters kept by the plan.
  int id = 0;
  int matched = 0;
  int fired = 0;

  // The admin endpoint's JSON form: {"method", "path", "query", "when": "once"|"nth"|"every",
  // "n", "action", "status", "reason", "message", "retry_after", "stall_ms"}.
  // from_json throws std::invalid_argument for unknown texts.
  static FaultRule from_json(const nlohmann::json& j);
  nlohmann::json to_json() const;
};

// Glob match used for rule paths ('*' only).
bool glob_match(const std::string& pattern, const std::string& text);

class FaultPlan {
 public:
  // Adds a rule; answers its id.
  int add(FaultRule rule);
  void clear();
  std::vector<FaultRule> rules() const;

  // Counts the request against every matching rule and answers the first rule
  // that fires for it (a copy), if any.
  std::optional<FaultRule> on_request(const std::string& method, const std::string& path,
                                      const std::string& query = "");

 private:
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
  int next_id_ = 1;
};

struct JournalEntry {
  std::string method;
  std::string path;
  std::string query;   // the raw query text, without "?"
  int status = 0;      // 0 when no reply was sent (dropped)
  std::string fault;   // the action text of the fault that fired, or empty
  double time = 0;     // arrival (headers read), seconds since the epoch; set by Journal::add
};

// Every request the emulator saw, in arrival order. Only method, path, query
// and outcome are kept: headers and bodies (which carry tokens) are not.
class Journal {
 public:
  std::size_t add(JournalEntry entry);
  void set_outcome(std::size_t index, int status, const std::string& fault);
  std::vector<JournalEntry> entries() const;
  // Requests being handled now: not yet answered, and no fault took them.
  std::size_t in_flight() const;
  void clear();
  nlohmann::json to_json() const;

 private:
  mutable std::mutex mutex_;
  std::vector<JournalEntry> entries_;
  std::size_t offset_ = 0;  // entries dropped by clear(), so indexes stay valid
};

const char* to_text(FaultAction action);

}  // namespace ruvela::fakecloud
