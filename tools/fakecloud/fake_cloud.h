#pragma once
// The provider emulator as one object: an HTTP (or HTTPS) server on a loopback
// port serving the Drive v3 API, Google-style OAuth2 endpoints and the admin
// endpoints under "/fakecloud/", over an in-memory DriveStore. Tests start it
// in-process and reach the same state through drive(), oauth(), faults() and
// journal(); the `fakecloud` program serves it for demos.
//
// Threads: the server runs its own listener thread and a pool of handler
// threads; every accessor answers a thread-safe object owned by the emulator.

#include <chrono>
#include <memory>
#include <string>

#include "fakecloud/drive_store.h"
#include "fakecloud/faults.h"
#include "fakecloud/handover_store.h"
#include "fakecloud/oauth_server.h"

namespace ruvela::fakecloud {

// The sign-in relay: "GET /connect/{login id}?key&nonce&cloud&code_challenge
// &code_challenge_method" consents at once and writes the AES-256 EAX encrypted
// auth data under the login id; "GET /handover/logins/{login id}.json" streams
// it as server-sent events ("put", "keep-alive", then "patch").
struct RelayOptions {
  std::string redirect_uri = "https://relay.example/auth-login";  // handed over with the code
  std::chrono::milliseconds keep_alive{15000};                    // between keep-alive events
};

struct FakeCloudOptions {
  std::string host = "127.0.0.1";  // plain HTTP is refused on any other address
  int port = 0;                    // 0 picks a free port
  std::string tls_cert_file;       // both set: serve HTTPS with this PEM certificate chain
  std::string tls_key_file;        //   and this PEM private key
  std::string state_dir;           // set: the Drive account is loaded from and saved to this folder
  bool require_auth = true;        // Drive requests need a valid bearer token
  // Handler threads. Each open connection holds one while it is kept alive,
  // so this must exceed the connections a client keeps open at once (the
  // engine's clients: up to 100 and 8): with fewer, a burst of requests
  // waits for idle connections to time out, which a real service never does.
  // Stall faults hold one each.
  std::size_t threads = 128;
  DriveStoreOptions drive;
  OAuthOptions oauth;
  RelayOptions relay;
  Clock clock;  // time of timestamps and expiries; default: the system clock
};

class FakeCloud {
 public:
  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();  // stops the server
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Loads the saved account when `state_dir` holds one, binds and starts
  // serving; connections are accepted once it returns. Throws
  // std::runtime_error when the address or the saved state cannot be used.
  void start();
  // Stops accepting, waits for the listener thread, and saves the account
  // when `state_dir` is set. Idempotent.
  void stop();

  // Writes the account to `state_dir` now (atomically: a temporary file renamed).
  void save() const;

  int port() const;
  // "http://127.0.0.1:<port>" or "https://localhost:<port>" style base address.
  std::string base_url() const;

  DriveStore& drive();
  OAuthServer& oauth();
  FaultPlan& faults();
  Journal& journal();
  HandoverStore& handover();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruvela::fakecloud
