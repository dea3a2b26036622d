// Helpers shared by the record tests: exact compact text and read errors.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/codec.hpp"

// The record tests build records by partial aggregate initialisation; the
// members left out keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace plaxon::protocol::testing {

/// Writes `value`, expects exactly `text`, and reads `text` back to `value`.
template <class T>
void expect_round_trip(const T& value, std::string_view text) {
  EXPECT_EQ(json::to_text(value), text);
  auto back = json::from_text<T>(text);
  ASSERT_TRUE(back) << text << ": " << back.error().to_string();
  EXPECT_TRUE(*back == value) << text;
}

/// Reads `text` as T and writes the result again.
template <class T>
std::string reread(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) return "error: " + r.error().to_string();
  return json::to_text(*r);
}

/// The error of reading `text` as T, or "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string() : r.error().to_string();
}

}  // namespace plaxon::protocol::testing
