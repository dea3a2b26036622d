// Turning the parser's matches into the records of the command line.
#pragma once

#include <expected>
#include <string>

#include "client/cli/parser.hpp"
#include "client/cli/records.hpp"

namespace plaxon::client {

/// The `Verb` of a line that holds a verb word (or a first word that names
/// none). The failure is the reason, reported like a parse failure.
std::expected<Verb, std::string> parse_command_line(const Matches& root);

namespace read {
template <class T>
using Read = std::expected<T, std::string>;

// One reader per verb.
Read<OpenArgs> open(const Matches& m);
Read<ViewArgs> view(const Matches& m);
Read<NotifyArgs> notify(const Matches& m);
Read<AgentArgs> agent(const Matches& m);
Read<SkillArgs> skill(const Matches& m);
Read<PairArgs> pair(const Matches& m);
Read<UpdateArgs> update(const Matches& m);
Read<StdioArgs> stdio(const Matches& m);
Read<VersionArgs> version(const Matches& m);
Read<WhoamiArgs> whoami(const Matches& m);
Read<CompletionArgs> completion(const Matches& m);
Read<TabArgs> tab(const Matches& m);
Read<SimArgs> sim(const Matches& m);
Read<ServerArgs> server(const Matches& m);
Read<CreateArgs> create_args(const Matches& m);
Read<AttachArgs> attach_args(const Matches& m);

}  // namespace read

}  // namespace plaxon::client
