/*
 * Holds the table that links the word of each top-level verb to its command tree and its reader.
 * The readers return different record types, so as_verb wraps each one in a function of a single
 * signature that yields a Verb, and row stores that wrapper with the index of its record. The
 * table is built and checked at compile time, and verb_rows hands it out as a view.
 */
#include "client/cli/verb_rows.hpp"

#include "base/variant_rows.hpp"
#include "client/cli/read_records.hpp"
#include "client/cli/tree_parts.hpp"

namespace plaxon::client {
namespace {

// F is a template argument and not a parameter, so each pair of T and F becomes a plain function
// whose address fits VerbRow::read. A failed read keeps its message.
template <class T, read::Read<T> (*F)(const Matches&)>
std::expected<Verb, std::string> as_verb(const Matches& m) {
  auto read = F(m);
  if (!read) return std::unexpected(std::move(read.error()));
  return Verb(std::move(*read));
}

// The row of record T: the reader must yield T, so a row cannot read
// another verb's record.
template <class T, read::Read<T> (*F)(const Matches&)>
constexpr VerbRow row(std::string_view word, CommandDef (*tree)()) {
  return {word, tree, &as_verb<T, F>, alternative_index<Verb, T>()};
}

constexpr VerbRow kVerbs[] = {
    row<OpenArgs, &read::open>("open", &tree::build_open_command),
    row<ViewArgs, &read::view>("view", &tree::build_view_command),
    row<TabArgs, &read::tab>("tab", &tree::build_tab_command),
    row<NotifyArgs, &read::notify>("notify", &tree::build_notify_command),
    row<AgentArgs, &read::agent>("agent", &tree::build_agent_command),
    row<SkillArgs, &read::skill>("skill", &tree::build_skill_command),
    row<SimArgs, &read::sim>("sim", &tree::build_sim_command),
    row<PairArgs, &read::pair>("pair", &tree::build_pair_command),
    row<ServerArgs, &read::server>("server", &tree::build_server_command),
    row<UpdateArgs, &read::update>("update", &tree::build_update_command),
    row<StdioArgs, &read::stdio>("stdio", &tree::build_stdio_command),
    row<VersionArgs, &read::version>("version", &tree::build_version_command),
    row<WhoamiArgs, &read::whoami>("whoami", &tree::build_whoami_command),
    row<CompletionArgs, &read::completion>("completion", &tree::build_completion_command),
};

// Every record of Verb but External (a word that names no verb) has exactly
// one row, and every word names one verb.
constexpr bool rows_cover_the_verbs() {
  constexpr auto wanted = [](std::size_t i) -> std::size_t { return i == alternative_index<Verb, External>() ? 0 : 1; };
  if (!rows_cover<std::variant_size_v<Verb>>(
          kVerbs, [](const VerbRow& r) { return r.record; }, wanted))
    return false;
  // Compares each pair of rows once; j starts after i so that no row is held against itself.
  for (std::size_t i = 0; i < std::size(kVerbs); ++i)
    for (std::size_t j = i + 1; j < std::size(kVerbs); ++j)
      if (kVerbs[i].word == kVerbs[j].word) return false;
  return true;
}
static_assert(rows_cover_the_verbs(), "every verb record needs exactly one row, under a word of its own");

}  // namespace

// kVerbs has static storage, so the span stays valid for the whole run.
std::span<const VerbRow> verb_rows() { return kVerbs; }

}  // namespace plaxon::client
