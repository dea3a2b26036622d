/*
 * Checks how an error's text is built as contexts wrap it, and how a failure leaves a function
 * early with its context attached. parse_digit makes the innermost error and sum_digits adds the
 * outer one.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace plaxon {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("not a digit: {}", c);
  return c - '0';
}

Result<int> sum_digits(std::string_view s) {
  int total = 0;
  for (char c : s) {
    // For "1x3" the failure on 'x' returns from sum_digits here, so the total of 1 is dropped and
    // '3' is not parsed.
    PLAXON_TRY_ASSIGN(int d, with_context(parse_digit(c), "reading digits"));
    total += d;
  }
  return total;
}

TEST(ErrorTest, RendersOutermostContextThenEachCause) {
  Error e = Error("no such file").context("opening view.json").context("loading state");
  EXPECT_EQ(e.to_string(), "loading state: opening view.json: no such file");
  EXPECT_EQ(e.message(), "loading state");
  EXPECT_EQ(e.root(), "no such file");
}

TEST(ErrorTest, IoErrorKeepsItsCode) {
  Error e = Error::errno_error(ENOENT);
  EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(e.to_string(), std::generic_category().message(ENOENT));
}

TEST(ErrorTest, TryPropagatesWithContext) {
  EXPECT_EQ(sum_digits("123").value(), 6);
  auto bad = sum_digits("1x3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "reading digits: not a digit: x");
}

}  // namespace
}  // namespace plaxon
