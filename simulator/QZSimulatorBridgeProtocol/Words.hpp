// Word lists: enumerations without payloads whose cases have a text (or
// number) raw value. A list is declared once as a specialisation of Words
// holding the values in case order; rawValue, fromRawValue and allCases
// work on every list alike.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace QZSimulatorBridgeProtocol {

template <class E>
struct Words;  // static constexpr std::array<std::string_view, N> values;

template <class E>
constexpr std::string_view rawValue(E value) {
  return Words<E>::values[static_cast<std::size_t>(value)];
}

template <class E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  const auto& values = Words<E>::values;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <class E>
std::vector<E> allCases() {
  std::vector<E> out;
  for (std::size_t i = 0; i < Words<E>::values.size(); ++i) out.push_back(static_cast<E>(i));
  return out;
}

}  // namespace QZSimulatorBridgeProtocol
