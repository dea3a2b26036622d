// The value checks behind the options' failure texts, at their edges.
#include <gtest/gtest.h>

#include <cmath>

#include "client/cli/value_check.hpp"

namespace plaxon::client {
namespace {

TEST(ValueCheck, NumbersAcceptWhatTheGrammarAllowsAndNothingElse) {
  // An absent value marks text that must be refused. A digit is needed on at least one side of the
  // point, so ".5" and "5." pass and "." does not.
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"200", 200.0}, {"0.25", 0.25}, {"1e2", 100.0}, {"1E-2", 0.01}, {".5", 0.5}, {"5.", 5.0},
      {"+3", 3.0},    {"-3", -3.0},   {"", {}},       {".", {}},      {"e5", {}},  {"1e", {}},
      {"0x10", {}},   {"1,5", {}},    {"nan(1)", {}}, {" 1", {}},     {"1 ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_number(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isinf(*parse_number("inf")));
  EXPECT_TRUE(std::isinf(*parse_number("Infinity")));
  // NaN is unequal to itself, so it cannot be a row of the table and needs its own check.
  EXPECT_TRUE(std::isnan(*parse_number("NaN")));
  // 1e999 is beyond the range of a double, yet it is accepted and becomes infinity.
  EXPECT_TRUE(std::isinf(*parse_number("1e999")));
}

TEST(ValueCheck, UnsignedLimitsFollowTheFieldWidth) {
  // The second argument is the largest value allowed: 2^32 - 1 passes and the next number up is
  // refused.
  EXPECT_EQ(parse_unsigned("4294967295", 4294967295u), 4294967295u);
  EXPECT_EQ(parse_unsigned("4294967296", 4294967295u).error(), "number too large to fit in target type");
  EXPECT_EQ(parse_unsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
  // 2^64 does not fit even the widest type and would wrap to 0, so the overflow has to be caught
  // while the digits are being added up.
  EXPECT_EQ(parse_unsigned("18446744073709551616", UINT64_MAX).error(), "number too large to fit in target type");
  EXPECT_EQ(parse_unsigned("+", UINT64_MAX).error(), "invalid digit found in string");
  EXPECT_EQ(parse_unsigned("", UINT64_MAX).error(), "cannot parse integer from empty string");
}

TEST(ValueCheck, Utf8RejectsOverlongSurrogateAndTruncated) {
  // The accepted text mixes characters of one, three and four bytes.
  EXPECT_TRUE(valid_utf8("plain ✓ 漢字 😀"));
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\x80"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace plaxon::client
