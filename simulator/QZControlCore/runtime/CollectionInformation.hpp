// One-line texts of lists and maps for log lines, error texts and
// descriptions: "[a, b, c]" and "{k => 1, j => 2}".
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace QZControlCore {

namespace CollectionInformation {

/// The text form of one value: a string as it stands, a number in decimal,
/// anything with description() by that text.
inline std::string textForm(std::string_view value) { return std::string(value); }
inline std::string textForm(const char* value) { return value; }
inline std::string textForm(bool value) { return value ? "1" : "0"; }
template <class N>
requires std::is_arithmetic_v<N> &&(!std::is_same_v<N, bool>)std::string textForm(N value) {
  return fmt::format("{}", value);
}
template <class D>
requires requires(const D& d) {
  { d.description() } -> std::convertible_to<std::string>;
}
std::string textForm(const D& value) { return value.description(); }
template <class D>
requires requires(const D& d) {
  { d->description() } -> std::convertible_to<std::string>;
}
std::string textForm(const D& value) { return value ? value->description() : std::string("(nil)"); }

/// "[" + the items' text forms joined by ", " + "]".
template <class Range>
requires requires(const Range& r) {
  r.begin();
  r.end();
  typename Range::value_type;
} &&(!requires { typename Range::mapped_type; })std::string oneLineDescription(const Range& items) {
  std::string text = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) text += ", ";
    first = false;
    text += textForm(item);
  }
  return text + "]";
}

/// "{" + "key => value" entries joined by ", " + "}", in iteration order.
template <class Map>
requires requires { typename Map::mapped_type; }
std::string oneLineDescription(const Map& entries) {
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) text += ", ";
    first = false;
    text += textForm(key) + " => " + textForm(value);
  }
  return text + "}";
}

}  // namespace CollectionInformation

}  // namespace QZControlCore
