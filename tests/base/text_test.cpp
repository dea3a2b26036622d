/*
 * Runs tables of short strings through the two trimming functions and the check for a ".." path
 * component, comparing each result with the one written beside the input.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace plaxon {
namespace {

TEST(Trim, AsciiTakesOnlyTheCLocaleSpaceAndUnicodeTakesEveryWhiteSpace) {
  struct Case {
    std::string_view text, ascii, unicode;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b \n", "a b", "a b"},
      {"\u00a0x\u3000", "\u00a0x\u3000", "x"},  // no-break and ideographic space
      {"\u2028\u2003word\u205f", "\u2028\u2003word\u205f", "word"},
      {"\xe2\x80 x ", "\xe2\x80 x", "\xe2\x80 x"},  // a cut sequence stops the trimming
      {" \xc3\xa9 ", "\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii(c.text), c.ascii) << c.text;
    EXPECT_EQ(trim_unicode(c.text), c.unicode) << c.text;
  }
}

// Two dots count when they fill the space between slashes: "a..", "..a/b" and "a/.../b" are no
// match, while the doubled slash in "a//.." does not hide one.
TEST(ParentComponent, OnlyAWholeDotDotComponentCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"..", true}, {"../a", true}, {"a/..", true},   {"a/../b", true},   {"a//..", true},
      {"", false},  {"a..", false}, {"..a/b", false}, {"a/.../b", false}, {"./a", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(has_parent_component(path), want) << path;
}

}  // namespace
}  // namespace plaxon
