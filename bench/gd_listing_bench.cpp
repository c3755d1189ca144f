// Drive listing figures, run by hand on an optimised build:
//   scripts/build.sh release gd_listing_bench fakecloud
//   build/release/bench/gd_listing_bench [folders, default 10000] [files per folder, default 9] [list-only]
// The emulator runs as its own process (build/release/tools/fakecloud/fakecloud,
// found beside this program), loaded with a tree of `folders` folders (100 at
// the top, the rest below them) holding `files` files each. This process is
// the daemon's side: the Drive cloud service of one account, whose databases
// live in a temporary folder.
// 1. The initial listing: every folder is listed from the top down, as the
//    engine asks for them, into the live and sync databases. Items per second
//    and this process's peak resident memory are printed.
// 2. One change-feed page: 1000 files are renamed elsewhere, then one pass of
//    the feed reads and applies them. Its time is printed.
// Where the time goes: perf record -g -o /tmp/perf.data build/release/bench/gd_listing_bench 2000 9 list-only
// then perf report -i /tmp/perf.data --no-children --sort comm,dso.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "async/bridge.h"
#include "bench_util.h"
#include "cloud/endpoints.h"
#include "fakecloud/fake_cloud.h"
#include "fakecloud/launch.h"
#include "gd/gd_cloud_service.h"
#include "gd/gd_oauth.h"
#include "gd/gd_resources.h"
#include "net/curl_http_client.h"
#include "net/uri.h"
#include "sync/account_auth.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
#include "sync/syncer.h"
#include "sync/syncer_system.h"
#include "utils/memory.h"
#include "utils/process.h"

using namespace ruvela;
using bench::SteadyClock;

namespace {

using bench::cpu_seconds;
using bench::peak_rss_mib;
using bench::seconds_since;

const work::TemplateMap& gd_templates() {
  static work::TemplateMap map = [] {
    work::TemplateMap m;
    m.concrete_class<sync::CloudService, gd::GDCloudService>();
    return m;
  }();
  return map;
}

}  // namespace

int main(int argc, char** argv) {
  utils::tune_allocator();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int folders = argc > 1 ? std::stoi(argv[1]) : 10000;
  const int files = argc > 2 ? std::stoi(argv[2]) : 9;
  const auto program = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools" /
                       "fakecloud" / "fakecloud";
  const auto dir = std::filesystem::temp_directory_path() / "gd_listing_bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "cloud");

  // The tree, made and saved for the emulator program by a child process, so
  // that this process's memory is the daemon side's alone.
  const auto renamed_file = dir / "renamed.txt";
  if (const pid_t child = fork(); child == 0) {
    std::vector<std::string> renamed;
    fakecloud::FakeCloudOptions options;
    options.state_dir = (dir / "cloud").string();
    fakecloud::FakeCloud cloud(options);
    auto& drive = cloud.drive();
    const auto folder = [&](const std::string& name, const std::string& parent) {
      return drive.create({{"name", name}, {"parents", {parent}}, {"mimeType", gd::FOLDER_MIMETYPE}})["id"]
          .get<std::string>();
    };
    std::vector<std::string> tops;
    const int top_count = std::min(folders, 100);
    for (int i = 0; i < top_count; ++i) tops.push_back(folder("top" + std::to_string(i), drive.root_id()));
    std::vector<std::string> all = tops;
    for (int i = top_count; i < folders; ++i) all.push_back(folder("f" + std::to_string(i), tops[i % top_count]));
    for (const auto& parent : all) {
      for (int j = 0; j < files; ++j) {
        // Metadata only: the emulator's quota check on content sums every file.
        auto f = drive.create({{"name", "file" + std::to_string(j) + ".txt"}, {"parents", {parent}},
                               {"mimeType", "text/plain"}});
        if (renamed.size() < 1000) renamed.push_back(f["id"].get<std::string>());
      }
    }
    cloud.save();
    std::ofstream out(renamed_file);
    for (const auto& id : renamed) out << id << "\n";
    out.close();
    std::_Exit(0);
  } else {
    waitpid(child, nullptr, 0);
  }
  std::vector<std::string> renamed;
  {
    std::ifstream in(renamed_file);
    for (std::string id; std::getline(in, id);) renamed.push_back(id);
  }
  const long items = static_cast<long>(folders) * (files + 1);
  fakecloud::EmulatorProcess emulator(program.string(), (dir / "cloud" / "out.txt").string(),
                                     {"--state-dir", (dir / "cloud").string()});
  const auto& base = emulator.base_url();
  cloud::set_endpoints(cloud::parse_endpoints(fakecloud::endpoints_json(base).dump(), "bench endpoints"));
  gd::register_gd_oauth();

  async::start(async::LoopOptions{.debug = false});
  std::shared_ptr<net::CurlHTTPClient> http;
  std::unique_ptr<sync::SyncerSystem> system;
  std::shared_ptr<sync::Syncer> syncer;
  std::shared_ptr<gd::GDCloudService> service;
  std::string root_id;
  async::blocking([&]() -> async::Awaitable<void> {
    http = std::make_shared<net::CurlHTTPClient>();
    auto* kind = cloud::OAuth2ClientKind::for_cloud("gd");
    const auto start = kind->login_uri();
    // The browser's part: the emulator consents and shows the code.
    auto fetching = async::exec([uri = start.uri] { return utils::run_process({"curl", "-s", uri}).output; });
    const auto page = co_await fetching.wait();
    const auto at = page.find("<code id=\"code\">") + std::string("<code id=\"code\">").size();
    const auto code = page.substr(at, page.find('<', at) - at);
    auto exchange = kind->get_api_key(*http, kind->default_api_id, kind->default_api_secret, kind->redirect_uri,
                                      cloud::ConcealedStr(code), kind->take_verifier(start.state), 1);
    auto tokens = co_await std::move(exchange);
    sync::SyncerSystemConfig config;
    config.app_data_path = (dir / "app").string();
    config.http_client = http;
    system = std::make_unique<sync::SyncerSystem>(config);
    system->register_provider("gd", [](sync::SyncerSystem& s, const sync::Account& a) -> std::shared_ptr<sync::Syncer> {
      return std::make_shared<sync::Syncer>(s, a, &gd_templates());
    });
    system->start();
    sync::Account account;
    account.cloud = "gd";
    account.id = "bench";
    account.email = "tester@example.com";
    syncer = system->build_syncer(sync::with_api_key(account, tokens.key));
    auto booting = syncer->boot();
    co_await std::move(booting);
    service = std::dynamic_pointer_cast<gd::GDCloudService>(syncer->get_var(sync::CLOUD));
    auto setting_up = service->wait_to_setup();
    co_await std::move(setting_up);
    root_id = syncer->get_var(sync::SYNC_DB)->get_cl_node(sync::SpecialNodeID::MAIN)->cl_id;
  });
  const long rss_before = peak_rss_mib();

  // 1. Every folder listed, top down.
  const auto t0 = SteadyClock::now();
  const double cpu0 = cpu_seconds();
  async::blocking([&]() -> async::Awaitable<void> {
    auto updates = service->subscribe_to_updates();
    service->refresh_children(sync::SpecialNodeID::MAIN, true);
    int listed = 0;
    while (listed < folders + 1) {
      auto waiting = updates.next();
      auto item = co_await std::move(waiting);
      for (const auto& u : *item.as<sync::Updates>()) {
        if (u.kind == sync::UpdateKind::ChildrenRefreshError) std::fprintf(stderr, "a listing failed\n");
        if (u.kind == sync::UpdateKind::ChildrenRefresh && ++listed % 1000 == 0) {
          std::fprintf(stderr, "%d folders listed\n", listed);
        }
        if (u.kind == sync::UpdateKind::NodeAdd && u.cl_node_choice->is_folder()) {
          service->refresh_children(u.cl_node_choice->node_id, true);
        }
      }
    }
  });
  const double listing = seconds_since(t0);
  const double cpu = cpu_seconds() - cpu0;
  // The emulator's own time is in the wall time (it scans every file for each
  // listing); this process's CPU time is the daemon side's cost.
  std::printf("initial listing of %ld items (%d folders): %.2f s = %.0f items/s; this process's CPU %.2f s = %.0f items "
              "per CPU second; peak RSS %ld MiB (%ld MiB before)\n",
              items, folders, listing, items / listing, cpu, items / cpu, peak_rss_mib(), rss_before);

  // 2. One page of 1000 changes.
  const bool list_only = argc > 3 && std::string(argv[3]) == "list-only";
  if (!list_only) async::blocking([&]() -> async::Awaitable<void> {
    service->polling_add(root_id);
    auto& ldb = *syncer->get_var(sync::LIVE_DB);
    while (!ldb.get_change_token(root_id)) {
      service->trigger_poll_changes();
      auto pause = async::sleep(0.05);
      co_await std::move(pause);
    }
    auto idle = service->wait_to_idle();
    co_await std::move(idle);
    // The renames must wait for the timed pass, not be taken by a scheduled one.
    service->pause_polling();
  });
  for (std::size_t i = 0; i < (list_only ? 0 : renamed.size()); ++i) {
    const auto r = utils::run_process({"curl", "-s", "-f", "-o", "/dev/null", "-X", "PATCH", "-H",
                                       "Content-Type: application/json", "--data",
                                       nlohmann::json{{"name", "renamed" + std::to_string(i) + ".txt"}}.dump(),
                                       base + "/fakecloud/files/" + renamed[i]});
    if (r.exit_code != 0) std::fprintf(stderr, "rename %zu failed\n", i);
  }
  const auto t1 = SteadyClock::now();
  if (!list_only) async::blocking([&]() -> async::Awaitable<void> {
    auto updates = service->subscribe_to_updates();
    service->resume_polling();
    service->trigger_poll_changes();
    std::size_t seen = 0;
    while (seen < renamed.size()) {
      auto waiting = updates.next();
      auto item = co_await std::move(waiting);
      for (const auto& u : *item.as<sync::Updates>()) {
        if (u.kind == sync::UpdateKind::NodeUpdate) ++seen;
      }
    }
  });
  if (!list_only) {
    std::printf("one change page of %zu renames read and applied: %.3f s\n", renamed.size(), seconds_since(t1));
  }

  async::blocking([&]() -> async::Awaitable<void> {
    auto halting = system->halt();
    co_await std::move(halting);
    service.reset();
    syncer.reset();
    system.reset();
    http.reset();
  });
  async::stop();
  std::filesystem::remove_all(dir);
  return 0;
}
