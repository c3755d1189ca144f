#include "utils/json_writer.h"

#include <gtest/gtest.h>

namespace sample {

enum class Side { kLocal, kCloud };
RUVELA_ENUM_TEXTS(Side, {Side::kLocal, "local"}, {Side::kCloud, "cloud"})

struct Conflict {
  std::string path;
  Side side;
  std::optional<std::int64_t> size;
  ruvela::utils::ConcealedStr token;
};
// Fields are written in the order listed here; one left out of the list would not appear in the
// reply.
BOOST_DESCRIBE_STRUCT(Conflict, (), (path, side, size, token))

}  // namespace sample

namespace ruvela::utils {
namespace {

struct Case {
  const char* name;
  // The ordered type matters: plain nlohmann::json sorts its keys and would put a before z in the
  // separators_and_order case.
  nlohmann::ordered_json value;
  const char* text;
};

class ReplyJson : public ::testing::TestWithParam<Case> {};

TEST_P(ReplyJson, MatchesTheSocketsWireForm) {
  EXPECT_EQ(to_reply_json(GetParam().value), GetParam().text);
  // And reads back to the same value.
  EXPECT_EQ(nlohmann::ordered_json::parse(to_reply_json(GetParam().value)), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyJson,
    ::testing::Values(
        Case{"true", true, "true"}, Case{"null", nullptr, "null"}, Case{"float", 1.5, "1.5"},
        Case{"empty_object", nlohmann::ordered_json::object(), "{}"},
        Case{"empty_array", nlohmann::ordered_json::array(), "[]"},
        Case{"separators_and_order", nlohmann::ordered_json{{"z", 1}, {"a", {1, 2}}}, R"({"z": 1, "a": [1, 2]})"},
        Case{"nested", nlohmann::ordered_json{{"ERROR", nlohmann::ordered_json::array({{{"id", 1}}})}},
             R"({"ERROR": [{"id": 1}]})"},
        Case{"latin", "caf\u00e9.txt", R"("caf\u00e9.txt")"},
        Case{"astral", "\U0001F600", R"("\ud83d\ude00")"},
        Case{"controls", "a\"b\\c\nd\x01", R"("a\"b\\c\nd\u0001")"},
        Case{"key_escaped", nlohmann::ordered_json{{"\u00fc", "x"}}, R"({"\u00fc": "x"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyText, EncodesARecordThroughTheWriter) {
  const sample::Conflict record{"caf\u00e9/\U0001F600.txt", sample::Side::kCloud, std::nullopt, ConcealedStr("tok")};
  EXPECT_EQ(to_reply_text(record),
            R"({"path": "caf\u00e9/\ud83d\ude00.txt", "side": "cloud", "size": null, "token": "***"})");
}

}  // namespace
}  // namespace ruvela::utils
