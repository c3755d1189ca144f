/*
 * Checks the link between enum values and their fixed texts, both at compile time and at run time.
 * An enum gets its table from the macro or from a hand-written EnumTexts specialization, and the
 * TextEnum concept tells enums with a table from other types. to_text turns a value into its text;
 * in the other direction from_text returns nullopt for an unknown text, while parse_enum throws.
 */
#include "utils/string_enum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

// Tables declared outside ruvela::utils, the way other folders declare them.
namespace sample {

enum class CloudKind { GD, OD, DX };
RUVELA_ENUM_TEXTS(CloudKind, {CloudKind::GD, "gd"}, {CloudKind::OD, "od"}, {CloudKind::DX, "dx"})

struct Holder {
  enum class State { kIdle, kBusy };
};
// The table runs opposite to the enum's declaration, so the round-trip test can tell that
// all_values follows the table.
RUVELA_ENUM_TEXTS(Holder::State, {Holder::State::kBusy, "busy"}, {Holder::State::kIdle, "idle"})

enum class Plain { A };

}  // namespace sample

enum class Direct { kUp, kDown };
// The specialization must come before any use that would instantiate the template for Direct.
template <>
struct ruvela::utils::EnumTexts<Direct> {
  static constexpr std::array<EnumText<Direct>, 2> values{{{Direct::kUp, "up"}, {Direct::kDown, "down"}}};
};

namespace ruvela::utils {
namespace {

using sample::CloudKind;

static_assert(TextEnum<CloudKind> && TextEnum<sample::Holder::State> && TextEnum<Direct>);
static_assert(!TextEnum<sample::Plain> && !TextEnum<int>);
// Passing here requires both lookups to work in constant expressions.
static_assert(to_text(CloudKind::OD) == "od" && from_text<Direct>("down") == Direct::kDown);

// The two lists are walked in step and texts is not checked for its end, so it needs at least as
// many entries as values.
template <class E>
void expect_round_trip(std::initializer_list<E> values, std::initializer_list<std::string_view> texts) {
  // all_values keeps the table's order, and every value goes to its text and back.
  EXPECT_THAT(all_values<E>(), ::testing::ElementsAreArray(values));
  auto text = texts.begin();
  for (E value : values) {
    SCOPED_TRACE(*text);
    EXPECT_EQ(to_text(value), *text);
    EXPECT_EQ(from_text<E>(*text), value);
    EXPECT_EQ(parse_enum<E>(*text), value);
    ++text;
  }
}

TEST(StringEnum, EveryValueRoundTripsThroughItsText) {
  expect_round_trip({CloudKind::GD, CloudKind::OD, CloudKind::DX}, {"gd", "od", "dx"});
  expect_round_trip({sample::Holder::State::kBusy, sample::Holder::State::kIdle}, {"busy", "idle"});
  expect_round_trip({Direct::kUp, Direct::kDown}, {"up", "down"});
}

TEST(StringEnum, UnknownTextsAreRejected) {
  // Matching is exact: upper case, a mere prefix, a trailing blank and a trailing newline are each
  // refused.
  for (std::string_view bad : {"", "GD", "g", "gd ", "xx", "od\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(from_text<CloudKind>(bad), std::nullopt);
    EXPECT_THROW(parse_enum<CloudKind>(bad), std::invalid_argument);
  }
}

TEST(StringEnum, RejectionMessageNamesTheTextAndTheAllowedOnes) {
  try {
    parse_enum<CloudKind>("it's");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The rejected text is quoted with its apostrophe escaped, and the allowed texts follow in
    // table order.
    EXPECT_STREQ(e.what(), R"('it\'s' is not a valid CloudKind; allowed: 'gd', 'od', 'dx')");
  }
}

TEST(StringEnumDeathTest, ValueOutsideTheTableAborts) {
  // The underlying type is int, so the cast yields a legal value that no table entry covers.
  // EXPECT_DEATH runs the call in a child process and matches the message on its standard error.
  EXPECT_DEATH(to_text(static_cast<CloudKind>(42)), "value 42 of CloudKind has no text");
}

}  // namespace
}  // namespace ruvela::utils
