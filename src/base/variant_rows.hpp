// Tables with one row per alternative of a variant (the daemon's requests,
// the client's verbs and sub-verbs): the position of an alternative, and
// the compile-time check that the rows name each alternative as often as
// they should.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <variant>

namespace plaxon {

/// The position of T among the alternatives of V; not compiled when T is
/// none of them.
template <class V, class T, std::size_t I = 0>
constexpr std::size_t alternative_index() {
  static_assert(I < std::variant_size_v<V>, "not an alternative of the variant");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>)
    return I;
  else
    return alternative_index<V, T, I + 1>();
}

/// Each position below N is the `position` of exactly `wanted(position)`
/// rows, and no row's position is N or more.
template <std::size_t N, class Rows, class Position, class Wanted>
constexpr bool rows_cover(const Rows& rows, Position position, Wanted wanted) {
  std::array<std::size_t, N> seen{};
  for (const auto& row : rows) {
    const std::size_t at = position(row);
    if (at >= N) return false;
    ++seen[at];
  }
  for (std::size_t i = 0; i < N; ++i)
    if (seen[i] != wanted(i)) return false;
  return true;
}

}  // namespace plaxon
