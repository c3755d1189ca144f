// Drive transfer figures, run by hand on an optimised build with the emulator:
//   scripts/build.sh release gd_transfer_bench   (the release flavour builds the emulator library)
//   build/release/bench/gd_transfer_bench [size in MiB, default 1024] [curl-first: 0 or 1, default 0]
// Against one in-process emulator on loopback, in the same run:
// 1. a download of one file through GDClient (read chunk by chunk, as the
//    download routine does) against `curl -o /dev/null` of the same address
//    with the same bearer token;
// 2. a resumable upload of one local file through GDClient (read ahead on the
//    worker pool) against `curl -T` of the same file into a session opened
//    the same way.
// Each line gives both times and GDClient's throughput as a share of curl's.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "async/bridge.h"
#include "fakecloud/fake_cloud.h"
#include "gd/gd_client.h"
#include "net/curl_http_client.h"
#include "net/uri.h"
#include "utils/memory.h"
#include "utils/process.h"

using namespace ruvela;
using SteadyClock = std::chrono::steady_clock;

namespace {

double seconds_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

double curl_time(const std::vector<std::string>& args) {
  auto r = utils::run_process(args);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "curl failed (%d): %s\n", r.exit_code, r.output.c_str());
    return -1;
  }
  return std::stod(r.output);
}

}  // namespace

int main(int argc, char** argv) {
  // As the daemon does at its start (utils/memory.h).
  utils::tune_allocator();
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const bool curl_first = argc > 2 && std::string(argv[2]) == "1";
  const std::size_t size = mib << 20;

  fakecloud::FakeCloudOptions options;
  options.threads = 4;
  fakecloud::FakeCloud cloud(options);
  cloud.start();
  const std::string base = cloud.base_url();
  const std::string token = cloud.oauth().issue_access_token();

  const auto dir = std::filesystem::temp_directory_path() / "gd_transfer_bench";
  std::filesystem::create_directories(dir);
  const auto local = dir / "upload.bin";
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; i += 4096) content[i] = static_cast<char>(i >> 12);
  std::ofstream(local, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
  const auto id = cloud.drive().create({{"name", "big.bin"}, {"parents", {"root"}}}, std::move(content))["id"]
                      .get<std::string>();

  async::start(async::LoopOptions{.debug = false});
  auto kind = gd::make_gd_oauth_kind();
  kind->auth_uri = base + "/o/oauth2/auth";
  kind->token_uri = base + "/o/oauth2/token";
  kind->default_api_id = "fakecloud-client-id";
  kind->default_api_secret = cloud::ConcealedStr("fakecloud-client-secret");
  gd::GDEndpoints endpoints{base + "/drive/v3", base + "/upload/drive/v3", base + "/oauth2/v1/userinfo"};
  std::shared_ptr<net::CurlHTTPClient> api_http;
  std::shared_ptr<net::CurlHTTPClient> data_http;
  std::unique_ptr<gd::GDClient> client;
  async::blocking([&]() -> async::Awaitable<void> {
    api_http = std::make_shared<net::CurlHTTPClient>();
    net::ClientOptions data_options;
    data_options.max_connections = 8;  // the bulk-data client's limit
    data_http = std::make_shared<net::CurlHTTPClient>(data_options);
    const auto start = kind->login_uri();
    const auto code = cloud.oauth().authorize(net::parse_query(start.uri.substr(start.uri.find('?') + 1)));
    auto exchange = kind->get_api_key(*api_http, kind->default_api_id, kind->default_api_secret, kind->redirect_uri,
                                      cloud::ConcealedStr(code), kind->take_verifier(start.state), 1);
    auto tokens = co_await std::move(exchange);
    client = std::make_unique<gd::GDClient>(
        *api_http, *data_http, std::make_unique<cloud::OAuth2Client>(*kind, *api_http, tokens.key, "bench"), false,
        endpoints);
    client->start();
  });

  // 1. Download.
  const std::string media = gd::GDClient::address(endpoints.api_base, {"files", id}, "", {{"alt", "media"}});
  auto ours_download = [&] {
    const auto t0 = SteadyClock::now();
    const auto got = async::blocking([&]() -> async::Awaitable<std::size_t> {
      auto downloading = client->download(id);
      auto d = co_await std::move(downloading);
      std::size_t total = 0;
      for (;;) {
        auto reading = d.stream->read1();
        auto chunk = co_await std::move(reading);
        if (chunk.empty()) break;
        total += chunk.size();
      }
      co_return total;
    });
    if (got != size) std::fprintf(stderr, "downloaded %zu of %zu bytes\n", got, size);
    return seconds_since(t0);
  };
  auto curl_download = [&] {
    return curl_time({"curl", "-s", "-f", "-o", "/dev/null", "-w", "%{time_total}", "-H",
                      "Authorization: Bearer " + token, media});
  };
  double ours = 0;
  double theirs = 0;
  if (curl_first) {
    theirs = curl_download();
    ours = ours_download();
  } else {
    ours = ours_download();
    theirs = curl_download();
  }
  std::printf("download %zu MiB: GDClient %.3f s = %.0f MiB/s; curl %.3f s = %.0f MiB/s; GDClient/curl %.0f%%\n", mib,
              ours, mib / ours, theirs, mib / theirs, 100.0 * theirs / ours);
  {
    // The same address through the bare data client, to tell the HTTP
    // client's share from the cloud client's.
    const auto t0 = SteadyClock::now();
    const auto got = async::blocking([&]() -> async::Awaitable<std::size_t> {
      auto r = data_http->raw_request("GET", media, {{"Authorization", "Bearer " + token}}, net::Content::empty(), 80);
      std::size_t total = 0;
      for (;;) {
        auto reading = r->read1();
        auto chunk = co_await std::move(reading);
        if (chunk.empty()) break;
        total += chunk.size();
      }
      co_return total;
    });
    const double bare = seconds_since(t0);
    std::printf("download %zu MiB through the bare data client: %.3f s = %.0f MiB/s (%zu bytes)\n", mib, bare,
                mib / bare, got);
  }

  // 2. Upload.
  struct stat st {};
  ::stat(local.c_str(), &st);
  const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  auto open_session = [&](const std::string& name) {
    return async::blocking([&]() -> async::Awaitable<std::string> {
      auto opening = client->init_insert_file("root", name, mtime, static_cast<std::int64_t>(size), std::nullopt);
      co_return co_await std::move(opening);
    });
  };
  auto ours_upload = [&] {
    const auto session = open_session("ours.bin");
    const auto t0 = SteadyClock::now();
    const auto done = async::blocking([&]() -> async::Awaitable<bool> {
      auto reader = std::make_shared<cloud::FileChunkedReader>(local.string(), static_cast<std::int64_t>(size), mtime, "");
      auto sending = client->upload(session, reader, 0);
      auto status = co_await std::move(sending);
      co_return status.finished;
    });
    if (!done) std::fprintf(stderr, "upload unfinished\n");
    return seconds_since(t0);
  };
  auto curl_upload = [&] {
    const auto session = open_session("curl.bin");
    return curl_time({"curl", "-s", "-f", "-o", "/dev/null", "-w", "%{time_total}", "-X", "PUT", "-H",
                      "Authorization: Bearer " + token, "-T", local.string(), session});
  };
  if (curl_first) {
    theirs = curl_upload();
    ours = ours_upload();
  } else {
    ours = ours_upload();
    theirs = curl_upload();
  }
  std::printf("upload %zu MiB: GDClient %.3f s = %.0f MiB/s; curl %.3f s = %.0f MiB/s; GDClient/curl %.0f%%\n", mib,
              ours, mib / ours, theirs, mib / theirs, 100.0 * theirs / ours);

  async::blocking([&]() -> async::Awaitable<void> {
    client.reset();
    api_http->close();
    data_http->close();
    api_http.reset();
    data_http.reset();
    co_return;
  });
  async::stop();
  cloud.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
