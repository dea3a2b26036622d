// One row per verb of the client: its word, the builder of its command tree
// and the reader of its matches, in declaration order. A new verb is a row
// here, its record in records.hpp and its run function in dispatch.cpp.
#pragma once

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
};

std::span<const VerbRow> verb_rows();

}  // namespace plaxon::client
