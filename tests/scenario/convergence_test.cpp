// Randomized convergence: a seeded history of what a user does on both sides
// at once, with the emulator's faults mixed in and syncing paused and resumed
// on the way; then the faults stop, the run waits for idle, and checks:
//   - the local and cloud trees are equal (names, types, MD5 of contents);
//   - no version of a file that existed on either side is lost: each one the
//     user did not overwrite or destroy is in one of the trees, in the
//     desktop trash, in the cloud's trash, or among the earlier revisions of
//     a cloud file (a file deleted and made again at once under its name,
//     as editors save, is an edit of that file: its cloud content before
//     becomes an earlier revision, restorable from the file's history);
//   - no temporary download file is left;
//   - the sync database agrees with the disk and the cloud, and the live
//     database with a fresh listing of the cloud;
//   - no notice is left: the prompts the history causes (conflicts, signing
//     in again after a revoked token, a folder deleted in the cloud that
//     still holds a new local item) are answered as a user would.
// A failing run prints its seed and its history; RUVELA_SEED=N replays it
// (ConvergenceTest.ReplayOfRuvelaSeed). RUVELA_SOAK_SEEDS=FIRST-LAST runs a
// range of seeds (bench/convergence_soak.sh); RUVELA_CONVERGENCE_STATS=FILE
// appends one line per run: the seed, pass or fail, the fault kinds met,
// whether syncing was paused.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "fakecloud/crypto.h"
#include "fs/naming.h"
#include "net/uri.h"
#include "scenario/convergence_history.h"
#include "scenario/scenario_harness.h"
#include "headless/ipc.h"
#include "support/temp_dir.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
#include "sync/keys.h"
#include "sync/syncer.h"

namespace ruvela::scenario {
namespace {

namespace stdfs = std::filesystem;
constexpr const char* kFolderType = "application/vnd.google-apps.folder";


// The name without the counter the engine adds to a local name when the
// cloud holds several items of one name (Drive allows that, a disk does
// not): "x (2)" -> "x", "a (3).txt" -> "a.txt". The histories never make
// such names themselves.
std::string without_counter(const std::string& name) {
  const auto dot = name.rfind('.');
  const auto stem_end = dot == std::string::npos || dot == 0 ? name.size() : dot;
  const auto open = name.rfind(" (", stem_end);
  if (open == std::string::npos || stem_end < 2 || name[stem_end - 1] != ')') return name;
  const auto digits = name.substr(open + 2, stem_end - 1 - (open + 2));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return name;
  return name.substr(0, open) + name.substr(stem_end);
}
std::string path_without_counters(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    out += without_counter(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

std::uint64_t text_hash(const std::string& text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// The MD5s of every regular file under `dir` (missing: none).
std::set<std::string> md5s_under(const stdfs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  if (!stdfs::exists(dir, ec)) return out;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file()) out.insert(fakecloud::md5_hex(ruvela::testing::read_file(it->path())));
  }
  return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> seed_range(const char* variable) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return std::nullopt;
  const std::string s = text;
  const auto dash = s.find('-');
  const auto first = std::stoull(s.substr(0, dash));
  const auto last = dash == std::string::npos ? first : std::stoull(s.substr(dash + 1));
  return std::make_pair(first, last);
}

class ConvergenceTest : public ScenarioTest {
 protected:
  // Runs the history of `seed` and checks the invariants; with `steps`,
  // those steps in place of the generator's (the seed still draws the
  // contents and the answers to conflicts).
  void run_seed(std::uint64_t seed, HistoryOptions options = {}, const std::vector<Step>* steps = nullptr);
  // Waits for idle, answering prompts; what was still busy, or empty.
  std::string settle(double limit);
  // `account add` again, as the user does after a revoked sign-in.
  void sign_in_again();

 private:
  void execute(const Step& step);
  void local_step(const Step& step);
  void cloud_step(const Step& step);
  void answer_prompts();
  void check_invariants();
  void check_databases();
  // The version with this content is the user's to lose.
  void forget(const std::string& content_md5) { must_survive_.erase(content_md5); }
  std::set<std::string> cloud_trash_md5s();
  std::map<std::string, bool> shape(const Tree& tree) const;
  void report(bool passed);

  std::uint64_t seed_ = 0;
  std::vector<std::string> history_;
  // MD5 -> the version it is ("v7 L write Docs/a.txt"), of every version
  // that must still exist somewhere at the end.
  std::map<std::string, std::string> must_survive_;
  // Relative path -> MD5 of the last content the history wrote there: what a
  // conflict answered for the cloud gives up, when the engine has already
  // moved the local file away from that path (a cloud rename applied).
  std::map<std::string, std::string> last_written_;
  // The modification time each path got from this run's last write of it,
  // and the test time of that write.
  struct MyWrite {
    timespec mtime;
    double at;
  };
  std::map<std::string, MyWrite> my_mtimes_;
  std::set<std::int64_t> answered_;
  bool paused_ = false;
  bool was_paused_ = false;
  int sign_ins_ = 0;
  int crashes_ = 0;
  int crashes_at_transfer_ = 0;  // during a download or upload, or within 40 ms of its reply
  std::chrono::steady_clock::time_point started_;
  std::string replay_;
};

void ConvergenceTest::run_seed(std::uint64_t seed, HistoryOptions options, const std::vector<Step>* steps) {
  seed_ = seed;
  replay_ = fmt::format("RUVELA_SEED={}{}", seed,
                        options.crash_share > 0           ? " RUVELA_PROFILE=crash"
                        : options.both_sides_at_once ? ""
                                                     : " RUVELA_PROFILE=ci");
  started_ = std::chrono::steady_clock::now();
  HistoryGenerator generator(seed, options);
  if (!options.untouched.empty()) {
    local_write(options.untouched, "never touched by the history");
    history_.push_back(fmt::format("L write {} (never touched), settle", options.untouched));
    const auto busy = settle(3600.0);
    EXPECT_EQ(busy, "") << "not idle after the untouched file";
  }
  // RUVELA_WRITE_STEPS=FILE: every step, one JSON line each, as
  // RUVELA_STEPS replays them (bench/convergence_shrink.sh).
  std::optional<std::ofstream> written;
  if (const char* file = std::getenv("RUVELA_WRITE_STEPS"); file && *file) written.emplace(file, std::ios::trunc);
  std::size_t at = 0;
  const auto next = [&]() -> std::optional<Step> {
    if (!steps) return generator.next();
    if (at < steps->size()) return (*steps)[at++];
    return std::nullopt;
  };
  while (auto step = next()) {
    history_.push_back(step->text());
    if (written) *written << step->to_json().dump() << '\n' << std::flush;
    execute(*step);
    if (HasFatalFailure()) break;
    if (step->kind == Step::SETTLE) generator.observe(shape(local_tree()), shape(cloud_tree()));
  }
  // The end: faults stop, syncing runs, the engine settles.
  cloud().faults().clear();
  if (paused_) {
    Step resume;
    resume.kind = Step::RESUME;
    execute(resume);
  }
  history_.push_back("end: faults cleared, settle");
  const auto busy = settle(7200.0);
  EXPECT_EQ(busy, "") << "the engine did not settle";
  check_invariants();
  report(!HasFailure());
}

void ConvergenceTest::execute(const Step& step) {
  switch (step.kind) {
    case Step::WAIT:
      wait_until([] { return false; }, step.seconds);
      break;
    case Step::SETTLE: {
      // Never while paused (the generator gives none then; a shrunk
      // history may): a paused engine stops its watcher.
      if (paused_) {
        history_.push_back("  (skipped: syncing is paused)");
        break;
      }
      const auto busy = settle(3600.0);
      EXPECT_EQ(busy, "") << "not idle at a settle point";
      break;
    }
    case Step::FAULT:
      cloud().faults().add(step.rule);
      break;
    case Step::CRASH: {
      if (step.at_transfer) {
        // The next download or upload the emulator sees (none within the
        // limit: the kill comes then).
        const auto is_transfer = [](const fakecloud::JournalEntry& e) {
          return e.path.rfind("/upload/drive/v3/files", 0) == 0 ||
                 (e.path.rfind("/drive/v3/files/", 0) == 0 && e.query.find("alt=media") != std::string::npos);
        };
        // Real time, finely: most transfers take milliseconds.
        const auto seen = cloud().journal().entries().size();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(step.seconds / kDaemonClockRate);
        std::optional<std::size_t> hit;
        while (!hit && std::chrono::steady_clock::now() < deadline) {
          const auto entries = cloud().journal().entries();
          for (auto i = seen; i < entries.size() && !hit; ++i) {
            if (is_transfer(entries[i]) && (step.reply_ms < 0 || entries[i].status != 0)) hit = i;
          }
          if (!hit) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (hit && step.reply_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.reply_ms));
        if (hit) ++crashes_at_transfer_;
        if (!hit) history_.push_back("  (no transfer came)");
      } else {
        wait_until([] { return false; }, step.seconds);
      }
      const auto in_flight = cloud().journal().in_flight();
      const auto unfinished = leftover_downloads().size();
      crash_daemon();
      ++crashes_;
      history_.push_back(fmt::format("  (killed with {} request(s) in flight, {} download(s) unfinished)", in_flight,
                                     unfinished));
      break;
    }
    case Step::PAUSE:
    case Step::RESUME: {
      const bool pause = step.kind == Step::PAUSE;
      const auto reply = command({{"command", pause ? "pause" : "resume"}});
      EXPECT_TRUE(reply.has_value()) << "no reply to " << (pause ? "pause" : "resume");
      paused_ = pause;
      was_paused_ = was_paused_ || pause;
      break;
    }
    default:
      if (step.side == Side::LOCAL) {
        local_step(step);
      } else {
        cloud_step(step);
      }
  }
}

void ConvergenceTest::local_step(const Step& step) {
  const auto path = local_path(step.path);
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  switch (step.kind) {
    case Step::WRITE: {
      if (exists && !S_ISREG(st.st_mode)) return;
      const auto content = content_of(seed_, step.version, step.size);
      // Open, then truncate and write through the same descriptor: the
      // version overwritten is the one read through it, whatever the engine
      // did to the path just before.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
      if (fd < 0) return;  // the folder is gone
      std::string old;
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) old.append(buf, static_cast<std::size_t>(n));
      if (!old.empty()) forget(fakecloud::md5_hex(old));
      if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return;
      }
      std::size_t done = 0;
      while (done < content.size()) {
        const auto n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      struct stat written {};
      ::fstat(fd, &written);
      // The run's waits pass on the test clock, not on the disk's: a file
      // rewritten at its size seconds of history after this run last wrote
      // it gets the modification time those seconds would have given it
      // (the engine, as designed, takes times within a second for the same).
      const auto mine = my_mtimes_.find(step.path);
      if (exists && mine != my_mtimes_.end() && static_cast<std::size_t>(st.st_size) == content.size() &&
          st.st_mtim.tv_sec == mine->second.mtime.tv_sec && st.st_mtim.tv_nsec == mine->second.mtime.tv_nsec) {
        const double waited = now() - mine->second.at;
        const double real = static_cast<double>(written.st_mtim.tv_sec - st.st_mtim.tv_sec) +
                            static_cast<double>(written.st_mtim.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
        if (waited >= 1.0 && real < waited) {
          const double target = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9 + waited;
          timespec times[2];
          times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(target);
          times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((target - std::floor(target)) * 1e9);
          ::futimens(fd, times);
          ::fstat(fd, &written);
        }
      }
      ::close(fd);
      struct stat now {};
      if (::stat(path.c_str(), &now) != 0 || now.st_ino != written.st_ino) {
        // The engine put another file in its place while it was open: this
        // write went to a file no longer in the tree (any program writing
        // while a sync replaces the file meets this).
        history_.push_back("  (the write went to a file replaced meanwhile)");
        return;
      }
      if (!content.empty()) must_survive_[fakecloud::md5_hex(content)] = fmt::format("v{} ({})", step.version, step.text());
      last_written_[step.path] = fakecloud::md5_hex(content);
      my_mtimes_[step.path] = {written.st_mtim, this->now()};
      break;
    }
    case Step::MKDIR:
      ::mkdir(path.c_str(), 0755);
      break;
    case Step::RENAME:
      // As a careful user's mv: never over an existing name.
      ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, local_path(step.to).c_str(), RENAME_NOREPLACE);
      break;
    case Step::REMOVE: {
      if (!exists) return;
      // rm -r: what never reached the cloud is the user's to lose.
      const auto in_cloud = [this] {
        std::set<std::string> md5s = cloud_trash_md5s();
        for (const auto& [p, e] : cloud_tree()) md5s.insert(e.md5);
        return md5s;
      }();
      for (const auto& md5 : S_ISDIR(st.st_mode) ? md5s_under(path) : std::set<std::string>{
                                                                          fakecloud::md5_hex(local_read(step.path))}) {
        if (!in_cloud.count(md5)) forget(md5);
      }
      std::error_code ec;
      stdfs::remove_all(path, ec);
      break;
    }
    default:
      break;
  }
}

void ConvergenceTest::cloud_step(const Step& step) {
  auto& drive = cloud().drive();
  const auto id = cloud_id(step.path);
  const auto meta = id ? std::optional(drive.get(*id)) : std::nullopt;
  const bool is_folder = meta && meta->value("mimeType", "") == kFolderType;
  try {
    switch (step.kind) {
      case Step::WRITE: {
        if (is_folder) return;
        const auto content = content_of(seed_, step.version, step.size);
        if (id) {
          forget(fakecloud::md5_hex(drive.content(*id)));
          drive.update(*id, nlohmann::json::object(), {}, {}, content);
        } else {
          const auto parent = cloud_id(parent_of(step.path));
          if (!parent) return;
          drive.create({{"name", name_of(step.path)}, {"parents", {*parent}}, {"mimeType", "application/octet-stream"}},
                       content);
        }
        if (!content.empty()) must_survive_[fakecloud::md5_hex(content)] = fmt::format("v{} ({})", step.version, step.text());
        break;
      }
      case Step::MKDIR: {
        const auto parent = cloud_id(parent_of(step.path));
        if (id || !parent) return;
        drive.create({{"name", name_of(step.path)}, {"parents", {*parent}}, {"mimeType", kFolderType}});
        break;
      }
      case Step::RENAME: {
        if (!id) return;
        const auto new_parent = cloud_id(parent_of(step.to));
        if (!new_parent || cloud_id(step.to)) return;
        // The item's own parent, not a second look-up by path: the engine
        // may have moved its folder since the first.
        const auto parents = meta->value("parents", nlohmann::json::array());
        if (parents.empty()) return;
        const auto old_parent = parents.front().get<std::string>();
        if (*new_parent == old_parent) {
          drive.update(*id, {{"name", name_of(step.to)}});
        } else {
          drive.update(*id, {{"name", name_of(step.to)}}, {*new_parent}, {old_parent});
        }
        break;
      }
      case Step::REMOVE:
        if (id) drive.update(*id, {{"trashed", true}});
        break;
      case Step::DELETE: {
        if (!id) return;
        // Deleted for good: what the local side never had is the user's to lose.
        auto kept = md5s_under(local_root());
        const char* data_home = std::getenv("XDG_DATA_HOME");
        if (data_home) {
          for (const auto& md5 : md5s_under(stdfs::path(data_home) / "Trash" / "files")) kept.insert(md5);
        }
        std::deque<std::string> pending{*id};
        while (!pending.empty()) {
          const auto current = pending.front();
          pending.pop_front();
          const auto m = drive.get(current);
          if (m.value("mimeType", "") == kFolderType) {
            for (const auto& f : drive.list(fmt::format("'{}' in parents", current), 1000, "").files) {
              pending.push_back(f["id"].get<std::string>());
            }
          } else if (const auto md5 = fakecloud::md5_hex(drive.content(current)); !kept.count(md5)) {
            forget(md5);
          }
        }
        // The earlier revisions of what is deleted for good go with it.
        const auto revisions = drive.earlier_revision_md5s();
        drive.remove(*id);
        const auto still = drive.earlier_revision_md5s();
        const std::multiset<std::string> left(still.begin(), still.end());
        for (const auto& md5 : revisions) {
          if (!left.count(md5) && !kept.count(md5)) forget(md5);
        }
        break;
      }
      default:
        break;
    }
  } catch (const fakecloud::DriveError&) {
    // The item went away between the look-up and the change: skipped.
  }
}

std::string ConvergenceTest::settle(double limit) {
  // A daemon's test time is real time (at its clock rate): a run that does
  // not settle fails within minutes, not hours.
  if (engine_as_daemon()) limit = std::min(limit, 1200.0);
  return wait_idle(limit, 120.0, [this] { answer_prompts(); });
}

void ConvergenceTest::answer_prompts() {
  for (const auto& n : notices()) {
    const auto id = n.at("id").get<std::int64_t>();
    if (answered_.count(id)) continue;
    const auto message = n.value("message", std::string());
    if (message.find("Your authentication token") != std::string::npos) {
      answered_.insert(id);
      sign_in_again();
      continue;
    }
    if (message.find("was not removed completely") != std::string::npos) {
      // A folder deleted in the cloud while the history wrote a new local
      // item into it: the user keeps the item (it is uploaded again with its
      // folder) or sends it to the trash, as the seed says.
      const std::string option = (text_hash(message) ^ seed_) & 1 ? "DISMISS" : "MOVE_TO_TRASH";
      history_.push_back(fmt::format("  (answered {} with {})", message, option));
      answered_.insert(id);
      command({{"command", "choose_notice_option"}, {"notice_id", id}, {"option_id", option}});
      continue;
    }
    if (message.find("Please restore the base folder contents") != std::string::npos) {
      // The base folder was found empty with synced items recorded (the
      // history removed all it held while syncing was paused, or just as it
      // resumed). The user meant it: once the folder holds something again
      // (a later step, or what the engine downloaded meanwhile) they retry,
      // as the notice asks, and the deletions are synced. A folder left
      // empty for good is never synced by design; the run then fails with
      // the notice left.
      if (local_tree().empty()) continue;
      history_.push_back(fmt::format("  (answered {} with RETRY)", message));
      answered_.insert(id);
      command({{"command", "choose_notice_option"}, {"notice_id", id}, {"option_id", "RETRY"}});
      continue;
    }
    const auto conflict = n.value("conflict_case", nlohmann::json()).is_string()
                              ? n["conflict_case"].get<std::string>()
                              : std::string();
    if (conflict.empty()) continue;
    // The answer is the seed's, not the order's: a replay answers alike.
    const bool keep_local = (text_hash(message) ^ seed_) & 1;
    const std::string option = keep_local ? "KEEP_LOCAL" : "KEEP_CLOUD";
    if (conflict == "LOCAL_EDIT_CLOUD_EDIT") {
      // The user gives up the other side's edit.
      const auto path = n.value("path", nlohmann::json()).is_string() ? n["path"].get<std::string>() : "";
      const auto rel = path.empty() ? std::string() : stdfs::relative(path, local_root()).string();
      try {
        if (keep_local) {
          if (const auto cid = cloud_id(rel)) forget(fakecloud::md5_hex(cloud().drive().content(*cid)));
        } else if (stdfs::is_regular_file(local_path(rel))) {
          forget(fakecloud::md5_hex(local_read(rel)));
        } else if (const auto written = last_written_.find(rel); written != last_written_.end()) {
          forget(written->second);
        }
      } catch (const std::exception&) {
      }
    }
    history_.push_back(fmt::format("  (answered {} with {})", message, option));
    answered_.insert(id);
    command({{"command", "choose_notice_option"}, {"notice_id", id}, {"option_id", option}});
  }
}

void ConvergenceTest::sign_in_again() {
  history_.push_back("  (signed in again)");
  ++sign_ins_;
  const auto url = headless::ipc_ruvela({{"command", "get_login_url"}, {"cloud", "gd"}}, 60);
  ASSERT_TRUE(url && url->is_string()) << (url ? url->dump() : "no reply");
  const auto uri = url->get<std::string>();
  const auto code = cloud().oauth().authorize(net::parse_query(uri.substr(uri.find('?') + 1)));
  const auto added = headless::ipc_ruvela({{"command", "add_account"}, {"cloud", "gd"}, {"auth_code", code}}, 120);
  EXPECT_TRUE(added.has_value()) << "no reply to add_account";
}

std::map<std::string, bool> ConvergenceTest::shape(const Tree& tree) const {
  std::map<std::string, bool> out;
  for (const auto& [path, entry] : tree) out[path] = entry.type == "D";
  return out;
}

std::set<std::string> ConvergenceTest::cloud_trash_md5s() {
  std::set<std::string> out;
  auto& drive = cloud().drive();
  std::string token;
  do {
    const auto page = drive.list("trashed = true", 1000, token);
    for (const auto& f : page.files) {
      if (f.value("mimeType", "") != kFolderType) out.insert(fakecloud::md5_hex(drive.content(f["id"].get<std::string>())));
    }
    token = page.next_page_token.value_or("");
  } while (!token.empty());
  return out;
}

void ConvergenceTest::check_invariants() {
  const auto local = local_tree();
  std::set<std::string> cloud_md5s;
  // Equal trees: names, types and contents, a cloud name held by several
  // items matching the local names the engine gave them ("x", "x (2)").
  {
    std::multiset<std::string> local_items;
    std::multiset<std::string> cloud_items;
    auto item = [](const std::string& path, const TreeEntry& e) {
      return fmt::format("{} ({}{}{})", path_without_counters(path), e.type, e.md5.empty() ? "" : " ",
                         e.md5.substr(0, 8));
    };
    for (const auto& [path, e] : local) local_items.insert(item(path, e));
    auto& drive = cloud().drive();
    std::deque<std::pair<std::string, std::string>> folders{{cloud_root_id(), ""}};
    while (!folders.empty()) {
      const auto [id, prefix] = folders.front();
      folders.pop_front();
      for (const auto& f : drive.list(fmt::format("'{}' in parents and trashed = false", id), 1000, "").files) {
        const auto rel = prefix + f["name"].get<std::string>();
        const bool folder = f.value("mimeType", "") == kFolderType;
        const TreeEntry entry =
            folder ? TreeEntry{"D", ""} : TreeEntry{"R", fakecloud::md5_hex(drive.content(f["id"].get<std::string>()))};
        if (!folder) cloud_md5s.insert(entry.md5);
        cloud_items.insert(item(rel, entry));
        if (folder) folders.emplace_back(f["id"].get<std::string>(), rel + "/");
      }
    }
    std::vector<std::string> only_local, only_cloud;
    std::set_difference(local_items.begin(), local_items.end(), cloud_items.begin(), cloud_items.end(),
                        std::back_inserter(only_local));
    std::set_difference(cloud_items.begin(), cloud_items.end(), local_items.begin(), local_items.end(),
                        std::back_inserter(only_cloud));
    EXPECT_TRUE(only_local.empty() && only_cloud.empty())
        << "the trees differ:\n  only local: " << fmt::format("{}", fmt::join(only_local, "; "))
        << "\n  only cloud: " << fmt::format("{}", fmt::join(only_cloud, "; "))
        << "\n  local: " << fmt::format("{}", fmt::join(local_items, "; "))
        << "\n  cloud: " << fmt::format("{}", fmt::join(cloud_items, "; "));
  }
  EXPECT_EQ(leftover_downloads(), std::vector<std::string>());

  std::set<std::string> found = cloud_trash_md5s();
  for (const auto& md5 : cloud().drive().earlier_revision_md5s()) found.insert(md5);
  for (const auto& [p, e] : local) found.insert(e.md5);
  found.insert(cloud_md5s.begin(), cloud_md5s.end());
  if (const char* data_home = std::getenv("XDG_DATA_HOME")) {
    for (const auto& md5 : md5s_under(stdfs::path(data_home) / "Trash" / "files")) found.insert(md5);
  }
  for (const auto& [md5, version] : must_survive_) {
    EXPECT_TRUE(found.count(md5)) << "lost: " << version;
  }

  const auto left = notices();
  for (const auto& n : left) ADD_FAILURE() << "notice left: " << n.dump();

  check_databases();
}

void ConvergenceTest::check_databases() {
  struct Synced {
    std::string type;
    std::int64_t size = 0;
    std::string cl_id;
    std::string cl_name;
    std::string checksum;
  };
  struct Live {
    bool present = false;
    std::string name;
    std::vector<std::string> parents;
    std::string checksum;
  };
  std::map<std::string, Synced> synced;
  std::map<std::string, std::string> cloud_ids;  // cloud id -> relative path, of the fresh listing
  std::map<std::string, std::pair<std::string, std::string>> listing;  // id -> (name, parent id)
  std::map<std::string, std::string> listing_md5;
  {
    auto& drive = cloud().drive();
    std::deque<std::pair<std::string, std::string>> folders{{cloud_root_id(), ""}};
    while (!folders.empty()) {
      const auto [id, prefix] = folders.front();
      folders.pop_front();
      for (const auto& f : drive.list(fmt::format("'{}' in parents and trashed = false", id), 1000, "").files) {
        const auto child = f["id"].get<std::string>();
        const auto rel = prefix + f["name"].get<std::string>();
        cloud_ids[child] = rel;
        listing[child] = {f["name"].get<std::string>(), id};
        if (f.value("mimeType", "") == kFolderType) {
          folders.emplace_back(child, rel + "/");
        } else {
          listing_md5[child] = fakecloud::md5_hex(drive.content(child));
        }
      }
    }
  }
  const auto root = local_root().string();
  std::map<std::string, Live> live;
  // A daemon is stopped first, and its databases are read from its files.
  std::optional<stdfs::path> sync_file, live_file;
  if (engine_as_daemon()) {
    stop_daemon();
    for (const auto& entry : stdfs::recursive_directory_iterator(daemon_home())) {
      if (entry.path().parent_path().filename() != "data" || entry.path().extension() != ".db") continue;
      const auto live_path = entry.path().parent_path().parent_path() / "live" / ("live-" + entry.path().filename().string());
      if (stdfs::exists(live_path)) {
        sync_file = entry.path();
        live_file = live_path;
      }
    }
    ASSERT_TRUE(sync_file) << "no databases of the account under " << daemon_home();
  }
  on_loop([&]() -> async::Awaitable<void> {
    std::shared_ptr<sync::SyncDB> db;
    std::shared_ptr<sync::LiveDB> ldb;
    if (sync_file) {
      db = std::make_shared<sync::SyncDB>(*sync_file);
      ldb = std::make_shared<sync::LiveDB>(*live_file);
    } else {
      db = syncer()->get_var(sync::SYNC_DB);
      ldb = syncer()->get_var(sync::LIVE_DB);
    }
    std::optional<sync::NodeID> top;
    for (const auto& r : db->get_synced_roots()) {
      if (r.fs_name == root) top = r.node_id;
    }
    if (!top) {
      ADD_FAILURE() << "no synced root at " << root;
      co_return;
    }
    std::deque<std::pair<sync::NodeID, std::string>> pending{{*top, ""}};
    while (!pending.empty()) {
      const auto [node, prefix] = pending.front();
      pending.pop_front();
      for (const auto& item : db->get_synced_children(node)) {
        const auto rel = prefix + item.fs_name;
        Synced entry;
        entry.type = std::string(utils::to_text(item.fs_type));
        entry.size = item.fs_size;
        entry.cl_id = item.cl_id;
        entry.cl_name = item.cl_name;
        entry.checksum = item.cl_checksum.value_or("");
        synced[rel] = entry;
        if (item.fs_type == fs::FileType::DIR) pending.emplace_back(item.node_id, rel + "/");
      }
    }
    for (const auto& [id, entry] : listing) {
      Live l;
      if (const auto res = ldb->get_full_resource(id)) {
        l.present = true;
        l.name = res->cl_name;
        l.parents = res->cl_parent_ids;
        l.checksum = res->cl_checksum.value_or("");
      }
      live[id] = l;
    }
  });
  const auto local = local_tree();
  for (const auto& [rel, entry] : local) {
    const auto it = synced.find(rel);
    if (it == synced.end()) {
      ADD_FAILURE() << "the sync database has no item for " << rel;
      continue;
    }
    const auto& s = it->second;
    EXPECT_EQ(s.type, entry.type) << rel;
    EXPECT_EQ(without_counter(s.cl_name), without_counter(name_of(rel))) << rel;
    EXPECT_EQ(cloud_ids.count(s.cl_id) ? path_without_counters(cloud_ids[s.cl_id]) : "(no such cloud item)",
              path_without_counters(rel))
        << "the synced cloud id of " << rel;
    if (entry.type == "R") {
      EXPECT_EQ(s.size, static_cast<std::int64_t>(stdfs::file_size(local_path(rel)))) << rel;
      EXPECT_EQ(s.checksum, "md5:" + entry.md5) << rel;
    }
  }
  for (const auto& [rel, s] : synced) {
    if (!local.count(rel)) ADD_FAILURE() << "the sync database has " << rel << ", the disk has not";
  }
  for (const auto& [id, l] : live) {
    if (!l.present) {
      ADD_FAILURE() << "the live database lacks " << cloud_ids[id];
      continue;
    }
    EXPECT_EQ(l.name, listing[id].first) << cloud_ids[id];
    EXPECT_EQ(l.parents, std::vector<std::string>{listing[id].second}) << cloud_ids[id];
    if (listing_md5.count(id)) {
      EXPECT_EQ(l.checksum, "md5:" + listing_md5[id]) << cloud_ids[id];
    }
  }
}

void ConvergenceTest::report(bool passed) {
  std::set<std::string> kinds;
  for (const auto& e : cloud().journal().entries()) {
    if (e.fault.empty()) continue;
    if (const auto kind = fault_kind_of(e.fault, e.status)) kinds.insert(to_text(*kind));
  }
  if (!passed) {
    std::string text = fmt::format("Convergence run failed: replay with {}\nhistory of seed {}:\n", replay_, seed_);
    for (std::size_t i = 0; i < history_.size(); ++i) text += fmt::format("  {:3}. {}\n", i + 1, history_[i]);
    std::fputs(text.c_str(), stderr);
  }
  if (const char* stats = std::getenv("RUVELA_CONVERGENCE_STATS")) {
    std::ofstream out(stats, std::ios::app);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    out << fmt::format("seed={} result={} steps={} paused={} sign_ins={} faults={} seconds={:.1f} crashes={} "
                       "crashes_at_transfer={}\n",
                       seed_, passed ? "pass" : "fail", history_.size(), was_paused_ ? 1 : 0, sign_ins_,
                       fmt::join(kinds, ","), seconds, crashes_, crashes_at_transfer_);
  }
}

// ---- the runs ----

struct SeedCase {
  std::uint64_t seed;
  const char* what;
};

// Seeds that found a fault, kept as regression cases once it was fixed.
const SeedCase kRegressions[] = {
    {10, "a resume sent while the syncer was still pausing was lost: the syncer stayed paused for good"},
    {30, "a cloud folder trashed and made again under its name in one batch of changes was never downloaded"},
    {27, "a new local file that got a deleted file's inode was taken for it moved: the deleted content was "
         "overwritten in the cloud instead of going to its trash"},
    {7, "a local file adopted by a cloud file of its name (neither synced yet) was uploaded over the cloud's "
        "different content without a conflict: the cloud's version was lost"},
    {1012, "a page of the change log read while the engine moved a file in the cloud (after a local move) held the "
           "file's older place, and applying it moved the local file back"},
    {12, "a file moved in the cloud out of a folder being renamed locally: the move found the local file away "
         "from its recorded path and was dropped, a listing of the old cloud folder then read as the file's "
         "deletion, and the cloud file, in its new folder, was never synced again"},
    {11, "a folder made in the cloud inside a folder renamed locally (not yet recorded) was dropped for good: "
         "its download found the parent missing"},
    {307, "a cloud file downloaded under the name of a file deleted locally whose deletion was still pending: "
          "the deletion found the download there, and the download was uploaded over the deleted file's cloud "
          "copy (two records, one local file)"},
    {2, "a file made in the cloud inside a folder the engine had uploaded (so never listed) was lost with a "
        "reset of the change feed: the resync listed only folders listed before"},
    {1043, "a file deleted locally and restored from its cloud edit while a new local file took its name: the "
           "restore's download was left behind as a temporary file"},
    {439, "a download cut by a truncated body, then dropped on its retry (the item synced meanwhile by another "
          "way), left its partial temporary file"},
    {3075, "a file deleted locally while the cloud edited it and moved it into a new folder lost track of the "
           "cloud file (the move went to the deletion, which dropped it); and a cloud file renamed while a local "
           "file of its old name waited to be uploaded was never downloaded"},
    {40, "a folder renamed locally after the cloud deleted it (not yet heard of): the rename found no cloud "
         "item and was dropped without recording the new name, so the deletion found nothing at the old path "
         "and the renamed folder stayed on the disk with no record"},
    {801, "a new local file in a folder the cloud renamed before the file was uploaded: the upload looked for the "
          "file at the folder's old path after the engine had renamed the folder, and dropped it for good"},
    {313, "a new cloud file moved into a folder and back within one list of changes: the intake handled the "
          "list's removal of its node after the tree had put it back, so the file was never downloaded (and a "
          "local file of its name was uploaded beside it)"},
    {419, "a synced file renamed locally onto the name of a new cloud file: the cloud file, left for the local "
          "file of its name to adopt, was never downloaded, since that file was a synced one moved there (the "
          "cloud ended with two files of one name)"},
    {235, "a local folder made under the name of a cloud folder whose download was just ending (the cloud had "
          "deleted it): the local addition went to that download, which made nothing, and the folder was never "
          "uploaded"},
    {1195, "a file deleted locally while the cloud edited and renamed it, restored from the cloud after the "
           "conflict: the cloud rename, heard of while the deletion was pending, was dropped, and the file came "
           "back under its old name"},
    {809, "the same"},
    {953, "the same, the deletion found by a scan"},
    {1279, "the same, the file moved into a folder and out again under a new name"},
    {1535, "the same, for a conflict copy deleted locally"},
    {1586, "the same"},
    {64, "a file moved locally into another folder while the cloud renamed it: the cloud move's reply recorded the "
         "cloud's new name for the file under its old local name, and it was never renamed"},
    {796, "a cloud file moved into another folder and back, heard of in one pass of the change feed: the outdated "
          "addition in the other folder was taken for a move of the file there"},
    {498, "the same, through two folders"},
    {1090, "the same, out of a folder and back"},
    {829, "a file renamed locally and a new file written under its old name while the rename was still on its "
          "way to the cloud: the new file took the renamed file's record, still under that name, for its own, "
          "and was never uploaded"},
    {1185, "the same"},
    {1828, "the same, the rename refused once (429) and tried again minutes later: the move tracker let go of the "
           "renamed file between the tries, and the new file's upload waited for nothing"},
    {1276, "the sign-in prompt of a revoked token stayed up after signing in again: the works that met the "
           "refusal had been cancelled by a pause, and only they withdrew the prompt on new tokens"},
    {38, "the emulator's stall of an empty download's body never ended the reply (it asked a provider of no "
         "length for bytes for ever): the download waited without end"},
    {1360, "the same, with an empty file downloaded into a new folder"},
    {1336, "everything in the main folder removed while paused: the engine asked on resume, as it should, and "
           "the run never answered (it now retries once the folder holds something, as a user would)"},
    {416, "the same, the last file removed just as syncing resumed"},
    {1337, "the same, the folder filled again by the engine's downloads before the answer"},
    {1531, "the same, after a folder and a file were removed while paused"},
    {913, "a new file's upload, held up by a stalled listing while its folder was removed locally, was given "
          "up at its first read before the read could wait: the body's feed woke a transfer not yet paused, "
          "which then stayed paused for good"},
    {980, "a file moved locally after the cloud moved it elsewhere (not yet heard of): Drive refused the move "
          "from the folder the file had left, and the engine asked the user to retry a move that could never "
          "succeed"},
    {80, "a download cut and corrupted three times kept a part longer than the cloud file had become: the "
         "refused range, though its kept part was deleted, counted as the fourth failed try and the engine "
         "asked the user with an unhandled error"},
    {275, "a synced file moved into another folder and edited in the cloud, heard of in one list: the move was "
          "taken, but the edit, a later change of the added node, was never downloaded"},
    {2530, "the same, the file moved into a folder and back, then edited"},
    {267, "the same"},
    {2994, "the same, into a folder made in the cloud in the same pass (the move was found by the folder's "
           "listing)"},
    {660, "a file edited in the cloud while its folder was moved locally (not yet recorded): the download found "
          "the file away from its recorded path and was dropped for good"},
    {1098, "the same"},
    {1595, "the same"},
    {1339, "a file moved locally into another folder while the cloud edited it: the edit, heard of while the "
           "deletion half of the move waited, was dropped for that deletion and never downloaded"},
    {2237, "the same, for a local rename"},
    {2956, "the same"},
    {2087, "a new local file edited again while its upload's reply was awaited: the edit's event went to the "
           "upload, which recorded the content it had sent, and the edit was never uploaded"},
    {2585, "harness: a local file rewritten at its size after seconds of history kept a modification time a "
           "few milliseconds after the last, which the engine takes for the same (the waits passed on the test "
           "clock only), and the rewrite was never uploaded"},
};

// Seeds of CI's profile that found a fault, kept once it was fixed.
const SeedCase kCIRegressions[] = {
    {7, "a cloud folder renamed with new items made in it: the downloads of the items, started on the old "
        "path while the folder was being renamed on disk, were dropped for good"},
    {9, "the same, with new folders made in a renamed folder"},
    {17, "a folder made again locally under the name of one just trashed in the cloud was matched with the "
         "trashed folder (its cloud node outlived the deletion) and never uploaded"},
    {55, "a download of cloud changes cancelled by a local move of the file left its temporary file behind"},
    {56, "a file edited and its folder moved while syncing was paused: the scan on resume found the move but "
         "not the edit inside the moved folder, which was never uploaded"},
    {134, "a new file at a name whose synced file was being renamed away was taken for an edit of that file and "
          "never uploaded"},
    {141, "a cloud file renamed by case only while syncing was paused: on resume its addition was started by "
          "the folder's changer and by the base folder's choices under the two spellings, and both downloads "
          "appended to one temporary file (the file held its content twice)"},
    {173, "a synced folder removed and another made at once, with a folder inside: the new folder reclaimed "
          "the removed one as a move after its add delay, and the folder made inside it meanwhile (reported "
          "while the new folder had no record) was never uploaded"},
    {149, "a file made, trashed and made again in the cloud within one feed pass: the pending download of the "
          "first swallowed the second, which was never downloaded"},
    {35, "a cloud folder made while paused and deleted for good just after the resume: its addition made the "
         "local folder, found the cloud item gone when recording it, and left the folder with no record"},
    {46, "a file trashed in the cloud while its folder was renamed: the removal, having waited for the burst, "
         "looked for the file at its old path and dropped its record, leaving the file on the disk"},
    {152, "a cloud move while paused, met by a reset of the change feed, seen in parts: the listing of the new "
          "folder made a second node of the moved file, which was downloaded beside the moved local file"},
    {182, "a file edited while its folder was renamed: the upload of the edit found the file gone from the path "
          "it read and was dropped, and the edit never reached the cloud"},
};

// Seeds of the CI set (CI's profile) that still fail on a fault not fixed
// yet; skipped in CI (RUVELA_SEED=N RUVELA_PROFILE=ci replays one anyway).
const SeedCase kOpen[] = {
    {122, "the history empties the base folder just after a resume: the engine takes an empty base folder for "
          "a lost disk and asks before going on (by design), and no answer lets the deletions through"},
};

std::optional<std::string> open_fault(std::uint64_t seed) {
  for (const auto& c : kOpen) {
    if (c.seed == seed) return c.what;
  }
  return std::nullopt;
}

// CI's profile: each burst changes one side only (see HistoryOptions); the
// full profile, both sides at once, runs in the regression cases and the soak.
HistoryOptions ci_profile() {
  HistoryOptions options;
  options.both_sides_at_once = false;
  return options;
}

// Seeded runs go when RUVELA_CONVERGENCE=1 (or, for the soak,
// RUVELA_SOAK_SEEDS) is set: while faults are open a few percent of the
// seeds fail now and then (timing decides), also the regression seeds on
// faults other than theirs, which would make the suite fail at random. A
// skipped seed is skipped before the fixture is set up and costs nothing.
class ConvergenceSeeds : public ConvergenceTest, public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  virtual std::optional<std::string> skip_reason() const {
    const char* enabled = std::getenv("RUVELA_CONVERGENCE");
    if ((enabled && std::string(enabled) == "1") || std::getenv("RUVELA_SOAK_SEEDS")) return std::nullopt;
    return "set RUVELA_CONVERGENCE=1 to run the seeded convergence runs";
  }
  void SetUp() override {
    if (const auto reason = skip_reason()) {
      skipped_ = true;
      GTEST_SKIP() << *reason;
    }
    ConvergenceTest::SetUp();
  }
  void TearDown() override {
    if (!skipped_) ConvergenceTest::TearDown();
  }

 private:
  bool skipped_ = false;
};

TEST_P(ConvergenceSeeds, ConvergesWithoutLoss) { run_seed(GetParam()); }

class ConvergenceCI : public ConvergenceSeeds {
 protected:
  std::optional<std::string> skip_reason() const override {
    if (auto reason = ConvergenceSeeds::skip_reason()) return reason;
    if (const auto open = open_fault(GetParam())) return "open fault: " + *open;
    return std::nullopt;
  }
};

TEST_P(ConvergenceCI, ConvergesWithoutLoss) { run_seed(GetParam(), ci_profile()); }

// CI: a fixed set of seeds.
INSTANTIATE_TEST_SUITE_P(CI, ConvergenceCI, ::testing::Range<std::uint64_t>(1, 201));

template <std::size_t N>
std::vector<std::uint64_t> seeds_of(const SeedCase (&cases)[N]) {
  std::vector<std::uint64_t> out;
  for (const auto& c : cases) out.push_back(c.seed);
  return out;
}
INSTANTIATE_TEST_SUITE_P(Regressions, ConvergenceSeeds, ::testing::ValuesIn(seeds_of(kRegressions)));
// CI's own seeds 1 to 200 hold these; kept here too should that range change.
class ConvergenceCIRegression : public ConvergenceSeeds {};
TEST_P(ConvergenceCIRegression, ConvergesWithoutLoss) { run_seed(GetParam(), ci_profile()); }
INSTANTIATE_TEST_SUITE_P(Regressions, ConvergenceCIRegression, ::testing::ValuesIn(seeds_of(kCIRegressions)));

// Soak: RUVELA_SOAK_SEEDS=FIRST-LAST (none unless set); open faults are run too.
std::vector<std::uint64_t> soak_seeds() {
  std::vector<std::uint64_t> out;
  if (const auto range = seed_range("RUVELA_SOAK_SEEDS")) {
    for (auto s = range->first; s <= range->second; ++s) out.push_back(s);
  }
  return out;
}
class ConvergenceSoak : public ConvergenceSeeds {};
TEST_P(ConvergenceSoak, ConvergesWithoutLoss) { run_seed(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Soak, ConvergenceSoak, ::testing::ValuesIn(soak_seeds()));
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConvergenceSoak);

// Crashes: the engine runs as the real daemon, killed with SIGKILL at random
// moments (mostly while the steps before it are being synced) and started
// again on the same data. CI's profile otherwise. Real processes and
// real-time waits (at the daemon's faster clock) make these runs take
// seconds each, so CI runs a few seeds; the soak runs any number.
HistoryOptions crash_profile() {
  HistoryOptions options = ci_profile();
  // Not yet with revoked tokens: the daemon's settle after signing in again
  // is not waited for alike (its runs then stop "not idle", status SYNCING).
  options.revoke_tokens = false;
  options.crash_share = 0.08;
  options.untouched = "anchor.bin";
  return options;
}
class ConvergenceCrash : public ConvergenceSeeds {
 protected:
  bool engine_as_daemon() const override { return true; }
};
TEST_P(ConvergenceCrash, ConvergesWithoutLoss) { run_seed(GetParam(), crash_profile()); }
INSTANTIATE_TEST_SUITE_P(CI, ConvergenceCrash, ::testing::Range<std::uint64_t>(1, 11));
class ConvergenceCrashSoak : public ConvergenceCrash {};
TEST_P(ConvergenceCrashSoak, ConvergesWithoutLoss) { run_seed(GetParam(), crash_profile()); }
INSTANTIATE_TEST_SUITE_P(Soak, ConvergenceCrashSoak, ::testing::ValuesIn(soak_seeds()));
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConvergenceCrashSoak);

std::string profile_name() {
  const char* profile = std::getenv("RUVELA_PROFILE");
  return profile ? profile : "";
}
HistoryOptions replay_profile() {
  const auto name = profile_name();
  return name == "ci" ? ci_profile() : name == "crash" ? crash_profile() : HistoryOptions{};
}
// RUVELA_STEPS=FILE: the steps written by RUVELA_WRITE_STEPS (some of them
// taken out, as the shrinking does).
std::vector<Step> steps_of_file() {
  std::vector<Step> steps;
  std::ifstream in(std::getenv("RUVELA_STEPS"));
  if (!in) throw std::runtime_error("cannot read RUVELA_STEPS");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) steps.push_back(Step::from_json(nlohmann::json::parse(line)));
  }
  return steps;
}

// RUVELA_SEED=N replays seed N (RUVELA_PROFILE=ci: with CI's profile; crash:
// the crash runs', which CrashConvergenceTest replays); with RUVELA_STEPS,
// the steps of that file.
TEST_F(ConvergenceTest, ReplayOfRuvelaSeed) {
  const auto range = seed_range("RUVELA_SEED");
  if (!range) GTEST_SKIP() << "RUVELA_SEED is not set";
  if (profile_name() == "crash") GTEST_SKIP() << "replayed by CrashConvergenceTest";
  if (std::getenv("RUVELA_STEPS")) {
    const auto steps = steps_of_file();
    run_seed(range->first, replay_profile(), &steps);
  } else {
    run_seed(range->first, replay_profile());
  }
}
class CrashConvergenceTest : public ConvergenceTest {
 protected:
  bool engine_as_daemon() const override { return true; }
  void SetUp() override {
    const char* profile = std::getenv("RUVELA_PROFILE");
    if (!seed_range("RUVELA_SEED") || !profile || std::string(profile) != "crash") {
      skipped_ = true;
      GTEST_SKIP() << "RUVELA_SEED and RUVELA_PROFILE=crash are not set";
    }
    ConvergenceTest::SetUp();
  }
  void TearDown() override {
    if (!skipped_) ConvergenceTest::TearDown();
  }
  bool skipped_ = false;
};
TEST_F(CrashConvergenceTest, ReplayOfRuvelaSeed) {
  if (std::getenv("RUVELA_STEPS")) {
    const auto steps = steps_of_file();
    run_seed(seed_range("RUVELA_SEED")->first, crash_profile(), &steps);
  } else {
    run_seed(seed_range("RUVELA_SEED")->first, crash_profile());
  }
}

// Found by seed 4: after the provider revoked the sign-in and the user signed
// in again, the account's client went on refreshing with the revoked token,
// so the sign-in prompt came back and nothing synced again.
TEST_F(ConvergenceTest, SigningInAgainAfterARevokedTokenSyncsAgain) {
  fakecloud::FaultRule revoke;
  revoke.path = "/drive/v3/*";
  revoke.action = fakecloud::FaultAction::kRevokeToken;
  cloud().faults().add(revoke);
  local_write("a.txt", "written after the revocation");
  ASSERT_TRUE(wait_for_notice("Your authentication token"));
  sign_in_again();
  // Not settle(): it would sign in once more if the prompt came back.
  EXPECT_EQ(wait_idle(3600.0), "");
  expect_converged();
  EXPECT_EQ(notices(), std::vector<nlohmann::json>());
}

}  // namespace
}  // namespace ruvela::scenario
