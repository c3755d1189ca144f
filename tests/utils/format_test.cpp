/*
 * Pins down the helpers for file sizes, percentages, first-present values and path masking by
 * exact output, mostly with tables of cases. Each call stands alone and leaves no state behind, so
 * rows can be added or reordered freely.
 */
#include "utils/format.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace ruvela::utils {
namespace {

// The decimal is cut, not rounded: 1048575 bytes are 1023.999 KB and show as 1023.9 KB. TB is the
// last unit, so 1024 TB stays in TB. The largest 64-bit size must give 16777215.9 TB; dividing it
// as a double would yield 16777216.0.
TEST(Format, FileSizeCutsToOneDecimalInTheLargestFittingUnit) {
  constexpr std::uint64_t kTB = 1ULL << 40;
  struct Case {
    std::uint64_t size;
    const char* expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, "0 bytes"},
           {1, "1 byte"},
           {2, "2 bytes"},
           {1023, "1023 bytes"},
           {1024, "1.0 KB"},
           {1536, "1.5 KB"},
           {1048575, "1023.9 KB"},
           {1048576, "1.0 MB"},
           {(1ULL << 30) * 3 - 1, "2.9 GB"},
           {kTB * 5 / 2, "2.5 TB"},
           {kTB * 1024, "1024.0 TB"},
           {std::numeric_limits<std::uint64_t>::max(), "16777215.9 TB"},
       }) {
    EXPECT_EQ(file_size(c.size), c.expected) << c.size;
  }
}

TEST(Format, PercentRoundsToThePlaces) {
  EXPECT_EQ(percent(1, 3), "33.33%");
  EXPECT_EQ(percent(2, 3, 1), "66.7%");
  // With one argument the value is already the ratio, and two decimals are the default.
  EXPECT_EQ(percent(0.5), "50.00%");
  EXPECT_EQ(percent(3, 3, 0), "100%");
  EXPECT_THROW(percent(1, 0), std::invalid_argument);
  EXPECT_THROW(percent(1, 2, -1), std::invalid_argument);
}

TEST(Format, CoalesceTakesTheFirstPresentValue) {
  const std::optional<int> none;
  EXPECT_EQ(coalesce(none, std::optional<int>(2), std::optional<int>(3)), 2);
  EXPECT_EQ(coalesce(std::optional<int>(1), none), 1);
  EXPECT_EQ(coalesce(none, none, none), std::nullopt);
  EXPECT_EQ(coalesce(std::optional<std::string>(), std::optional<std::string>("")), "");  // empty is present
}

TEST(Format, ConcealPathsReplacesEveryQuotedPath) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // In these rows a quoted text counts as a path when it starts with a slash, ./ or ../, or is
  // just one or two dots. The NUL row gives explicit lengths, 11 bytes in and 13 out, because a
  // plain literal would end at the NUL.
  for (const Case& c : std::initializer_list<Case>{
           {"No such file: '/home/u/a b'", "No such file: <path>"},
           {"open '/home/u/f.txt' failed", "open <path> failed"},
           {"'./a'", "<path>"},
           {"'..'", "<path>"},
           {"'.'", "<path>"},
           {"'/'", "<path>"},
           {"'../up/'", "<path>"},
           {"mkdir '/a/b/':", "mkdir <path>:"},
           {"'abc'", "'abc'"},
           {"no paths here", "no paths here"},
           {"", ""},
           {"rename '/a/x' -> './b/y': cross-device", "rename <path> -> <path>: cross-device"},
           {"can't open '/etc/x'", "can't open <path>"},  // an apostrophe before the path
           {"''", "''"},
           {"'/unclosed", "'/unclosed"},
           {"'a' '/b' 'c'", "'a' <path> 'c'"},
           {std::string("'/a\0b' '/c'", 11), std::string("'/a\0b' <path>", 13)},  // NUL: not a path
       }) {
    EXPECT_EQ(conceal_paths_in_exc(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace ruvela::utils
