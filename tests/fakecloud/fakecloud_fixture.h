#pragma once
// A started emulator on a loopback port, a valid access token, a clock the
// test moves by hand, and small HTTP helpers.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "fakecloud/fake_cloud.h"

namespace ruvela::fakecloud {

class FakeCloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeCloudOptions o;
    o.clock = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(clock_offset_.load()); };
    adjust(o);
    cloud_ = std::make_unique<FakeCloud>(o);
    cloud_->start();
    token_ = cloud_->oauth().issue_access_token();
  }

  void TearDown() override { cloud_->stop(); }

  // Lets a test change the options before the emulator starts.
  virtual void adjust(FakeCloudOptions&) {}

  void advance(std::chrono::seconds s) { clock_offset_ += s.count(); }

  httplib::Client client() {
    httplib::Client c(cloud_->base_url());
    c.set_read_timeout(5, 0);
    c.set_keep_alive(false);
    return c;
  }

  httplib::Headers auth(httplib::Headers extra = {}) {
    extra.emplace("Authorization", "Bearer " + token_);
    return extra;
  }

  static nlohmann::json body(const httplib::Result& r) { return nlohmann::json::parse(r->body); }

  // The reason of Google's error body, checking its shape on the way.
  static std::string reason(const httplib::Result& r) {
    auto j = body(r);
    EXPECT_EQ(j["error"]["code"], r->status);
    EXPECT_TRUE(j["error"]["message"].is_string());
    return j["error"]["errors"][0]["reason"];
  }

  nlohmann::json put_file(const std::string& name, const std::string& content, const std::string& parent = "root") {
    return cloud_->drive().create({{"name", name}, {"parents", {parent}}, {"mimeType", "text/plain"}}, content);
  }

  nlohmann::json put_folder(const std::string& name, const std::string& parent = "root") {
    return cloud_->drive().create({{"name", name}, {"parents", {parent}}, {"mimeType", kFolderMimeType}});
  }

  std::unique_ptr<FakeCloud> cloud_;
  std::string token_;
  std::atomic<long> clock_offset_{0};
};

}  // namespace ruvela::fakecloud
