/*
 * Checks that a wrapper for secret strings renders as a fixed mask through each text route tried
 * here, while comparisons and reveal() work on the real text. The compile-time checks rule out
 * implicit conversion in both directions, so wrapping and unwrapping have to be spelled out in
 * code.
 */
#include "utils/concealed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>

namespace ruvela::utils {
namespace {

static_assert(!std::is_convertible_v<ConcealedStr, std::string>);
static_assert(!std::is_convertible_v<ConcealedStr, std::string_view>);
static_assert(!std::is_convertible_v<std::string, ConcealedStr>);

TEST(ConcealedStr, EveryRenderingHidesTheSecret) {
  const ConcealedStr secret("hunter2");
  EXPECT_EQ(secret.debug(), "'***'");
  EXPECT_EQ(fmt::format("{}", secret), "'***'");
  // The width applies to the mask: '***' is five characters with its quotes, so a width of 8 adds
  // three spaces in front.
  EXPECT_EQ(fmt::format("token={:>8}!", secret), "token=   '***'!");
  std::ostringstream stream;
  stream << secret;
  EXPECT_EQ(stream.str(), "'***'");
  EXPECT_EQ(secret.reveal(), "hunter2");
}

TEST(ConcealedStr, ComparesTheRealText) {
  const ConcealedStr secret("hunter2");
  EXPECT_TRUE(secret == "hunter2");
  EXPECT_TRUE(std::string_view("hunter2") == secret);
  EXPECT_TRUE(secret == std::string("hunter2"));
  EXPECT_TRUE(secret == ConcealedStr("hunter2"));
  // What a log shows must not pass for the secret itself.
  EXPECT_FALSE(secret == "***");
  EXPECT_TRUE(secret != "hunter3");
  EXPECT_TRUE(secret != ConcealedStr("hunter"));
  EXPECT_TRUE(ConcealedStr() == "");
}

TEST(ConcealedStr, ConcealKeepsAbsence) {
  EXPECT_EQ(conceal(std::nullopt), std::nullopt);
  const auto wrapped = conceal("code");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->reveal(), "code");
}

}  // namespace
}  // namespace ruvela::utils
