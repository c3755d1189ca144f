#include "fakecloud/handover_store.h"

#include <nettle/aes.h>
#include <nettle/eax.h>

#include <mutex>
#include <thread>

#include "fakecloud/crypto.h"
#include "fakecloud_fixture.h"

namespace ruvela::fakecloud {
namespace {

using nlohmann::json;

// EAX encryption by nettle (the daemon's library), keeping the ciphertext only.
std::string nettle_eax(const std::string& key, const std::string& nonce, const std::string& msg) {
  std::string out(msg.size(), '\0');
  eax_key ek;
  eax_ctx ctx;
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  auto* src = reinterpret_cast<const uint8_t*>(msg.data());
  auto* n = reinterpret_cast<const uint8_t*>(nonce.data());
  if (key.size() == 32) {
    aes256_ctx aes;
    aes256_set_encrypt_key(&aes, reinterpret_cast<const uint8_t*>(key.data()));
    auto* f = reinterpret_cast<nettle_cipher_func*>(aes256_encrypt);
    eax_set_key(&ek, &aes, f);
    eax_set_nonce(&ctx, &ek, &aes, f, nonce.size(), n);
    eax_encrypt(&ctx, &ek, &aes, f, msg.size(), dst, src);
  } else {
    aes128_ctx aes;
    aes128_set_encrypt_key(&aes, reinterpret_cast<const uint8_t*>(key.data()));
    auto* f = reinterpret_cast<nettle_cipher_func*>(aes128_encrypt);
    eax_set_key(&ek, &aes, f);
    eax_set_nonce(&ctx, &ek, &aes, f, nonce.size(), n);
    eax_encrypt(&ctx, &ek, &aes, f, msg.size(), dst, src);
  }
  return out;
}

TEST(RelayCryptoTest, EaxWithoutTagMatchesNettleAndBase64RoundTrips) {
  const std::string nonce = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\xff";
  for (std::size_t key_size : {16u, 32u}) {
    std::string key = random_token(key_size);
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 300u}) {
      std::string msg = random_token(len);
      std::string ct = eax_crypt_without_tag(key, nonce, msg);
      EXPECT_EQ(ct, nettle_eax(key, nonce, msg)) << key_size << "/" << len;
      EXPECT_EQ(eax_crypt_without_tag(key, nonce, ct), msg);
      EXPECT_EQ(base64_decode(base64(ct)), ct);
    }
  }
  EXPECT_EQ(base64("ab"), "YWI=");
  EXPECT_THROW(base64_decode("abc"), std::invalid_argument);
}

class RelayTest : public FakeCloudFixture {
 protected:
  void adjust(FakeCloudOptions& o) override { o.relay.keep_alive = std::chrono::milliseconds(20); }
};

// "event: X\ndata: Y\n\n" blocks as (event, data) pairs.
std::vector<std::pair<std::string, json>> parse_events(const std::string& text) {
  std::vector<std::pair<std::string, json>> out;
  std::size_t pos = 0;
  while ((pos = text.find("event: ", pos)) != std::string::npos) {
    std::size_t nl = text.find('\n', pos);
    std::string event = text.substr(pos + 7, nl - pos - 7);
    std::size_t data_end = text.find('\n', nl + 1);
    out.emplace_back(event, json::parse(text.substr(nl + 7, data_end - nl - 7)));
    pos = data_end;
  }
  return out;
}

TEST_F(RelayTest, SignInHandsOverTheEncryptedCodeOnTheEventStream) {
  const std::string login = "Login0123456789a", key = random_token(32), verifier = random_token(43);
  const std::string nonce = "0123456789abcdef";
  std::mutex mutex;
  std::string stream;
  std::thread reader([&] {
    auto c = client();
    c.Get("/handover/logins/" + login + ".json", {{"Accept", "text/event-stream"}},
          [&](const char* data, std::size_t n) {
            std::lock_guard lock(mutex);
            stream.append(data, n);
            return true;
          });
  });
  // Sign in only once the stream has idled with a keep-alive.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (stream.find("keep-alive") != std::string::npos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto r = client().Get("/connect/" + login, {{"key", key}, {"nonce", base64(nonce)}, {"cloud", "gd"},
                                              {"code_challenge", base64url(sha256(verifier))},
                                              {"code_challenge_method", "S256"}},
                        httplib::Headers{});
  ASSERT_EQ(r->status, 200) << r->body;
  reader.join();

  auto events = parse_events(stream);
  ASSERT_GE(events.size(), 3u) << stream;
  EXPECT_EQ(events.front().first, "put");
  EXPECT_TRUE(events.front().second["data"].is_null());
  EXPECT_EQ(events[1].first, "keep-alive");
  ASSERT_EQ(events.back().first, "patch");
  std::string ct = base64_decode(events.back().second["data"]["auth_data"].get<std::string>());
  json auth = json::parse(nettle_eax(key, nonce, ct));  // CTR: encryption is decryption
  EXPECT_EQ(auth["api_id"], cloud_->oauth().options().client_id);

  r = client().Post("/o/oauth2/token", httplib::Params{{"grant_type", "authorization_code"},
                                                        {"client_id", auth["api_id"]},
                                                        {"client_secret", auth["api_secret"]},
                                                        {"redirect_uri", auth["redirect_uri"]},
                                                        {"code", auth["code"]},
                                                        {"code_verifier", verifier}});
  EXPECT_EQ(r->status, 200) << r->body;

  EXPECT_EQ(client().Delete("/handover/logins/" + login + ".json")->status, 200);
  EXPECT_FALSE(cloud_->handover().get(login));
}

TEST_F(RelayTest, RefusesAMalformedKeyOrNonce) {
  auto c = client();
  EXPECT_EQ(c.Get("/connect/L", {{"key", "short"}, {"nonce", base64("0123456789abcdef")}}, httplib::Headers{})->status, 400);
  EXPECT_EQ(c.Get("/connect/L", {{"key", random_token(32)}, {"nonce", "!!"}}, httplib::Headers{})->status, 400);
  EXPECT_FALSE(cloud_->handover().get("L"));
}

}  // namespace
}  // namespace ruvela::fakecloud
