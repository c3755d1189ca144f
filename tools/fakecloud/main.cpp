// `fakecloud`: serves the provider emulator until SIGINT or SIGTERM.
//   fakecloud [--host 127.0.0.1] [--port 8765] [--cert FILE --key FILE]
//             [--client-id ID] [--client-secret SECRET] [--user-email ADDR]
//             [--rotate-refresh-tokens] [--no-auth] [--state-dir DIR] [--threads N]

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fakecloud/fake_cloud.h"
#include "utils/log.h"

int main(int argc, char** argv) {
  using ruvela::fakecloud::FakeCloud;
  ruvela::fakecloud::FakeCloudOptions options;
  options.port = 8765;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fakecloud: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--host") options.host = value();
    else if (arg == "--port") options.port = std::stoi(value());
    else if (arg == "--cert") options.tls_cert_file = value();
    else if (arg == "--key") options.tls_key_file = value();
    else if (arg == "--client-id") options.oauth.client_id = value();
    else if (arg == "--client-secret") options.oauth.client_secret = value();
    else if (arg == "--user-email") options.oauth.user_email = options.drive.user_email = value();
    else if (arg == "--rotate-refresh-tokens") options.oauth.rotate_refresh_tokens = true;
    else if (arg == "--no-auth") options.require_auth = false;
    else if (arg == "--state-dir") options.state_dir = value();
    else if (arg == "--threads") options.threads = static_cast<std::size_t>(std::stoul(value()));
    else {
      std::fprintf(stderr, "fakecloud: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  FakeCloud cloud(options);
  try {
    cloud.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fakecloud: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", cloud.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  cloud.stop();
  return 0;
}
