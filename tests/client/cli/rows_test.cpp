// The verb and sub-verb rows: each sub-verb the tree shows is read by the
// row that built it, whatever its position.
#include <gtest/gtest.h>

#include <string>

#include "client/cli/read_records.hpp"
#include "client/cli/tree.hpp"

namespace plaxon::client {
namespace {

constexpr std::string_view kMissing = "the following required argument was not provided: ";

// Matches of `root verb sub [subsub]` with no arguments given.
Matches line_of(std::initializer_list<const CommandDef*> path) {
  Matches top;
  Matches* level = &top;
  auto it = path.begin();
  level->command = *it;
  for (++it; it != path.end(); ++it) {
    level->subcommand = (*it)->name;
    level->sub = std::make_unique<Matches>();
    level = level->sub.get();
    level->command = *it;
  }
  return top;
}

// A reader fails on an empty line only for a value it must have: one its own
// tree declares. A reader of another sub-verb names an argument that tree
// lacks, and a sub-verb no row built is not recognized.
void expect_read_by_own_row(const Matches& line, const CommandDef& leaf, const std::string& where) {
  const auto verb = parse_command_line(line);
  if (verb) return;
  ASSERT_TRUE(verb.error().starts_with(kMissing)) << where << ": " << verb.error();
  const std::string id = verb.error().substr(kMissing.size());
  EXPECT_NE(leaf.find_arg(id), nullptr) << where << " reads '" << id << "', which its tree does not declare";
}

TEST(SubVerbRows, EverySubVerbIsReadByItsOwnRow) {
  const CommandDef root = build_root_command();
  int leaves = 0;
  for (const CommandDef& verb : root.subcommands)
    for (const CommandDef& sub : verb.subcommands) {
      if (sub.subcommands.empty()) {
        expect_read_by_own_row(line_of({&root, &verb, &sub}), sub, verb.name + " " + sub.name);
        ++leaves;
        continue;
      }
      for (const CommandDef& leaf : sub.subcommands) {
        expect_read_by_own_row(line_of({&root, &verb, &sub, &leaf}), leaf,
                               verb.name + " " + sub.name + " " + leaf.name);
        ++leaves;
      }
    }
  // tab 11, agent 3, skill 3, sim 18, server 11 and tailscale 4 and service 3.
  EXPECT_EQ(leaves, 11 + 3 + 3 + 18 + 11 + 4 + 3);
}

}  // namespace
}  // namespace plaxon::client
