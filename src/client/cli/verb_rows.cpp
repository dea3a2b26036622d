#include "client/cli/verb_rows.hpp"

#include "client/cli/read_records.hpp"
#include "client/cli/tree_parts.hpp"

namespace plaxon::client {
namespace {

template <class T, read::Read<T> (*F)(const Matches&)>
std::expected<Verb, std::string> as_verb(const Matches& m) {
  auto read = F(m);
  if (!read) return std::unexpected(std::move(read.error()));
  return Verb(std::move(*read));
}

constexpr VerbRow kVerbs[] = {
    {"open", &tree::build_open_command, &as_verb<OpenArgs, &read::open>},
    {"view", &tree::build_view_command, &as_verb<ViewArgs, &read::view>},
    {"tab", &tree::build_tab_command, &as_verb<TabArgs, &read::tab>},
    {"notify", &tree::build_notify_command, &as_verb<NotifyArgs, &read::notify>},
    {"agent", &tree::build_agent_command, &as_verb<AgentArgs, &read::agent>},
    {"skill", &tree::build_skill_command, &as_verb<SkillArgs, &read::skill>},
    {"sim", &tree::build_sim_command, &as_verb<SimArgs, &read::sim>},
    {"pair", &tree::build_pair_command, &as_verb<PairArgs, &read::pair>},
    {"server", &tree::build_server_command, &as_verb<ServerArgs, &read::server>},
    {"update", &tree::build_update_command, &as_verb<UpdateArgs, &read::update>},
    {"stdio", &tree::build_stdio_command, &as_verb<StdioArgs, &read::stdio>},
    {"version", &tree::build_version_command, &as_verb<VersionArgs, &read::version>},
    {"whoami", &tree::build_whoami_command, &as_verb<WhoamiArgs, &read::whoami>},
    {"completion", &tree::build_completion_command, &as_verb<CompletionArgs, &read::completion>},
};

}  // namespace

std::span<const VerbRow> verb_rows() { return kVerbs; }

}  // namespace plaxon::client
