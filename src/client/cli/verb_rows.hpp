// One row per verb of the client: its word, the builder of its command tree
// (its options, values and help) and the reader of its matches into its
// record, in declaration order. The record is also how the client finds the
// verb's code: dispatch.cpp has one run function per alternative of Verb,
// and the compiler refuses a record without one. A new verb is its record in
// records.hpp (an alternative of Verb), its tree and reader, one row here
// and its run function; verb_rows.cpp checks at compile time that every
// record has exactly one row and that no two rows share a word.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "client/cli/command.hpp"
#include "client/cli/parser.hpp"
#include "client/cli/records.hpp"

namespace plaxon::client {

struct VerbRow {
  std::string_view word;
  CommandDef (*tree)();
  std::expected<Verb, std::string> (*read)(const Matches& m);
  std::size_t record = std::variant_size_v<Verb>;  // the alternative of Verb that `read` yields
};

std::span<const VerbRow> verb_rows();

}  // namespace plaxon::client
