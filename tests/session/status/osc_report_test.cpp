/*
 * Feeds raw OSC payloads to parse_osc_report, which yields a progress report, a title or nothing,
 * and checks the exact field syntax that separates the three.
 */
#include <gtest/gtest.h>

#include "session/status/osc_report.hpp"

namespace plaxon::session::status {
namespace {

TEST(ParseOscReport, ProgressReports) {
  struct Case {
    const char* payload;
    std::optional<Progress> progress;
  };
  // State 0 clears, with or without a value; 1 and 3 mean active but need the value field, which
  // may be blank or run from -1 to 100. Other states, a fifth field, a space, a double sign and a
  // number too big to parse give no report.
  const Case cases[] = {
      {"9;4;0", Progress::cleared},    {"9;4;0;50", Progress::cleared}, {"9;4;1;50", Progress::active},
      {"9;4;3;", Progress::active},    {"9;4;1;-1", Progress::active},  {"9;4;1;100", Progress::active},
      {"9;4;+1;+5", Progress::active}, {"9;4;3", std::nullopt},         {"9;4;1;101", std::nullopt},
      {"9;4;1;-2", std::nullopt},      {"9;4;2;50", std::nullopt},      {"9;4;4;50", std::nullopt},
      {"9;4; 1;5", std::nullopt},      {"9;4;1;5;6", std::nullopt},     {"9;4", std::nullopt},
      {"9;40;1;50", std::nullopt},     {"9;4;+-1;5", std::nullopt},     {"9;4;99999999999;5", std::nullopt},
      {"9;4;1;\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto report = parse_osc_report(c.payload);
    if (!c.progress) {
      EXPECT_FALSE(report) << c.payload;
      continue;
    }
    ASSERT_TRUE(report) << c.payload;
    EXPECT_EQ(std::get<Progress>(*report), *c.progress) << c.payload;
  }
}

TEST(ParseOscReport, Titles) {
  struct Case {
    std::string payload;
    std::optional<std::string> title;
  };
  // The prefix must be exactly "0;" or "2;", and later semicolons belong to the title. A title may
  // be empty, which differs from no title. Invalid UTF-8 becomes U+FFFD. With the prefix, 1022
  // characters make a payload of 1024 bytes, which passes; one more is refused.
  const Case cases[] = {
      {"0;hello", "hello"},
      {"2;a;b", "a;b"},
      {"2;", ""},
      {"0", std::nullopt},
      {"1;icon", std::nullopt},
      {"02;x", std::nullopt},
      {"0;bad \xff"
       " byte",
       "bad \xef\xbf\xbd"
       " byte"},
      {"0;" + std::string(1022, 'x'), std::string(1022, 'x')},
      {"0;" + std::string(1023, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto report = parse_osc_report(c.payload);
    // Stops here on a mismatch, since the report is dereferenced below.
    ASSERT_EQ(report.has_value(), c.title.has_value()) << c.payload.substr(0, 20);
    if (c.title) {
      EXPECT_EQ(std::get<TitleReport>(*report).text, *c.title);
    }
  }
}

}  // namespace
}  // namespace plaxon::session::status
