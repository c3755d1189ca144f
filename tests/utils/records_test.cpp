/*
 * Checks the two text forms of C++ values: JSON from to_json_value and a Python-like form from
 * repr. The sample structs describe their bases and members with Boost.Describe and their enums
 * with text tables, and both forms follow those descriptions into nested records and containers. A
 * wrapped secret must stay masked at whatever depth the tests place it. The later tests take the
 * edge cases apart: string escapes, float notation and the removal of nulls.
 */
#include "utils/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <unordered_map>

namespace sample {

enum class CloudKind { GD, OD };
RUVELA_ENUM_TEXTS(CloudKind, {CloudKind::GD, "gd"}, {CloudKind::OD, "od"})

struct Entry {
  std::uint64_t id;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (id))

struct Stamped {
  std::int64_t mtime;
};
BOOST_DESCRIBE_STRUCT(Stamped, (), (mtime))

struct Owner {
  std::string name;
  int uid;
};
BOOST_DESCRIBE_STRUCT(Owner, (), (name, uid))

// Two bases, a nested record, an absent optional, an enumeration, a map keyed
// by an enumeration, a secret, and a name of its own.
struct Account : Entry, Stamped {
  // Replaces the C++ type name in repr, which starts with CloudAccount( for this struct; Owner has
  // no such constant and shows under its own name.
  static constexpr std::string_view kName = "CloudAccount";
  ruvela::utils::ConcealedStr token;
  CloudKind kind;
  Owner owner;
  std::optional<std::string> email;
  std::map<CloudKind, int> quotas;
  double ratio;
  bool active;
};
// The first parenthesized list names the bases, whose fields come ahead of the struct's own; the
// second sets the order of the rest. A new member must be added here too, or both forms leave it
// out.
BOOST_DESCRIBE_STRUCT(Account, (Entry, Stamped), (token, kind, owner, email, quotas, ratio, active))

}  // namespace sample

namespace ruvela::utils {
namespace {

using sample::CloudKind;
using ::testing::HasSubstr;
using ::testing::Not;

// Aggregate initialization fills the bases first: {7} is Entry's id and {-5} is Stamped's mtime.
// The quotas are given with OD first, but std::map sorts by enum value, so gd comes out ahead of
// od.
sample::Account make_account() {
  return {{7}, {-5}, ConcealedStr("s3cr3t-token"), CloudKind::OD, {"ann", 1000}, std::nullopt,
          {{CloudKind::OD, 2}, {CloudKind::GD, 1}}, 0.5, true};
}

TEST(Records, DescribedRecordJsonHasBaseFieldsFirstInDeclarationOrder) {
  EXPECT_EQ(to_json_value(make_account()).dump(),
            R"({"id":7,"mtime":-5,"token":"***","kind":"od","owner":{"name":"ann","uid":1000},)"
            R"("email":null,"quotas":{"gd":1,"od":2},"ratio":0.5,"active":true})");
}

TEST(Records, DescribedRecordReprUsesKindNameAndPythonForms) {
  EXPECT_EQ(repr(make_account()),
            "CloudAccount(id=7, mtime=-5, token='***', kind='od', owner=Owner(name='ann', uid=1000), "
            "email=None, quotas={'gd': 1, 'od': 2}, ratio=0.5, active=True)");
}

TEST(Records, SecretNeverReachesEitherForm) {
  auto account = make_account();
  account.email = "ann@example.org";
  // Puts the secret inside an optional inside a vector, to show that masking holds when the value
  // is reached through containers.
  const std::vector<std::optional<ConcealedStr>> nested{ConcealedStr("s3cr3t-token"), std::nullopt};
  for (const std::string& text : {to_json_value(account).dump(), repr(account), to_json_value(nested).dump(),
                                  repr(nested)}) {
    EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
  }
  EXPECT_EQ(repr(nested), "['***', None]");
  // The record still holds the real text; only its rendered forms are masked.
  EXPECT_EQ(account.token, "s3cr3t-token");
}

template <class T>
void expect_forms(const T& value, std::string_view expected_repr, std::string_view expected_json) {
  // All mismatches are reported at the two checks below, so the trace tells which call failed.
  SCOPED_TRACE(expected_repr);
  EXPECT_EQ(repr(value), expected_repr);
  EXPECT_EQ(to_json_value(value).dump(), expected_json);
}

TEST(Records, EachValueKindHasBothForms) {
  expect_forms(true, "True", "true");
  expect_forms(false, "False", "false");
  // This value exceeds the signed 64-bit range and the exact integers of a double, so it must be
  // handled as unsigned throughout.
  expect_forms(std::numeric_limits<std::uint64_t>::max(), "18446744073709551615", "18446744073709551615");
  expect_forms(std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", "-9223372036854775808");
  // The .0 keeps a whole floating-point number distinct from the integer 2.
  expect_forms(2.0, "2.0", "2.0");
  // The repr keeps single quotes and escapes the apostrophe, where Python would switch to double
  // quotes. DEL (0x7f) is escaped in the repr but stays a raw byte in the JSON, which demands
  // escapes only below 0x20 and for quotes and backslashes. The expected JSON ends in an ordinary
  // literal because a raw one cannot express that byte as an escape.
  expect_forms(std::string("it's a\\b\n\t\r\x01\x7f"), R"('it\'s a\\b\n\t\r\x01\x7f')",
               R"("it's a\\b\n\t\r\u0001)" "\x7f\"");
  expect_forms(std::string_view("caf\u00e9 \U0001F600"), "'caf\u00e9 \U0001F600'", "\"caf\u00e9 \U0001F600\"");
  expect_forms("lit", "'lit'", R"("lit")");
  // A null pointer is treated as an absent value and is not read as a string.
  expect_forms(static_cast<const char*>(nullptr), "None", "null");
  expect_forms(std::filesystem::path("/home/u/a b"), "'/home/u/a b'", R"("/home/u/a b")");
  expect_forms(CloudKind::GD, "'gd'", R"("gd")");
  expect_forms(std::optional<int>(), "None", "null");
  expect_forms(std::optional<int>(3), "3", "3");
  expect_forms(std::vector<int>{}, "[]", "[]");
  expect_forms(std::vector<std::optional<CloudKind>>{CloudKind::OD, std::nullopt}, "['od', None]", R"(["od",null])");
  expect_forms(std::list<std::string>{"a", "b"}, "['a', 'b']", R"(["a","b"])");
  expect_forms(std::array<int, 2>{1, 2}, "[1, 2]", "[1,2]");
  expect_forms(std::set<int>{2, 1}, "{1, 2}", "[1,2]");
  // Braces alone would read as an empty dict in Python, so an empty set needs its own form.
  expect_forms(std::set<int>{}, "set()", "[]");
  expect_forms(std::pair<int, std::string>{1, "a"}, "(1, 'a')", R"([1,"a"])");
  // Without the trailing comma, (1) would be a number in parentheses in Python.
  expect_forms(std::tuple<int>{1}, "(1,)", "[1]");
  expect_forms(std::map<std::string, int>{}, "{}", "{}");
  // An unordered_map iterates in no fixed order, so the keys have to be sorted for the output to
  // be stable.
  expect_forms(std::unordered_map<std::string, int>{{"b", 2}, {"c", 3}, {"a", 1}}, "{'a': 1, 'b': 2, 'c': 3}",
               R"({"a":1,"b":2,"c":3})");
  expect_forms(std::map<CloudKind, std::vector<int>>{{CloudKind::GD, {1}}}, "{'gd': [1]}", R"({"gd":[1]})");
  // A JSON value shows as its own compact dump in both forms, without Python spelling or spacing.
  expect_forms(nlohmann::json{{"k", 1}}, R"({"k":1})", R"({"k":1})");
  expect_forms(nlohmann::ordered_json{{"z", 1}, {"a", 2}}, R"({"z":1,"a":2})", R"({"z":1,"a":2})");
  expect_forms(sample::Owner{"o", 1}, "Owner(name='o', uid=1)", R"({"name":"o","uid":1})");
}

TEST(Records, ReprEscapesWhatIsNotPrintableText) {
  struct Case {
    std::string text;
    const char* expected;
  };
  // Valid UTF-8 is decoded first, and bytes that do not decode are escaped one at a time. So C2 85
  // becomes the single code \x85, a control character, while the surrogate ED A0 80 and the
  // overlong C0 AF are escaped byte by byte.
  for (const Case& c : std::initializer_list<Case>{
           {"", "''"},
           {"\"q\"", "'\"q\"'"},
           {std::string("a\0b", 3), R"('a\x00b')"},
           {"\xff\xfe", R"('\xff\xfe')"},               // not UTF-8
           {"\xc3(", R"('\xc3(')"},                     // cut sequence
           {"\xed\xa0\x80", R"('\xed\xa0\x80')"},       // encoded surrogate
           {"\xc0\xaf", R"('\xc0\xaf')"},               // overlong "/"
           {"\xc2\x85|\xc2\xa0", "'\\x85|\xc2\xa0'"},  // C1 control, then a no-break space
       }) {
    EXPECT_EQ(repr(c.text), c.expected);
  }
}

TEST(Records, FloatReprIsShortestRoundTripLikePython) {
  struct Case {
    double value;
    const char* expected;
  };
  // Plain notation covers decimal exponents from -4 to 15, and others use an exponent of at least
  // two digits. So 1e15 is written out in full while 1e16 becomes 1e+16, and 0.0001 stays plain
  // while 1e-5 becomes 1e-05.
  for (const Case& c : std::initializer_list<Case>{
           {1.0, "1.0"},
           {2.5, "2.5"},
           {0.1, "0.1"},
           {-0.0, "-0.0"},
           {1.0 / 3, "0.3333333333333333"},
           {123456789012345.0, "123456789012345.0"},
           {1e15, "1000000000000000.0"},
           {1e16, "1e+16"},
           {1.5e300, "1.5e+300"},
           {0.0001, "0.0001"},
           {1e-5, "1e-05"},
           {-2.5e-7, "-2.5e-07"},
           {std::numeric_limits<double>::infinity(), "inf"},
           {-std::numeric_limits<double>::infinity(), "-inf"},
           {std::nan(""), "nan"},
       }) {
    EXPECT_EQ(repr(c.value), c.expected);
  }
  EXPECT_EQ(repr(0.1f), "0.10000000149011612");  // a float is shown as the double it is
}

TEST(Records, RemoveNullsDropsOnlyTopLevelNullMembers) {
  // The nulls within c and e must survive, since only direct members of the outer object are
  // examined.
  auto value = nlohmann::ordered_json::parse(R"({"a":null,"b":1,"c":{"d":null},"e":[null],"f":null})");
  remove_nulls(value);
  EXPECT_EQ(value.dump(), R"({"b":1,"c":{"d":null},"e":[null]})");

  // An outer array is left as it is; dropping its null would move the 1 to another index.
  auto array = nlohmann::ordered_json::parse("[null,1]");
  remove_nulls(array);
  EXPECT_EQ(array.dump(), "[null,1]");
}

}  // namespace
}  // namespace ruvela::utils
