// The sub-verbs of one verb as rows: each row is the builder of the
// sub-verb's command tree (its word, options and help) and the reader of its
// matches into one alternative of the verb's variant V. The verb's tree adds
// the rows' trees in row order, and its reader takes the row at the position
// of the sub-verb the parser matched, so a sub-verb's word is written once,
// in its tree. sub_rows_cover() checks at compile time that every
// alternative of V has exactly one row.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include <fmt/core.h>

#include "base/variant_rows.hpp"
#include "client/cli/command.hpp"
#include "client/cli/parser.hpp"

namespace plaxon::client {

template <class V>
struct SubRow {
  CommandDef (*tree)();
  std::expected<V, std::string> (*read)(const Matches& m);
  std::size_t alternative = std::variant_size_v<V>;
};

template <class V, class T, std::expected<T, std::string> (*F)(const Matches&)>
std::expected<V, std::string> as_alternative(const Matches& m) {
  auto read = F(m);
  if (!read) return std::unexpected(std::move(read.error()));
  return V(std::move(*read));
}

/// The row of alternative T: its reader must yield T.
template <class V, class T, std::expected<T, std::string> (*F)(const Matches&)>
constexpr SubRow<V> sub_row(CommandDef (*tree)()) {
  return {tree, &as_alternative<V, T, F>, alternative_index<V, T>()};
}

/// Every alternative of V has exactly one row.
template <class V, std::size_t N>
constexpr bool sub_rows_cover(const SubRow<V> (&rows)[N]) {
  return rows_cover<std::variant_size_v<V>>(
      rows, [](const SubRow<V>& r) { return r.alternative; }, [](std::size_t) -> std::size_t { return 1; });
}

/// Adds the rows' trees to `command`, in row order.
template <class V>
void add_sub_rows(CommandDef& command, std::span<const SubRow<V>> rows) {
  for (const SubRow<V>& r : rows) command.sub(r.tree());
}

/// The sub-verb of `m` read by its row; the failure of a missing sub-verb,
/// or of one that no row built.
template <class V>
std::expected<V, std::string> read_sub_row(const Matches& m, std::span<const SubRow<V>> rows) {
  if (!m.sub) return std::unexpected("a subcommand is required but one was not provided");
  const auto& subs = m.command->subcommands;
  for (std::size_t i = 0; i < subs.size() && i < rows.size(); ++i)
    if (&subs[i] == m.sub->command) return rows[i].read(*m.sub);
  return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", m.subcommand));
}

}  // namespace plaxon::client
