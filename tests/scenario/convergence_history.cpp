#include "scenario/convergence_history.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace ruvela::scenario {

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::uint64_t Rng::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

namespace {

// Few names, so that deleted names come back and renames meet taken names.
constexpr std::array<const char*, 6> kFileNames{"a.txt", "b.txt", "notes.md", "data.bin", "x", "Report 2.txt"};
constexpr std::array<const char*, 4> kFolderNames{"Docs", "Photos", "sub dir", "Deep"};

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}
bool is_inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}
int depth(const std::string& path) { return static_cast<int>(std::count(path.begin(), path.end(), '/')); }

// The name with the case of its first letter turned.
std::string case_flipped(const std::string& name) {
  std::string out = name;
  for (auto& c : out) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                      : static_cast<char>(std::toupper(c));
      break;
    }
  }
  return out;
}

std::string side_text(Side side) { return side == Side::LOCAL ? "L" : "C"; }

std::string size_text(std::size_t size) {
  if (size >= 1024 * 1024) return fmt::format("{:.1f} MiB", static_cast<double>(size) / (1024 * 1024));
  if (size >= 1024) return fmt::format("{} KiB", size / 1024);
  return fmt::format("{} B", size);
}

const char* trigger_text(fakecloud::FaultTrigger t) {
  switch (t) {
    case fakecloud::FaultTrigger::kOnce: return "once";
    case fakecloud::FaultTrigger::kNth: return "nth";
    case fakecloud::FaultTrigger::kEvery: return "every";
  }
  return "?";
}

}  // namespace

const char* to_text(FaultKind kind) {
  switch (kind) {
    case FaultKind::SERVER_ERROR: return "5xx";
    case FaultKind::RATE_LIMIT: return "429+Retry-After";
    case FaultKind::STALL: return "stall";
    case FaultKind::DROP: return "drop";
    case FaultKind::TRUNCATE: return "truncate";
    case FaultKind::APPLY_THEN_DROP: return "apply_then_drop";
    case FaultKind::FORGET_UPLOAD: return "forget_upload";
    case FaultKind::RESET_CHANGES: return "reset_changes";
    case FaultKind::REVOKE_TOKEN: return "revoke_token";
    case FaultKind::IGNORE_RANGE: return "ignore_range";
    case FaultKind::CORRUPT: return "corrupt";
  }
  return "?";
}

std::optional<FaultKind> fault_kind_of(const std::string& action, int status) {
  if (action == "error") return status == 429 ? FaultKind::RATE_LIMIT : FaultKind::SERVER_ERROR;
  if (action == "stall" || action == "stall_body") return FaultKind::STALL;
  if (action == "drop") return FaultKind::DROP;
  if (action == "truncate") return FaultKind::TRUNCATE;
  if (action == "apply_then_drop") return FaultKind::APPLY_THEN_DROP;
  if (action == "forget_upload") return FaultKind::FORGET_UPLOAD;
  if (action == "reset_changes") return FaultKind::RESET_CHANGES;
  if (action == "revoke_token") return FaultKind::REVOKE_TOKEN;
  if (action == "ignore_range") return FaultKind::IGNORE_RANGE;
  if (action == "corrupt") return FaultKind::CORRUPT;
  return std::nullopt;
}

nlohmann::json Step::to_json() const {
  nlohmann::json j = {{"kind", static_cast<int>(kind)},
                      {"side", side == Side::LOCAL ? "L" : "C"},
                      {"path", path},
                      {"to", to},
                      {"version", version},
                      {"size", size},
                      {"seconds", seconds},
                      {"fault", static_cast<int>(fault)},
                      {"at_transfer", at_transfer},
                      {"reply_ms", reply_ms}};
  if (kind == FAULT) j["rule"] = rule.to_json();
  return j;
}

Step Step::from_json(const nlohmann::json& j) {
  Step step;
  const int kind = j.at("kind").get<int>();
  if (kind < WRITE || kind > CRASH) throw std::invalid_argument(fmt::format("no step kind {}", kind));
  step.kind = static_cast<Kind>(kind);
  step.side = j.at("side").get<std::string>() == "C" ? Side::CLOUD : Side::LOCAL;
  step.path = j.at("path").get<std::string>();
  step.to = j.at("to").get<std::string>();
  step.version = j.at("version").get<std::uint64_t>();
  step.size = j.at("size").get<std::size_t>();
  step.seconds = j.at("seconds").get<double>();
  const int fault = j.at("fault").get<int>();
  if (fault < 0 || fault >= kFaultKinds) throw std::invalid_argument(fmt::format("no fault kind {}", fault));
  step.fault = static_cast<FaultKind>(fault);
  step.at_transfer = j.at("at_transfer").get<bool>();
  step.reply_ms = j.at("reply_ms").get<int>();
  if (step.kind == FAULT) step.rule = fakecloud::FaultRule::from_json(j.at("rule"));
  return step;
}

std::string Step::text() const {
  const auto s = side_text(side);
  switch (kind) {
    case WRITE: return fmt::format("{} write {} v{} ({})", s, path, version, size_text(size));
    case MKDIR: return fmt::format("{} mkdir {}", s, path);
    case RENAME: return fmt::format("{} rename {} -> {}", s, path, to);
    case REMOVE: return fmt::format("{} {} {}", s, side == Side::LOCAL ? "remove" : "trash", path);
    case DELETE: return fmt::format("{} delete {}", s, path);
    case WAIT: return fmt::format("wait {:.1f} s", seconds);
    case SETTLE: return "settle";
    case PAUSE: return "pause";
    case RESUME: return "resume";
    case CRASH:
      if (!at_transfer) return fmt::format("crash after {:.2f} s, start again", seconds);
      if (reply_ms < 0) return fmt::format("crash in the next transfer (within {:.0f} s), start again", seconds);
      return fmt::format("crash {} ms after the next transfer's reply (within {:.0f} s), start again", reply_ms, seconds);
    case FAULT: {
      std::string what = fakecloud::to_text(rule.action);
      if (rule.action == fakecloud::FaultAction::kError) {
        what += fmt::format(" {}", rule.status);
        if (rule.retry_after) what += fmt::format(" Retry-After {}", *rule.retry_after);
      }
      if (rule.action == fakecloud::FaultAction::kStall || rule.action == fakecloud::FaultAction::kStallBody) {
        what += fmt::format(" {} ms", rule.stall.count());
      }
      return fmt::format("fault {} on {} {}{} {}{}", what, rule.method, rule.path,
                         rule.query == "*" ? "" : "?" + rule.query, trigger_text(rule.trigger),
                         rule.trigger == fakecloud::FaultTrigger::kOnce ? "" : fmt::format(" {}", rule.n));
    }
  }
  return "?";
}

std::string content_of(std::uint64_t seed, std::uint64_t version, std::size_t size) {
  if (size == 0) return {};
  std::string out = fmt::format("seed {} version {}\n", seed, version);
  out.resize(size, '\0');
  Rng rng(seed * 1000003 + version);
  std::size_t i = std::min(size, out.find('\0') == std::string::npos ? size : out.find('\0'));
  while (i < size) {
    const auto word = rng.next();
    for (int b = 0; b < 8 && i < size; ++b, ++i) out[i] = static_cast<char>(word >> (b * 8));
  }
  return out;
}

HistoryGenerator::HistoryGenerator(std::uint64_t seed, HistoryOptions options)
    : seed_(seed), options_(options), rng_(seed) {}

void HistoryGenerator::observe(const Model& local, const Model& cloud) {
  local_ = local;
  cloud_ = cloud;
  if (!options_.untouched.empty()) {
    local_.erase(options_.untouched);
    cloud_.erase(options_.untouched);
  }
}

std::string HistoryGenerator::pick_folder(const Model& m) {
  std::vector<std::string> folders{""};
  for (const auto& [path, is_folder] : m) {
    if (is_folder && depth(path) < 2) folders.push_back(path);
  }
  return folders[rng_.below(folders.size())];
}

std::optional<std::string> HistoryGenerator::pick(const Model& m, bool folders) {
  std::vector<std::string> items;
  for (const auto& [path, is_folder] : m) {
    if (is_folder == folders) items.push_back(path);
  }
  if (items.empty()) return std::nullopt;
  return items[rng_.below(items.size())];
}

std::string HistoryGenerator::fresh_name(const Model& m, const std::string& folder, bool folder_name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = folder_name ? kFolderNames[rng_.below(kFolderNames.size())]
                                         : kFileNames[rng_.below(kFileNames.size())];
    if (!m.count(join(folder, name))) return name;
  }
  // The pool is taken: a numbered name.
  for (int n = 2;; ++n) {
    const auto name = fmt::format("{} {}", folder_name ? "Folder" : "file", n);
    if (!m.count(join(folder, name))) return name;
  }
}

std::size_t HistoryGenerator::pick_size() {
  if (rng_.chance(0.1)) return 0;
  if (rng_.chance(options_.large_share)) {
    return static_cast<std::size_t>(rng_.between(static_cast<std::int64_t>(options_.large_size / 2),
                                                 static_cast<std::int64_t>(options_.large_size)));
  }
  if (rng_.chance(0.15)) return static_cast<std::size_t>(rng_.between(2048, 96 * 1024));
  return static_cast<std::size_t>(rng_.between(24, 2000));
}

void HistoryGenerator::apply(Model& m, const Step& step) {
  switch (step.kind) {
    case Step::WRITE: m[step.path] = false; break;
    case Step::MKDIR: m[step.path] = true; break;
    case Step::RENAME: {
      Model moved;
      for (auto it = m.begin(); it != m.end();) {
        if (it->first == step.path || is_inside(it->first, step.path)) {
          moved[step.to + it->first.substr(step.path.size())] = it->second;
          it = m.erase(it);
        } else {
          ++it;
        }
      }
      m.insert(moved.begin(), moved.end());
      break;
    }
    case Step::REMOVE:
    case Step::DELETE:
      for (auto it = m.begin(); it != m.end();) {
        it = (it->first == step.path || is_inside(it->first, step.path)) ? m.erase(it) : std::next(it);
      }
      break;
    default: break;
  }
}

std::optional<Step> HistoryGenerator::user_step(Side side) {
  auto& m = model(side);
  const bool full = static_cast<int>(m.size()) >= options_.max_items;
  Step step;
  step.side = side;
  const auto roll = rng_.below(100);
  if (roll < 30 && !full) {
    const auto folder = pick_folder(m);
    step.kind = Step::WRITE;
    step.path = join(folder, fresh_name(m, folder, false));
  } else if (roll < 52) {
    const auto file = pick(m, false);
    if (!file) return std::nullopt;
    step.kind = Step::WRITE;
    step.path = *file;
    // An edit of the same file on both sides at once.
    auto& other = model(side == Side::LOCAL ? Side::CLOUD : Side::LOCAL);
    if (rng_.chance(0.3) && options_.both_sides_at_once && other.count(*file) && !other.at(*file)) {
      Step twin = step;
      twin.side = side == Side::LOCAL ? Side::CLOUD : Side::LOCAL;
      twin.version = next_version_++;
      twin.size = pick_size();
      apply(other, twin);
      queued_.push_back(twin);
    }
  } else if (roll < 62 && !full) {
    const auto folder = pick_folder(m);
    step.kind = Step::MKDIR;
    step.path = join(folder, fresh_name(m, folder, true));
  } else if (roll < 74) {
    const auto item = pick(m, rng_.chance(0.3));
    if (!item) return std::nullopt;
    step.kind = Step::RENAME;
    step.path = *item;
    const auto folder = parent_of(*item);
    const auto flipped = case_flipped(name_of(*item));
    if (rng_.chance(0.3) && flipped != name_of(*item) && !m.count(join(folder, flipped))) {
      step.to = join(folder, flipped);
    } else {
      step.to = join(folder, fresh_name(m, folder, m.at(*item)));
    }
  } else if (roll < 84) {
    const auto item = pick(m, rng_.chance(0.3));
    if (!item) return std::nullopt;
    const auto folder = pick_folder(m);
    if (folder == parent_of(*item) || folder == *item || is_inside(folder, *item)) return std::nullopt;
    if (m.at(*item) && depth(folder) >= 1) return std::nullopt;  // keeps the tree two folders deep
    step.kind = Step::RENAME;
    step.path = *item;
    const auto name = name_of(*item);
    step.to = join(folder, m.count(join(folder, name)) ? fresh_name(m, folder, m.at(*item)) : name);
  } else {
    const auto item = pick(m, rng_.chance(0.35));
    if (!item) return std::nullopt;
    step.kind = side == Side::CLOUD && rng_.chance(0.15) ? Step::DELETE : Step::REMOVE;
    step.path = *item;
  }
  if (step.kind == Step::WRITE) {
    step.version = next_version_++;
    step.size = pick_size();
  }
  apply(m, step);
  return step;
}

Step HistoryGenerator::fault_step() {
  using fakecloud::FaultAction;
  struct Target {
    const char* method;
    const char* path;
    const char* query;
  };
  static constexpr Target kList{"GET", "/drive/v3/files", "*"};
  static constexpr Target kGet{"GET", "/drive/v3/files/*", "*"};
  static constexpr Target kDownload{"GET", "/drive/v3/files/*", "*alt=media*"};
  static constexpr Target kPatch{"PATCH", "/drive/v3/files/*", "*"};
  static constexpr Target kCreate{"POST", "/drive/v3/files", "*"};
  static constexpr Target kUpload{"*", "/upload/drive/v3/files*", "*"};
  static constexpr Target kUploadPut{"PUT", "/upload/drive/v3/files*", "*"};
  static constexpr Target kDelete{"DELETE", "/drive/v3/files/*", "*"};
  static constexpr Target kChanges{"GET", "/drive/v3/changes", "*"};
  static constexpr Target kAny{"*", "/drive/v3/*", "*"};
  static constexpr std::array<Target, 10> kAll{kList, kGet, kDownload, kPatch, kCreate,
                                               kUpload, kDelete, kChanges, kAny, kUploadPut};
  static constexpr std::array<Target, 4> kChanging{kPatch, kCreate, kUploadPut, kDelete};
  static constexpr std::array<Target, 3> kBodies{kDownload, kList, kChanges};

  Step step;
  step.kind = Step::FAULT;
  step.fault = static_cast<FaultKind>(rng_.below(kFaultKinds));
  if (step.fault == FaultKind::REVOKE_TOKEN && !options_.revoke_tokens) step.fault = FaultKind::RESET_CHANGES;
  auto& rule = step.rule;
  auto target = [&](const Target& t) {
    rule.method = t.method;
    rule.path = t.path;
    rule.query = t.query;
  };
  bool repeatable = false;
  switch (step.fault) {
    case FaultKind::SERVER_ERROR:
      target(kAll[rng_.below(kAll.size())]);
      rule.action = FaultAction::kError;
      rule.status = std::array{500, 502, 503}[rng_.below(3)];
      repeatable = true;
      break;
    case FaultKind::RATE_LIMIT:
      target(kAll[rng_.below(kAll.size())]);
      rule.action = FaultAction::kError;
      rule.status = 429;
      rule.reason = "rateLimitExceeded";
      rule.message = "Rate Limit Exceeded";
      rule.retry_after = static_cast<int>(rng_.between(1, 30));
      repeatable = true;
      break;
    case FaultKind::STALL:
      target(kBodies[rng_.below(kBodies.size())]);
      rule.action = rng_.chance(0.5) ? FaultAction::kStall : FaultAction::kStallBody;
      rule.stall = std::chrono::milliseconds(rng_.between(20, 250));
      break;
    case FaultKind::DROP:
      target(kAll[rng_.below(kAll.size())]);
      rule.action = FaultAction::kDrop;
      repeatable = true;
      break;
    case FaultKind::TRUNCATE:
      target(kBodies[rng_.below(kBodies.size())]);
      rule.action = FaultAction::kTruncate;
      break;
    case FaultKind::APPLY_THEN_DROP:
      target(kChanging[rng_.below(kChanging.size())]);
      rule.action = FaultAction::kApplyThenDrop;
      break;
    case FaultKind::FORGET_UPLOAD:
      target(kUploadPut);
      rule.action = FaultAction::kForgetUpload;
      break;
    case FaultKind::RESET_CHANGES:
      target(kChanges);
      rule.action = FaultAction::kResetChanges;
      break;
    case FaultKind::REVOKE_TOKEN:
      target(kAny);
      rule.action = FaultAction::kRevokeToken;
      break;
    case FaultKind::IGNORE_RANGE:
      target(kDownload);
      rule.action = FaultAction::kIgnoreRange;
      break;
    case FaultKind::CORRUPT:
      target(kDownload);
      rule.action = FaultAction::kCorrupt;
      break;
  }
  const auto roll = rng_.below(10);
  if (repeatable && roll == 0) {
    rule.trigger = fakecloud::FaultTrigger::kEvery;
    rule.n = static_cast<int>(rng_.between(3, 6));
  } else if (roll < 4) {
    rule.trigger = fakecloud::FaultTrigger::kNth;
    rule.n = static_cast<int>(rng_.between(2, 5));
  } else {
    rule.trigger = fakecloud::FaultTrigger::kOnce;
  }
  return step;
}

std::optional<Step> HistoryGenerator::next() {
  if (!queued_.empty()) {
    auto step = queued_.front();
    queued_.erase(queued_.begin());
    return step;
  }
  if (done_ >= options_.steps) {
    if (paused_) {
      paused_ = false;
      Step resume;
      resume.kind = Step::RESUME;
      return resume;
    }
    return std::nullopt;
  }
  ++done_;
  if (paused_ && --resume_in_ <= 0) {
    paused_ = false;
    Step resume;
    resume.kind = Step::RESUME;
    return resume;
  }
  if (!options_.both_sides_at_once && !paused_ && burst_left_-- <= 0) {
    // The burst ends: the engine settles, and the next one picks its side.
    burst_left_ = static_cast<int>(rng_.between(3, 8));
    burst_side_ = rng_.chance(0.5) ? Side::LOCAL : Side::CLOUD;
    Step settle;
    settle.kind = Step::SETTLE;
    return settle;
  }
  if (options_.crash_share > 0 && rng_.chance(options_.crash_share)) {
    // Mostly while the steps before are still being synced: in the middle
    // of a transfer, a rename into place or a database write.
    Step crash;
    crash.kind = Step::CRASH;
    crash.at_transfer = rng_.chance(0.7);
    if (crash.at_transfer) {
      crash.seconds = 60;
      crash.reply_ms = static_cast<int>(rng_.between(-15, 40));
    } else {
      crash.seconds = static_cast<double>(rng_.between(0, 300)) / 100.0;
    }
    return crash;
  }
  const auto roll = rng_.below(100);
  if (roll < 6) {
    Step wait;
    wait.kind = Step::WAIT;
    wait.seconds = static_cast<double>(rng_.between(2, 200)) / 10.0;
    return wait;
  }
  if (roll < 11 && !paused_) {
    Step settle;
    settle.kind = Step::SETTLE;
    return settle;
  }
  if (roll < 21 && options_.faults) return fault_step();
  if (roll < 24 && options_.pauses && !paused_) {
    paused_ = true;
    resume_in_ = static_cast<int>(rng_.between(1, 6));
    Step pause;
    pause.kind = Step::PAUSE;
    return pause;
  }
  for (int attempt = 0; attempt < 6; ++attempt) {
    const bool cloud = rng_.chance(0.5);
    const Side side = !options_.both_sides_at_once ? burst_side_ : cloud ? Side::CLOUD : Side::LOCAL;
    if (auto step = user_step(side)) return step;
  }
  Step wait;
  wait.kind = Step::WAIT;
  wait.seconds = 1.0;
  return wait;
}

}  // namespace ruvela::scenario
