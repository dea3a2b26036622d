/*
 * Checks how a command-line word is split into a long option's name and value, and the exact text,
 * stream and status a usage error produces.
 */
#include "cli/exit.hpp"

#include <gtest/gtest.h>

namespace plaxon::cli {
namespace {

TEST(LongOption, SplitsAtTheFirstEquals) {
  struct Case {
    std::string_view word;
    bool option;
    std::string_view name;
    // Keeps a missing value apart from an empty one: "--wss" gives nullopt, "--title=" gives an
    // empty string.
    std::optional<std::string_view> value;
  } cases[] = {
      {"--wss", true, "wss", std::nullopt},
      {"--wss=127.0.0.1:1", true, "wss", "127.0.0.1:1"},
      {"--url=a=b", true, "url", "a=b"},
      {"--title=", true, "title", ""},
      {"--=x", true, "", "x"},
      {"--", false, "", std::nullopt},
      {"-h", false, "", std::nullopt},
      {"serve", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto split = split_long_option(c.word);
    ASSERT_EQ(split.has_value(), c.option) << c.word;
    // Words that are no long option, a bare "--" among them, have no split to look into.
    if (!split) continue;
    EXPECT_EQ(split->name, c.name) << c.word;
    EXPECT_EQ(split->value, c.value) << c.word;
  }
}

TEST(UsageError, StandardFormWithTips) {
  const std::string tips[] = {"to pass '-x' as a value, use '-- -x'"};
  auto exit = usage_error("unexpected argument '-x' found", "plaxon tab send <TAB>", tips);
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.stream, OutStream::Stderr);
  EXPECT_EQ(exit.text,
            "error: unexpected argument '-x' found\n\n"
            "  tip: to pass '-x' as a value, use '-- -x'\n\n"
            "Usage: plaxon tab send <TAB>\n\n"
            "For more information, try '--help'.\n");
  // Without tips the tip paragraph goes together with its blank line, so the usage follows the
  // message directly.
  EXPECT_EQ(usage_error("bad", "plaxond <COMMAND>").text,
            "error: bad\n\nUsage: plaxond <COMMAND>\n\nFor more information, try '--help'.\n");
}

}  // namespace
}  // namespace plaxon::cli
