#pragma once
// Random histories for the convergence runs: a seeded generator of what a
// user does on both sides of one account at once (creates, edits, renames,
// moves, deletions, re-creations, case-only renames, empty and larger
// files), with bursts and pauses, the daemon paused and resumed, and the
// emulator's faults mixed in.
//
// The generator keeps its own belief of each side's tree: the tree seen at
// the last settle point (observe()) plus what it did since. The engine moves
// things meanwhile, so a step may find its target gone; it is then skipped,
// as a user's command would fail. Given the same seed and the same trees at
// settle points, the same steps come out, so a seed replays its history.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakecloud/faults.h"

namespace ruvela::scenario {

// The folder part and the last name of a relative path ("a/b" -> "a", "b").
std::string parent_of(const std::string& path);
std::string name_of(const std::string& path);

// A small deterministic generator (splitmix64): the same numbers on every
// platform and standard library, unlike the distributions of <random>.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [0, n); n > 0.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Uniform in [lo, hi].
  std::int64_t between(std::int64_t lo, std::int64_t hi) { return lo + static_cast<std::int64_t>(below(hi - lo + 1)); }
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }

 private:
  std::uint64_t state_;
};

enum class Side { LOCAL, CLOUD };

// The fault kinds a history mixes in, as the report counts them.
enum class FaultKind {
  SERVER_ERROR,     // 5xx
  RATE_LIMIT,       // 429 with Retry-After
  STALL,            // stall or stall_body
  DROP,             // connection dropped before handling
  TRUNCATE,         // body cut short
  APPLY_THEN_DROP,  // the change happens, the reply is lost
  FORGET_UPLOAD,    // the upload session is forgotten
  RESET_CHANGES,    // the change feed is reset
  REVOKE_TOKEN,     // every token revoked: signing in again
  IGNORE_RANGE,     // a ranged download answered whole
  CORRUPT,          // a body altered on the way
};
const char* to_text(FaultKind kind);
inline constexpr int kFaultKinds = 11;
// The kind an emulator action text ("error" with its status, "stall", …) counts as.
std::optional<FaultKind> fault_kind_of(const std::string& action, int status);

struct Step {
  enum Kind {
    WRITE,   // create or overwrite a file with content `version` of `size` bytes
    MKDIR,
    RENAME,  // rename or move `path` to `to` (same side)
    REMOVE,  // delete a file or a folder with everything in it (cloud: to its trash)
    DELETE,  // cloud only: delete for good
    WAIT,    // let `seconds` of test time pass without waiting for idle
    SETTLE,  // wait until the engine is idle (answering the prompts the history causes)
    FAULT,   // add `rule` to the emulator's fault plan
    PAUSE,   // pause syncing through the control socket
    RESUME,
    CRASH,   // the daemon is killed (SIGKILL) and started again: after `seconds` of test time, or
             // at the next transfer (`at_transfer`)
  };
  Kind kind = WAIT;
  Side side = Side::LOCAL;
  std::string path;
  std::string to;
  std::uint64_t version = 0;
  std::size_t size = 0;
  double seconds = 0;
  fakecloud::FaultRule rule;
  FaultKind fault = FaultKind::SERVER_ERROR;
  // CRASH at the next download or upload (within `seconds` of test time):
  // while it is in flight when `reply_ms` < 0, else `reply_ms` milliseconds
  // of real time after its reply, while the engine handles it (hashing,
  // the rename into place, the database write).
  bool at_transfer = false;
  int reply_ms = 0;

  // One line, as a failing run prints its history: "L write Docs/a.txt v7 (120 B)".
  std::string text() const;
  // Every field, for a history written to a file and replayed step by step
  // (RUVELA_WRITE_STEPS, RUVELA_STEPS); from_json throws on a malformed step.
  nlohmann::json to_json() const;
  static Step from_json(const nlohmann::json& j);
};

// The content of version `version` of a run: `size` bytes, distinct for
// every version (except the empty ones).
std::string content_of(std::uint64_t seed, std::uint64_t version, std::size_t size);

struct HistoryOptions {
  int steps = 30;                           // steps before the final settle
  std::size_t large_size = 1536 * 1024;     // upper bound of a large file
  double large_share = 0.03;                // share of writes that are large
  int max_items = 30;                       // a side's tree stays below this
  bool faults = true;
  bool pauses = true;
  // False: each burst (between settle points, 3 to 8 steps) changes one
  // side only, so the two sides never change the same items at once.
  bool both_sides_at_once = true;
  // False: no revoked tokens (a reset of the change feed comes instead).
  bool revoke_tokens = true;
  // Share of steps that kill the daemon and start it again (the daemon runs
  // as its own process); 0: never, and no draw is made for it, so the
  // histories of the other runs stay as they were.
  double crash_share = 0;
  // A file at the top of the tree that the history never touches (empty:
  // none). The crash runs keep one: a daemon started on a base folder with
  // every synced item missing from the disk stops syncing it and asks the
  // user, by design, as for a disk not mounted; a history that removes
  // everything just before a kill would end on that prompt.
  std::string untouched;
};

class HistoryGenerator {
 public:
  HistoryGenerator(std::uint64_t seed, HistoryOptions options);

  // The next step; absent when the history is over (syncing resumed, if
  // paused, by the last steps).
  std::optional<Step> next();
  // At a settle point: the trees both sides have now (path -> is folder).
  void observe(const std::map<std::string, bool>& local, const std::map<std::string, bool>& cloud);
  std::uint64_t seed() const { return seed_; }

 private:
  using Model = std::map<std::string, bool>;
  Model& model(Side side) { return side == Side::LOCAL ? local_ : cloud_; }
  std::optional<Step> user_step(Side side);
  Step fault_step();
  std::string pick_folder(const Model& m);
  std::optional<std::string> pick(const Model& m, bool folders);
  std::string fresh_name(const Model& m, const std::string& folder, bool folder_name);
  std::size_t pick_size();
  static void apply(Model& m, const Step& step);

  std::uint64_t seed_;
  HistoryOptions options_;
  Rng rng_;
  Model local_;
  Model cloud_;
  int done_ = 0;
  std::uint64_t next_version_ = 1;
  bool paused_ = false;
  int resume_in_ = 0;
  Side burst_side_ = Side::LOCAL;
  int burst_left_ = 0;
  std::vector<Step> queued_;  // steps that follow one already given (an edit of the same file on both sides)
};

}  // namespace ruvela::scenario
