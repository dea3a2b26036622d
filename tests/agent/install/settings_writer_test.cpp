#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "agent/install/settings_writer.hpp"

namespace plaxon::agent {
namespace {

std::string layout(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? write_json_document(*value) : std::string();
}

TEST(SettingsWriter, LaysObjectsAndArraysOutWithSpacedColons) {
  EXPECT_EQ(layout(R"({"b": 1, "a": {}})"), "{\n  \"a\" : {\n\n  },\n  \"b\" : 1\n}");
  EXPECT_EQ(layout(R"({"x": [true, null, "a/b", -3], "y": []})"),
            "{\n  \"x\" : [\n    true,\n    null,\n    \"a/b\",\n    -3\n  ],\n  \"y\" : [\n\n  ]\n}");
  EXPECT_EQ(layout(R"("tab\there\u0001")"), R"("tab\there\u0001")");
}

TEST(SettingsWriter, WritesFloatsAsSeventeenSignificantDigits) {
  const std::pair<double, std::string> cases[] = {
      {0.1, "0.10000000000000001"},
      {1.5, "1.5"},
      {1e20, "1e+20"},
      {3.0, "3"},
      {1e17, "1e+17"},
      {0.0001, "0.0001"},
      {0.00001, "1.0000000000000001e-05"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {INFINITY, "0"},
      {NAN, "0"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    write_json_value(json::Value{value}, 0, out);
    EXPECT_EQ(out, text) << value;
  }
}

TEST(SettingsWriter, SortsKeysInNaturalOrderWithCaseLast) {
  const std::vector<std::vector<std::string>> orders = {
      {"PostToolUse", "PreToolUse", "SessionStart", "Stop", "UserPromptSubmit"},
      {"a", "A", "b"},
      {"item2", "item10"},
      {"x_y", "x-y", "xy"},
      {"ab", "abc"},
  };
  for (const auto& order : orders) {
    for (std::size_t i = 0; i + 1 < order.size(); ++i)
      EXPECT_LT(compare_json_keys(order[i], order[i + 1]), 0) << order[i] << " < " << order[i + 1];
    auto shuffled = order;
    std::reverse(shuffled.begin(), shuffled.end());
    std::stable_sort(shuffled.begin(), shuffled.end(),
                     [](const auto& a, const auto& b) { return compare_json_keys(a, b) < 0; });
    EXPECT_EQ(shuffled, order);
  }
  EXPECT_EQ(compare_json_keys("007", "7"), 0);
  // Keys that collate equal keep their byte order.
  EXPECT_EQ(layout(R"({"7": 1, "007": 2})"), "{\n  \"007\" : 2,\n  \"7\" : 1\n}");
}

}  // namespace
}  // namespace plaxon::agent
