// Whole-engine sync figures: one Drive account synced between a local folder
// and the emulator, as the daemon runs it (CoreSyncerSystem, the production
// GDSyncer, the Linux inotify watcher, the real clock, the daemon's two HTTP
// clients). Run by hand on an optimised build, on a quiet machine:
//   scripts/build.sh release sync_bench fakecloud
//   build/release/bench/sync_bench download [files=10000] [MiB=1024] [runs=5]
//   build/release/bench/sync_bench upload   [files=10000] [MiB=1024] [runs=5]
//   build/release/bench/sync_bench latency  [runs=5]
//   build/release/bench/sync_bench idle     [items=100000] [runs=5]
// The emulator runs as its own process (build/release/tools/fakecloud/fakecloud,
// found beside this program); the work folder is $TMPDIR/sync_bench, emptied
// at start; the engine's log goes to its engine.log, which is kept
// (SYNC_BENCH_DEBUG=1 adds the debug lines).
//
// The tree: `files` files of `MiB` MiB in all (sizes 1 to 4 times each other),
// in folders of about 100 files under one folder "tree" at the top of My Drive.
//
// download: the tree is in the cloud. Timed: from the account being added (new
//   databases) with its main folder on an empty local folder, which downloads
//   what the cloud holds, until the engine is idle (no watcher
//   event pending, no changer work) with every file present at its size; the
//   contents are compared afterwards. Reference: `curl --parallel` with as
//   many transfers at once as the engine (the smaller of the supervisor's
//   transfer slots and the data client's connections) fetching every file
//   (GET {api_base}/files/{id}?alt=media, bearer token) into another empty
//   folder. Each run is a new account set-up in new databases; runs alternate
//   which goes first.
// upload: the tree is prepared (hard links of one written copy) beside an
//   empty synced folder whose syncer is idle. Timed: from moving it into the
//   synced folder until the engine is idle and every file is in the cloud at
//   its size; the cloud checksums are compared afterwards. Reference: `curl
//   --parallel` posting the same files (uploadType=media) with as many at once.
//   The cloud is emptied after each side.
// For both, each run prints both times, the ratio engine/curl and the
// emulator's count of the engine's requests by kind; a last line gives the
// ratio's min/median/max (target: engine at most 1.3 times curl). download
// also prints the CPU seconds (user and system) of each side: the engine's
// (this process; its core loop and worker threads apart), curl's, and the
// emulator's while it served each, figures that depend less on other load
// than the times do.
// latency: 100 files synced and the engine idle; per run a synced file is
//   rewritten (open, write, close), then a new file is written. For each, the
//   time from the close to the arrival at the emulator of its first upload
//   request carrying bytes (the PUT to its upload session, from the
//   emulator's journal) is printed, with the time to the first request about
//   it; then min/median/max of each (a new file settles 1 s first; target at
//   most 1.2 s).
// idle: `items` synced items (1 per 100 a folder, the files about 100 bytes
//   each); the cloud holds the same tree. A child process syncs it with the
//   engine and ends; then, `runs` times, a fresh child process boots a syncer
//   on the databases and folder it left, waits until idle, and prints its
//   resident memory (now and peak) and SQLite's own (sqlite3_memory_used), and
//   the resident memory on top of SQLite's (target under 100 MB); then the same after every base
//   folder was refreshed (a full local scan, and the cloud side replayed
//   from the stored state), which must find nothing to transfer; last the
//   min/median/max over the runs. The first sync is the slow part: at
//   100,000 items it takes minutes.

#include <httplib.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/basic_file_sink.h>

#include "async/bridge.h"
#include "bench_util.h"
#include "cloud/endpoints.h"
#include "cloud/login.h"
#include "cloud/oauth2.h"
#include "core/http_main.h"
#include "fakecloud/crypto.h"
#include "fakecloud/launch.h"
#include "gd/gd_oauth.h"
#include "gd/gd_syncer.h"
#include "net/curl_http_client.h"
#include "sync/account_auth.h"
#include "sync/local_intake.h"
#include "sync/supervisor.h"
#include "sync/syncer.h"
#include "sync/syncer_system.h"
#include "utils/log.h"
#include "utils/memory.h"
#include "utils/process.h"

using namespace ruvela;
using bench::epoch_seconds;
using bench::seconds_since;
using bench::SteadyClock;
using nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

// Transfers the engine runs at once: a transfer holds one of the
// supervisor's slots and one of the data client's connections.
constexpr int kConcurrency = std::min(sync::Supervisor::file_access_limit, core::kDataClientConnections);
constexpr const char* kFolderType = "application/vnd.google-apps.folder";
// Marks the bench's own API requests, so that the request counts are the engine's.
constexpr const char* kOwnMark = "quotaUser=bench";

// ---- the tree ----

struct FileSpec {
  std::string rel;  // "tree/d007/f000123.bin"
  std::int64_t size = 0;
  std::uint64_t seed = 0;
};

struct TreeSpec {
  std::vector<std::string> folders;  // "tree/d007", in order
  std::vector<FileSpec> files;
  std::int64_t bytes = 0;
};

TreeSpec make_tree(long files, std::int64_t bytes, long folders) {
  TreeSpec t;
  folders = std::max(1L, folders);
  char name[64];
  for (long d = 0; d < folders; ++d) {
    std::snprintf(name, sizeof name, "tree/d%03ld", d);
    t.folders.push_back(name);
  }
  std::vector<double> weights;
  double total = 0;
  for (long i = 0; i < files; ++i) {
    weights.push_back(1.0 + static_cast<double>((i * 7919) % 100) / 33.0);
    total += weights.back();
  }
  std::int64_t given = 0;
  for (long i = 0; i < files; ++i) {
    std::snprintf(name, sizeof name, "/f%06ld.bin", i);
    FileSpec f;
    f.rel = t.folders[i % folders] + name;
    f.size = i + 1 == files ? bytes - given : static_cast<std::int64_t>(static_cast<double>(bytes) * weights[i] / total);
    f.seed = static_cast<std::uint64_t>(i) + 1;
    given += f.size;
    t.files.push_back(std::move(f));
  }
  t.bytes = bytes;
  return t;
}

// Printable content (so that it also travels in the emulator's JSON admin
// requests), the same for the same seed and size.
std::string content(std::uint64_t seed, std::int64_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(static_cast<std::size_t>(size), '\0');
  std::uint64_t x = (seed * 0x9E3779B97F4A7C15ULL) | 1;
  for (std::size_t i = 0; i < s.size();) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::uint64_t r = x;
    for (int k = 0; k < 10 && i < s.size(); ++k, ++i, r >>= 6) s[i] = kAlphabet[r & 63];
  }
  return s;
}

void write_file(const stdfs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the emulator, over HTTP ----

class Emulator {
 public:
  Emulator(std::string base, pid_t pid) : base_(std::move(base)), pid_(pid) {}
  const std::string& base() const { return base_; }
  // The emulator's CPU time (user and system) so far, in seconds.
  double cpu_seconds() const { return bench::task_cpu_seconds("/proc/" + std::to_string(pid_) + "/stat"); }

  httplib::Client client() const {
    httplib::Client c(base_);
    c.set_read_timeout(300, 0);
    c.set_write_timeout(300, 0);
    c.set_keep_alive(true);
    // Headers and body go out in two writes; without this the body waits
    // for the delayed acknowledgement of the headers (40 ms a request).
    c.set_tcp_nodelay(true);
    return c;
  }

  std::string token() const {
    auto c = client();
    auto r = c.Get("/fakecloud/token");
    if (!r || r->status != 200) throw std::runtime_error("no token from the emulator");
    return json::parse(r->body)["access_token"].get<std::string>();
  }

  // A Drive API GET of the bench's own, marked; the reply's JSON.
  json api_get(const std::string& path, httplib::Params params, const std::string& token) const {
    auto c = client();
    params.emplace("quotaUser", "bench");
    auto r = c.Get(path, params, httplib::Headers{{"Authorization", "Bearer " + token}});
    if (!r || r->status != 200) {
      throw std::runtime_error("GET " + path + " failed: " + (r ? std::to_string(r->status) + " " + r->body : "no reply"));
    }
    return json::parse(r->body);
  }

  std::string root_id() const { return api_get("/drive/v3/files/root", {{"fields", "id"}}, token())["id"]; }

  // Every child of a folder (not trashed): name -> file.
  std::map<std::string, json> children(const std::string& folder_id, const std::string& token) const {
    std::map<std::string, json> out;
    std::string page;
    do {
      httplib::Params params{{"q", "'" + folder_id + "' in parents and trashed = false"},
                             {"fields", "nextPageToken,files(id,name,mimeType,size,md5Checksum)"},
                             {"pageSize", "1000"}};
      if (!page.empty()) params.emplace("pageToken", page);
      auto reply = api_get("/drive/v3/files", params, token);
      for (auto& f : reply["files"]) out[f["name"].get<std::string>()] = f;
      page = reply.value("nextPageToken", "");
    } while (!page.empty());
    return out;
  }

  // The files below the top folder `top` of My Drive, by path from the top
  // ("tree/d001/f000001.bin"), folders two levels deep; absent when `top` is not there.
  std::optional<std::map<std::string, json>> tree_files(const std::string& top) const {
    const auto token = this->token();
    const auto tops = children(root_id(), token);
    const auto it = tops.find(top);
    if (it == tops.end()) return std::nullopt;
    std::map<std::string, json> out;
    for (const auto& [name, f] : children(it->second["id"], token)) {
      if (f.value("mimeType", "") != kFolderType) continue;
      for (const auto& [leaf, g] : children(f["id"], token)) out[top + "/" + name + "/" + leaf] = g;
    }
    return out;
  }

  void remove(const std::string& id) const {
    auto c = client();
    auto r = c.Delete("/fakecloud/files/" + id);
    if (!r || r->status != 204) std::fprintf(stderr, "cannot delete %s in the emulator\n", id.c_str());
  }

  json journal() const {
    auto c = client();
    auto r = c.Get("/fakecloud/journal");
    if (!r || r->status != 200) throw std::runtime_error("no journal from the emulator");
    return json::parse(r->body);
  }

  void clear_journal() const {
    auto c = client();
    c.Delete("/fakecloud/journal");
  }

 private:
  std::string base_;
  pid_t pid_;
};

// Creates the tree in the cloud (as another device would), `threads` requests
// at once; answers the files' ids, in the tree's order.
std::vector<std::string> fill_cloud(const Emulator& emulator, const TreeSpec& tree, int threads = 8) {
  const auto root = emulator.root_id();
  std::map<std::string, std::string> folder_ids;
  auto c = emulator.client();
  const auto create = [](httplib::Client& client, const std::string& body) {
    auto r = client.Post("/fakecloud/files", body, "application/json");
    if (!r || r->status != 200) throw std::runtime_error("the emulator refused a new file");
    return json::parse(r->body)["id"].get<std::string>();
  };
  folder_ids["tree"] = create(c, json{{"name", "tree"}, {"parents", {root}}, {"mimeType", kFolderType}}.dump());
  for (const auto& rel : tree.folders) {
    const auto slash = rel.rfind('/');
    folder_ids[rel] = create(c, json{{"name", rel.substr(slash + 1)},
                                     {"parents", {folder_ids.at(rel.substr(0, slash))}},
                                     {"mimeType", kFolderType}}
                                    .dump());
  }
  std::vector<std::string> ids(tree.files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&] {
      auto client = emulator.client();
      try {
        for (std::size_t i; (i = next++) < tree.files.size();) {
          const auto& f = tree.files[i];
          const auto slash = f.rel.rfind('/');
          // The content is printable: no escaping is needed.
          auto body = json{{"name", f.rel.substr(slash + 1)},
                           {"parents", {folder_ids.at(f.rel.substr(0, slash))}},
                           {"mimeType", "application/octet-stream"}}
                          .dump();
          body.pop_back();
          body += ",\"content\":\"" + content(f.seed, f.size) + "\"}";
          ids[i] = create(client, body);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "filling the cloud: %s\n", e.what());
        failed = true;
      }
    });
  }
  for (auto& t : workers) t.join();
  if (failed) throw std::runtime_error("the cloud could not be filled");
  return ids;
}

// The engine's requests in the journal, by kind.
std::string request_counts(const json& journal) {
  long total = 0, downloads = 0, sessions = 0, puts = 0, lists = 0, gets = 0, changes = 0, other = 0, failed = 0;
  for (const auto& e : journal) {
    const auto path = e["path"].get<std::string>();
    const auto query = e["query"].get<std::string>();
    const auto method = e["method"].get<std::string>();
    if (path.rfind("/fakecloud/", 0) == 0 || query.find(kOwnMark) != std::string::npos) continue;
    ++total;
    const int status = e["status"].get<int>();
    if (status == 0 || status >= 400) ++failed;
    if (method == "GET" && query.find("alt=media") != std::string::npos) ++downloads;
    else if (path.rfind("/upload/", 0) == 0 && method == "PUT") ++puts;
    else if (path.rfind("/upload/", 0) == 0) ++sessions;
    else if (method == "GET" && path == "/drive/v3/files") ++lists;
    else if (method == "GET" && path.rfind("/drive/v3/files/", 0) == 0) ++gets;
    else if (path.rfind("/drive/v3/changes", 0) == 0) ++changes;
    else ++other;
  }
  char line[512];
  std::snprintf(line, sizeof line,
                "%ld requests: %ld downloads, %ld upload sessions, %ld upload PUTs, %ld lists, %ld gets, %ld change "
                "feed, %ld other; %ld failed",
                total, downloads, sessions, puts, lists, gets, changes, other, failed);
  return line;
}

// The first and last of a set of moments, as "<what> from +a s to +b s"
// (seconds after a start), or `none` when there was none.
struct Window {
  std::optional<double> first, last;
  void add(double at) {
    if (!first || at < *first) first = at;
    if (!last || at > *last) last = at;
  }
  std::string text(const char* what, const char* none) const {
    if (!first) return none;
    char line[128];
    std::snprintf(line, sizeof line, "%s from +%.2f s to +%.2f s", what, *first, *last);
    return line;
  }
};

// When the engine's transfers arrived at the emulator, from `start` (epoch
// seconds): "transfers arrived from +a s to +b s".
std::string transfer_window(const json& journal, double start) {
  Window window;
  for (const auto& e : journal) {
    const auto path = e["path"].get<std::string>();
    const auto query = e["query"].get<std::string>();
    const bool transfer = (e["method"] == "GET" && query.find("alt=media") != std::string::npos) ||
                          (e["method"] == "PUT" && path.rfind("/upload/", 0) == 0);
    if (transfer) window.add(e["time"].get<double>() - start);
  }
  return window.text("transfers arrived", "no transfers");
}

// When the files under `root` were put in place (their status change times),
// as seconds after `start` (since the epoch).
std::string placed_window(const stdfs::path& root, double start) {
  Window window;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (!it->is_regular_file() || ::stat(it->path().c_str(), &st) != 0) continue;
    window.add(static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9 - start);
  }
  return window.text("files placed", "no files placed");
}

// ---- the engine ----

sync::Account g_account;
bool g_loop_started = false;

void start_loop() {
  async::start(async::LoopOptions{.debug = false});
  g_loop_started = true;
}

// Signs in once (the emulator consents at once, as the browser would).
void sign_in() {
  async::blocking([]() -> async::Awaitable<void> {
    auto http = std::make_shared<net::CurlHTTPClient>();
    auto* kind = cloud::OAuth2ClientKind::for_cloud("gd");
    const auto start = kind->login_uri();
    auto fetching = async::exec([uri = start.uri] { return utils::run_process({"curl", "-s", uri}).output; });
    const auto page = co_await fetching.wait();
    const std::string mark = "<code id=\"code\">";
    const auto at = page.find(mark) + mark.size();
    auto login = cloud::alternative_login(*kind, *http, page.substr(at, page.find('<', at) - at));
    const auto user = co_await std::move(login);
    sync::Account account;
    account.cloud = user.cloud;
    account.id = user.id;
    account.email = user.email;
    account.name = user.name;
    g_account = sync::with_api_key(std::move(account), user.key);
    http->close();
  });
}

struct Engine {
  std::shared_ptr<net::CurlHTTPClient> http;
  std::shared_ptr<net::CurlHTTPClient> data;
  std::unique_ptr<sync::SyncerSystem> system;
  std::shared_ptr<sync::Syncer> syncer;
};

// `fresh`: the account is added (new databases) and its main folder set up at
// `root`, downloading what the cloud holds; otherwise the syncer boots on the
// databases in `app`.
void start_engine(Engine& e, const stdfs::path& app, const stdfs::path& root, bool fresh) {
  async::blocking([&]() -> async::Awaitable<void> {
    e.http = std::make_shared<net::CurlHTTPClient>();
    net::ClientOptions data_options;
    data_options.max_connections = core::kDataClientConnections;
    e.data = std::make_shared<net::CurlHTTPClient>(data_options);
    sync::SyncerSystemConfig config;
    config.app_data_path = app.string();
    config.http_client = e.http;
    config.data_http_client = e.data;
    config.headless = true;
    e.system = std::make_unique<sync::CoreSyncerSystem>(config);
    gd::register_gd(*e.system);
    e.system->start();
    e.syncer = e.system->build_syncer(g_account);
    if (!fresh) {
      auto booting = e.syncer->boot();
      co_await std::move(booting);
      co_return;
    }
    // As an account added from the command line, without its pause.
    auto setting_up = e.syncer->setup();
    co_await std::move(setting_up);
    auto completing = e.syncer->complete_setup();
    co_await std::move(completing);
    auto supervisor = e.syncer->get_var(sync::SUPERVISOR);
    auto tree = supervisor->setup_tree(sync::SpecialNodeID::MAIN, root.string(), true);
    co_await std::move(tree);
    supervisor->refresh_roots();
  });
}

void halt_engine(Engine& e) {
  async::blocking([&]() -> async::Awaitable<void> {
    auto halting = e.system->halt();
    co_await std::move(halting);
    e.syncer.reset();
    e.system.reset();
    e.http->close();
    e.data->close();
    e.http.reset();
    e.data.reset();
  });
}

// No watcher event waits for the local intake and no changer work is registered.
bool engine_idle(const Engine& e) {
  return async::call([syncer = e.syncer] {
           return syncer->get_var(sync::FS)->pending_events() == 0 && syncer->get_var(sync::SUPERVISOR)->is_idle();
         })
      .result(60.0);
}

// Seconds from `t0` to the first moment the engine was seen idle with
// `complete()` true and still idle a moment later; absent after `limit`.
// `complete` is asked only while the engine is idle, so a slow check does not
// count against the engine. `progress` is printed every 10 s.
std::optional<double> wait_done(const Engine& e, SteadyClock::time_point t0, const std::function<bool()>& complete,
                                const std::function<std::string()>& progress, double limit) {
  auto last_note = SteadyClock::now();
  while (seconds_since(t0) < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (seconds_since(last_note) > 10) {
      std::fprintf(stderr, "  %.0f s: %s\n", seconds_since(t0), progress().c_str());
      last_note = SteadyClock::now();
    }
    if (!engine_idle(e)) continue;
    const double at = seconds_since(t0);
    if (!complete()) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (engine_idle(e)) return at;
  }
  std::fprintf(stderr, "  not done after %.0f s: %s; engine %s\n", limit, progress().c_str(),
               engine_idle(e) ? "idle" : "busy");
  return std::nullopt;
}

// ---- checks of the local side ----

// Every file of the tree is at `root`/rel with its size.
bool local_sizes_match(const stdfs::path& root, const TreeSpec& tree) {
  std::error_code ec;
  for (const auto& f : tree.files) {
    const auto size = stdfs::file_size(root / f.rel, ec);
    if (ec || static_cast<std::int64_t>(size) != f.size) return false;
  }
  return true;
}

long count_files(const stdfs::path& root) {
  long n = 0;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

// Differences between the tree's contents and what is under `root` (extra
// entries included); prints the first few. The number of differences.
long local_differences(const stdfs::path& root, const TreeSpec& tree) {
  long bad = 0;
  const auto note = [&](const std::string& what) {
    if (++bad <= 5) std::printf("  local difference: %s\n", what.c_str());
  };
  std::map<std::string, bool> expected;
  for (const auto& d : tree.folders) expected[d] = true;
  expected["tree"] = true;
  for (const auto& f : tree.files) {
    expected[f.rel] = true;
    std::error_code ec;
    if (!stdfs::is_regular_file(root / f.rel, ec)) {
      note("missing " + f.rel);
    } else if (read_file(root / f.rel) != content(f.seed, f.size)) {
      note("content of " + f.rel);
    }
  }
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const auto rel = stdfs::relative(entry.path(), root).string();
    if (!expected.count(rel)) note("extra " + rel);
  }
  return bad;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// ---- curl, the reference ----

// Fetches every file into `dest` (by the same relative paths), kConcurrency at once; seconds.
double curl_download(const Emulator& emulator, const TreeSpec& tree, const std::vector<std::string>& ids,
                     const stdfs::path& dest, const stdfs::path& config) {
  {
    std::ofstream out(config, std::ios::trunc);
    out << "header = \"Authorization: Bearer " << emulator.token() << "\"\n";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out << "url = \"" << emulator.base() << "/drive/v3/files/" << ids[i] << "?alt=media\"\n";
      out << "output = \"" << (dest / tree.files[i].rel).string() << "\"\n";
    }
  }
  const auto t0 = SteadyClock::now();
  const auto r = utils::run_process({"curl", "-s", "-S", "-f", "--create-dirs", "--parallel", "--parallel-immediate",
                                     "--parallel-max", std::to_string(kConcurrency), "-K", config.string()});
  const double s = seconds_since(t0);
  if (r.exit_code != 0) std::printf("  curl failed (%d): %s\n", r.exit_code, first_line(r.output).c_str());
  if (!local_sizes_match(dest, tree)) std::printf("  curl's copy is incomplete\n");
  return s;
}

// Posts every file of `source` (uploadType=media), kConcurrency at once, then
// deletes what it made; seconds.
double curl_upload(const Emulator& emulator, const TreeSpec& tree, const stdfs::path& source,
                   const stdfs::path& replies, const stdfs::path& config) {
  stdfs::create_directories(replies);
  {
    std::ofstream out(config, std::ios::trunc);
    out << "header = \"Authorization: Bearer " << emulator.token() << "\"\n";
    out << "header = \"Content-Type: application/octet-stream\"\n";
    out << "header = \"Expect:\"\n";
    out << "request = \"POST\"\n";
    for (std::size_t i = 0; i < tree.files.size(); ++i) {
      out << "url = \"" << emulator.base() << "/upload/drive/v3/files?uploadType=media&fields=id,size\"\n";
      out << "upload-file = \"" << (source / tree.files[i].rel).string() << "\"\n";
      out << "output = \"" << (replies / (std::to_string(i) + ".json")).string() << "\"\n";
    }
  }
  const auto t0 = SteadyClock::now();
  const auto r = utils::run_process({"curl", "-s", "-S", "-f", "--parallel", "--parallel-immediate", "--parallel-max",
                                     std::to_string(kConcurrency), "-K", config.string()});
  const double s = seconds_since(t0);
  if (r.exit_code != 0) std::printf("  curl failed (%d): %s\n", r.exit_code, first_line(r.output).c_str());
  long wrong = 0;
  for (std::size_t i = 0; i < tree.files.size(); ++i) {
    try {
      const auto reply = json::parse(read_file(replies / (std::to_string(i) + ".json")));
      if (reply.value("size", "") != std::to_string(tree.files[i].size)) ++wrong;
      emulator.remove(reply["id"]);
    } catch (const std::exception&) {
      ++wrong;
    }
  }
  if (wrong) std::printf("  %ld of curl's uploads are missing or of the wrong size\n", wrong);
  stdfs::remove_all(replies);
  return s;
}

// ---- the measures ----

struct Paths {
  stdfs::path dir;
  stdfs::path app() const { return dir / "app"; }
  stdfs::path local() const { return dir / "local"; }
  stdfs::path ref() const { return dir / "ref"; }
  stdfs::path config() const { return dir / "curl.cfg"; }
};

void print_ratios(const char* what, const std::vector<double>& ratios) {
  const auto s = bench::spread(ratios);
  std::printf("%s engine/curl time over %zu runs: min %.2f / median %.2f / max %.2f (target <= 1.30)\n", what,
              ratios.size(), s.min, s.median, s.max);
}

int measure_download(const Emulator& emulator, const Paths& p, long files, std::int64_t mib, int runs) {
  const auto tree = make_tree(files, mib << 20, (files + 99) / 100);
  std::printf("download: %ld files, %lld MiB in %zu folders; %d transfers at once\n", files,
              static_cast<long long>(mib), tree.folders.size(), kConcurrency);
  const auto t_fill = SteadyClock::now();
  const auto ids = fill_cloud(emulator, tree);
  std::printf("the cloud holds the tree (%.1f s)\n", seconds_since(t_fill));
  std::vector<double> ratios;
  const double limit = 600 + static_cast<double>(files) / 5 + static_cast<double>(mib);
  for (int run = 0; run < runs; ++run) {
    const bool engine_first = run % 2 == 0;
    std::optional<double> engine;
    double reference = 0;
    std::string counts;
    long differences = 0;
    // CPU seconds (user and system) during each side: the emulator's, this
    // process's (the engine; its core loop and worker threads apart) and curl's.
    double emulator_engine = 0, emulator_curl = 0, engine_cpu = 0, loop_cpu = 0, workers_cpu = 0, curl_cpu = 0;
    for (int side = 0; side < 2; ++side) {
      const double emulator_cpu0 = emulator.cpu_seconds();
      if ((side == 0) == engine_first) {
        stdfs::create_directories(p.local());
        emulator.clear_journal();
        Engine e;
        const double cpu0 = bench::cpu_seconds(), loop0 = bench::thread_cpu_seconds("CoreLoopThread"),
                     workers0 = bench::thread_cpu_seconds("Worker-");
        const auto t0 = SteadyClock::now();
        const double start = epoch_seconds();
        start_engine(e, p.app(), p.local(), true);
        engine = wait_done(
            e, t0, [&] { return local_sizes_match(p.local(), tree); },
            [&] { return std::to_string(count_files(p.local())) + " files on disk"; }, limit);
        engine_cpu = bench::cpu_seconds() - cpu0;
        loop_cpu = bench::thread_cpu_seconds("CoreLoopThread") - loop0;
        workers_cpu = bench::thread_cpu_seconds("Worker-") - workers0;
        emulator_engine = emulator.cpu_seconds() - emulator_cpu0;
        const auto journal = emulator.journal();
        counts = request_counts(journal) + "; " + transfer_window(journal, start) + "; " +
                 placed_window(p.local(), start);
        halt_engine(e);
        differences = local_differences(p.local(), tree);
        stdfs::remove_all(p.local());
        stdfs::remove_all(p.app());
      } else {
        const double children0 = bench::children_cpu_seconds();
        reference = curl_download(emulator, tree, ids, p.ref(), p.config());
        curl_cpu = bench::children_cpu_seconds() - children0;
        emulator_curl = emulator.cpu_seconds() - emulator_cpu0;
        stdfs::remove_all(p.ref());
      }
    }
    if (!engine) {
      std::printf("run %d: the engine did not finish; see %s\n", run + 1, (p.dir / "engine.log").c_str());
      return 1;
    }
    const double mb = static_cast<double>(tree.bytes) / (1 << 20);
    std::printf("run %d (%s first): engine %.2f s (%.0f MiB/s, %.0f files/s), curl %.2f s (%.0f MiB/s); "
                "engine/curl %.2f\n  engine: %s; %ld local differences\n"
                "  CPU s: engine %.2f (core loop %.2f, workers %.2f), emulator for it %.2f; curl %.2f, emulator for "
                "it %.2f\n",
                run + 1, engine_first ? "engine" : "curl", *engine, mb / *engine, files / *engine, reference,
                mb / reference, *engine / reference, counts.c_str(), differences, engine_cpu, loop_cpu, workers_cpu,
                emulator_engine, curl_cpu, emulator_curl);
    ratios.push_back(*engine / reference);
  }
  print_ratios("download", ratios);
  return 0;
}

int measure_upload(const Emulator& emulator, const Paths& p, long files, std::int64_t mib, int runs) {
  const auto tree = make_tree(files, mib << 20, (files + 99) / 100);
  std::printf("upload: %ld files, %lld MiB in %zu folders; %d transfers at once\n", files,
              static_cast<long long>(mib), tree.folders.size(), kConcurrency);
  // One written copy; each engine run gets hard links of it, moved in.
  const auto source = p.dir / "source";
  std::vector<std::string> md5s;
  for (const auto& d : tree.folders) stdfs::create_directories(source / d);
  for (const auto& f : tree.files) {
    const auto data = content(f.seed, f.size);
    write_file(source / f.rel, data);
    md5s.push_back(fakecloud::md5_hex(data));
  }
  std::vector<double> ratios;
  const double limit = 600 + static_cast<double>(files) / 5 + static_cast<double>(mib);
  for (int run = 0; run < runs; ++run) {
    const bool engine_first = run % 2 == 0;
    std::optional<double> engine;
    double reference = 0;
    std::string counts;
    long differences = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == engine_first) {
        stdfs::create_directories(p.local());
        const auto stage = p.dir / "stage";
        stdfs::create_directories(stage);
        stdfs::copy(source / "tree", stage / "tree", stdfs::copy_options::recursive | stdfs::copy_options::create_hard_links);
        Engine e;
        start_engine(e, p.app(), p.local(), true);
        const auto t_idle = SteadyClock::now();
        if (!wait_done(e, t_idle, [] { return true; }, [] { return std::string("setting up"); }, 120)) return 1;
        emulator.clear_journal();
        std::optional<std::map<std::string, json>> listing;
        const auto t0 = SteadyClock::now();
        const double start = epoch_seconds();
        stdfs::rename(stage / "tree", p.local() / "tree");
        engine = wait_done(
            e, t0,
            [&] {
              listing = emulator.tree_files("tree");
              if (!listing || listing->size() < tree.files.size()) return false;
              for (const auto& f : tree.files) {
                const auto it = listing->find(f.rel);
                if (it == listing->end() || it->second.value("size", "") != std::to_string(f.size)) return false;
              }
              return true;
            },
            [&] {
              auto now = emulator.tree_files("tree");
              return std::to_string(now ? now->size() : 0) + " files in the cloud";
            },
            limit);
        const auto journal = emulator.journal();
        counts = request_counts(journal) + "; " + transfer_window(journal, start);
        halt_engine(e);
        if (listing) {
          for (std::size_t i = 0; i < tree.files.size(); ++i) {
            const auto it = listing->find(tree.files[i].rel);
            if (it == listing->end() || it->second.value("md5Checksum", "") != md5s[i]) {
              if (++differences <= 5) std::printf("  cloud difference: %s\n", tree.files[i].rel.c_str());
            }
          }
          if (listing->size() > tree.files.size()) differences += static_cast<long>(listing->size() - tree.files.size());
        }
        const auto token = emulator.token();
        for (const auto& [name, f] : emulator.children(emulator.root_id(), token)) emulator.remove(f["id"]);
        stdfs::remove_all(p.local());
        stdfs::remove_all(p.app());
        stdfs::remove_all(stage);
      } else {
        reference = curl_upload(emulator, tree, source, p.dir / "replies", p.config());
      }
    }
    if (!engine) {
      std::printf("run %d: the engine did not finish; see %s\n", run + 1, (p.dir / "engine.log").c_str());
      return 1;
    }
    const double mb = static_cast<double>(tree.bytes) / (1 << 20);
    std::printf("run %d (%s first): engine %.2f s (%.0f MiB/s, %.0f files/s), curl %.2f s (%.0f MiB/s); "
                "engine/curl %.2f\n  engine: %s; %ld cloud differences\n",
                run + 1, engine_first ? "engine" : "curl", *engine, mb / *engine, files / *engine, reference,
                mb / reference, *engine / reference, counts.c_str(), differences);
    ratios.push_back(*engine / reference);
  }
  print_ratios("upload", ratios);
  stdfs::remove_all(source);
  return 0;
}

int measure_latency(const Emulator& emulator, const Paths& p, int runs) {
  const long files = 100;
  const auto tree = make_tree(files, files * 64 * 1024, 10);
  const auto ids = fill_cloud(emulator, tree);
  stdfs::create_directories(p.local());
  Engine e;
  start_engine(e, p.app(), p.local(), true);
  if (!wait_done(
          e, SteadyClock::now(), [&] { return local_sizes_match(p.local(), tree); },
          [&] { return std::to_string(count_files(p.local())) + " files on disk"; }, 600)) {
    return 1;
  }
  std::printf("latency: %ld files synced, the engine idle; each run rewrites one file, then writes a new one\n",
              files);
  // Writes (open, write, close) and answers the time of the close, then
  // waits for the journal's first PUT to `put_path` and first request whose
  // path holds `about` (when not empty): (first request, PUT) from the close.
  const auto time_upload = [&](const stdfs::path& path, const std::string& data, const std::string& about,
                               const std::string& put_path) -> std::optional<std::pair<double, double>> {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    emulator.clear_journal();
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);
    const double closed = epoch_seconds();
    std::optional<double> first;
    const auto t0 = SteadyClock::now();
    while (seconds_since(t0) < 60) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (const auto& entry : emulator.journal()) {
        const auto at = entry["time"].get<double>();
        const auto entry_path = entry["path"].get<std::string>();
        if (entry_path.rfind("/fakecloud/", 0) == 0 || entry["query"].get<std::string>().find(kOwnMark) != std::string::npos) continue;
        if (!first && (about.empty() || entry_path.find(about) != std::string::npos)) first = at;
        if (entry["method"] == "PUT" && entry_path == put_path) {
          if (!wait_done(e, SteadyClock::now(), [] { return true; }, [] { return std::string("uploading"); }, 120)) {
            return std::nullopt;
          }
          return std::make_pair(*first - closed, at - closed);
        }
      }
    }
    std::printf("no upload of %s within 60 s; see %s\n", path.c_str(), (p.dir / "engine.log").c_str());
    return std::nullopt;
  };
  std::vector<double> edits, adds;
  for (int run = 0; run < runs; ++run) {
    // Another file each time, one byte longer than before, so that no check
    // of size and time skips it.
    const std::size_t index = (static_cast<std::size_t>(run) * 37) % tree.files.size();
    const auto& f = tree.files[index];
    const auto edit = time_upload(p.local() / f.rel, content(f.seed + 1000003ULL * (run + 1), f.size + run + 1),
                                  ids[index], "/upload/drive/v3/files/" + ids[index]);
    if (!edit) {
      halt_engine(e);
      return 1;
    }
    // Any request counts as the first about a new file: nothing else goes on.
    const auto added_rel = tree.folders.front() + "/new" + std::to_string(run) + ".bin";
    const auto add = time_upload(p.local() / added_rel, content(7777777ULL + run, 64 * 1024), "", "/upload/drive/v3/files");
    if (!add) {
      halt_engine(e);
      return 1;
    }
    std::printf("run %d: rewritten %s: first request about it after %.3f s, first upload bytes after %.3f s; "
                "new %s: first request after %.3f s, first upload bytes after %.3f s\n",
                run + 1, f.rel.c_str(), edit->first, edit->second, added_rel.c_str(), add->first, add->second);
    edits.push_back(edit->second);
    adds.push_back(add->second);
  }
  halt_engine(e);
  const auto s = bench::spread(edits);
  std::printf("edit-to-upload latency over %zu runs: min %.3f s / median %.3f s / max %.3f s (target <= 1.2 s)\n",
              edits.size(), s.min, s.median, s.max);
  const auto a = bench::spread(adds);
  std::printf("new-file-to-upload latency over %zu runs: min %.3f s / median %.3f s / max %.3f s (target <= 1.2 s)\n",
              adds.size(), a.min, a.median, a.max);
  return 0;
}

struct Memory {
  long rss_kib, peak_kib;
  long long sqlite_used, sqlite_peak;
};

Memory memory_now() {
  return {bench::status_kib("VmRSS:"), bench::status_kib("VmHWM:"), sqlite3_memory_used(), sqlite3_memory_highwater(0)};
}

void print_memory(const char* when, const Memory& m) {
  const double mib = 1024.0 * 1024.0;
  std::printf("%s: resident %.1f MiB (peak %.1f MiB); SQLite %.1f MiB (peak %.1f MiB); resident on top of SQLite "
              "%.1f MiB (target < 100 MB)\n",
              when, m.rss_kib / 1024.0, m.peak_kib / 1024.0, m.sqlite_used / mib, m.sqlite_peak / mib,
              m.rss_kib / 1024.0 - m.sqlite_used / mib);
}

// One boot on the synced databases: idle, then every base folder refreshed;
// the resident memory on top of SQLite's after each goes to `figures`.
int measure_idle_boot(const Emulator& emulator, const Paths& p, long items, const stdfs::path& figures) {
  start_loop();
  sign_in();
  emulator.clear_journal();
  Engine e;
  const auto t0 = SteadyClock::now();
  start_engine(e, p.app(), p.local(), false);
  if (!wait_done(e, t0, [] { return true; }, [] { return std::string("booting"); }, 600)) return 1;
  std::printf("booted and idle after %.2f s\n", seconds_since(t0));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto at_boot = memory_now();
  print_memory("booted, idle", at_boot);
  std::printf("  engine: %s\n", request_counts(emulator.journal()).c_str());
  emulator.clear_journal();
  const auto t1 = SteadyClock::now();
  async::call([syncer = e.syncer] { syncer->get_var(sync::SUPERVISOR)->refresh_roots(); }).result(60.0);
  // The refresh starts work at once; idle again is its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!wait_done(e, t1, [] { return true; }, [] { return std::string("refreshing"); }, 600 + items / 5.0)) return 1;
  std::printf("every base folder refreshed in %.2f s\n", seconds_since(t1));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto after_refresh = memory_now();
  print_memory("after the refresh, idle", after_refresh);
  std::printf("  engine: %s\n", request_counts(emulator.journal()).c_str());
  halt_engine(e);
  async::stop();
  const auto on_top = [](const Memory& m) { return m.rss_kib / 1024.0 - m.sqlite_used / (1024.0 * 1024.0); };
  std::ofstream(figures) << on_top(at_boot) << " " << on_top(after_refresh) << "\n";
  std::fflush(stdout);
  return 0;
}

int measure_idle(const Emulator& emulator, const Paths& p, long items, int runs) {
  const long folders = std::max(1L, items / 100);
  const long files = std::max(1L, items - folders - 1);
  const auto tree = make_tree(files, files * 100, folders);
  const auto t_fill = SteadyClock::now();
  fill_cloud(emulator, tree);
  std::printf("idle: the cloud holds %ld folders and %ld files (%.1f s)\n", folders + 1, files,
              seconds_since(t_fill));
  // The engine syncs it in a child process, so that this process's memory
  // is that of a syncer started on synced databases.
  std::fflush(stdout);
  if (const pid_t child = fork(); child == 0) {
    async::start(async::LoopOptions{.debug = false});
    sign_in();
    stdfs::create_directories(p.local());
    Engine e;
    const auto t0 = SteadyClock::now();
    start_engine(e, p.app(), p.local(), true);
    const auto done = wait_done(
        e, t0, [&] { return local_sizes_match(p.local(), tree); },
        [&] { return std::to_string(count_files(p.local())) + " files on disk"; }, 600 + items / 5.0);
    halt_engine(e);
    async::stop();
    if (done) std::printf("the engine synced them in %.1f s (a child process)\n", *done);
    std::fflush(stdout);
    std::_Exit(done && local_differences(p.local(), tree) == 0 ? 0 : 1);
  } else {
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("the first sync failed; see %s\n", (p.dir / "engine.log").c_str());
      return 1;
    }
  }
  // Each boot runs in a fresh child process, on the same databases and folder,
  // so that each measures a syncer started on them and nothing else.
  std::vector<double> booted, refreshed;
  for (int run = 0; run < runs; ++run) {
    const auto figures = p.dir / ("idle_run_" + std::to_string(run));
    std::printf("run %d:\n", run + 1);
    std::fflush(stdout);
    if (const pid_t child = fork(); child == 0) {
      std::_Exit(measure_idle_boot(emulator, p, items, figures));
    } else {
      int status = 0;
      waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("run %d failed; see %s\n", run + 1, (p.dir / "engine.log").c_str());
        return 1;
      }
    }
    double boot = 0, refresh = 0;
    std::ifstream(figures) >> boot >> refresh;
    booted.push_back(boot);
    refreshed.push_back(refresh);
  }
  const auto b = bench::spread(booted);
  const auto r = bench::spread(refreshed);
  std::printf("resident on top of SQLite over %d runs, booted and idle: min %.1f / median %.1f / max %.1f MiB; "
              "after the refresh: min %.1f / median %.1f / max %.1f MiB (target < 100 MB)\n",
              runs, b.min, b.median, b.max, r.min, r.median, r.max);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: sync_bench download [files=10000] [MiB=1024] [runs=5]\n"
               "       sync_bench upload   [files=10000] [MiB=1024] [runs=5]\n"
               "       sync_bench latency  [runs=5]\n"
               "       sync_bench idle     [items=100000] [runs=5]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  const auto arg = [&](int i, long fallback) { return argc > i ? std::stol(argv[i]) : fallback; };
  if (mode != "download" && mode != "upload" && mode != "latency" && mode != "idle") return usage();
  utils::tune_allocator();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto program = stdfs::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "fakecloud" /
                       "fakecloud";
  Paths p{stdfs::temp_directory_path() / "sync_bench"};
  stdfs::remove_all(p.dir);
  stdfs::create_directories(p.dir);
  // The engine logs as the daemon does to its text log: every line to a file.
  log::set_sinks({std::make_shared<spdlog::sinks::basic_file_sink_mt>((p.dir / "engine.log").string())});
  // SYNC_BENCH_DEBUG=1 (or 2) logs the engine's debug lines too (slower).
  if (const char* debug = std::getenv("SYNC_BENCH_DEBUG")) log::set_debug_level(std::atoi(debug));

  // Each kept-alive connection holds one of the emulator's handler threads:
  // enough for the engine's two clients (100 + 8 connections), the bench's own
  // and curl's, so that no request waits for a thread.
  fakecloud::EmulatorProcess process(program.string(), (p.dir / "fakecloud.out").string(), {"--threads", "256"});
  const Emulator emulator(process.base_url(), process.pid());
  cloud::set_endpoints(cloud::parse_endpoints(fakecloud::endpoints_json(emulator.base()).dump(), "bench endpoints"));
  gd::register_gd_oauth();

  int rc = 0;
  if (mode == "idle") {
    // Forks before the loop starts; the loop of this process starts after.
    rc = measure_idle(emulator, p, arg(2, 100000), static_cast<int>(arg(3, 5)));
  } else {
    start_loop();
    sign_in();
    if (mode == "download") rc = measure_download(emulator, p, arg(2, 10000), arg(3, 1024), static_cast<int>(arg(4, 5)));
    if (mode == "upload") rc = measure_upload(emulator, p, arg(2, 10000), arg(3, 1024), static_cast<int>(arg(4, 5)));
    if (mode == "latency") rc = measure_latency(emulator, p, static_cast<int>(arg(2, 5)));
  }
  if (g_loop_started) async::stop();
  log::flush();
  // The engine's log stays; the trees go.
  for (const auto& entry : stdfs::directory_iterator(p.dir)) {
    if (entry.path().filename() != "engine.log" && rc == 0) stdfs::remove_all(entry.path());
  }
  return rc;
}
