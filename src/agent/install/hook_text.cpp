/*
 * Builds the shell line an installed hook runs and recognises such lines again later.
 * build_hook_command quotes the client path, adds the flags that hook_options took from an entry,
 * and closes with a tail and a version tag. is_own_hook_text then finds the line by its report
 * verb, so the verb written here and kReportVerb must stay the same text.
 */
#include "agent/install/hook_text.hpp"

#include <fmt/core.h>

#include "json/writer.hpp"

namespace plaxon::agent {
HookOptions hook_options(const AgentHooks& hooks) {
  return HookOptions{hooks.captures_transcript, hooks.conversation, hooks.tool, hooks.prompt_title};
}

std::string build_hook_command(std::string_view state, const HookOptions& options, HookDialect dialect,
                               std::string_view cli) {
  std::string out = shell_quote(cli);
  out += " agent report ";
  out += state;
  if (options.captures_transcript) out += " --transcript";
  if (options.conversation) out += " --conversation-from " + *options.conversation;
  if (options.tool) out += " --tool-from " + *options.tool;
  if (options.prompt_title) out += " --prompt-title-from " + *options.prompt_title;
  // Either tail ends with status 0 when the client is missing or fails; the cursor one also prints
  // an empty JSON object in place of the reply.
  if (dialect == HookDialect::cursor)
    out += " --reply 2>/dev/null || printf '{}'";
  else
    out += " 2>/dev/null || true";
  // The tag is a shell comment, so it must stay last: a flag appended after it would be ignored.
  out += fmt::format(" # plaxon-hooks v{}", kHookVersion);
  return out;
}

bool is_own_hook_text(std::string_view text) {
  return text.find(kReportVerb) != std::string_view::npos || text.find(kSocketMarker) != std::string_view::npos ||
         text.find(kOlderHookForm) != std::string_view::npos;
}

bool mentions_other_tool(std::string_view text) {
  return text.find("TALVEN_HOME_DIR") != std::string_view::npos ||
         text.find("TALVEN_AGENT_ID") != std::string_view::npos;
}

std::string shell_quote(std::string_view text) { return "'" + escape_single_quotes(text) + "'"; }

std::string script_string(std::string_view text) { return json::quote(text, {.slash = true}); }

}  // namespace plaxon::agent
