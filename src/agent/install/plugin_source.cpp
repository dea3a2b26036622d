/*
 * Generates the JavaScript text of the status plugins from the manifest's events. plugin_source
 * picks the generator by dialect, and each one emits a header, the command to run and one handler
 * per event that calls `agent report` with the event's state. Manifest values enter the script
 * through script_string so that they form valid literals. The installer compares the result with
 * the file on disk, so equal input must give equal text, or every install would rewrite the
 * plugin.
 */
#include "agent/install/plugin_source.hpp"

#include <fmt/core.h>

#include "agent/install/hook_text.hpp"

namespace plaxon::agent {
namespace {

// Depth of the lines inside the event handler of `server` and the loop of `setup`; both nest
// equally deep, so one indent serves both.
constexpr std::string_view kEventIndent = "        ";

// An installed plugin whose text differs from the new source is replaced only if is_own_hook_text
// accepts it, so changes to the generated text must keep it recognisable.
std::string header(std::string_view lifecycle) {
  return fmt::format("// plaxon agent status — reports {} to plaxon.\n// Socket marker: agent-status.sock\n",
                     lifecycle);
}

/// `root?.a?.b` for a dot-separated path below `root`.
std::string optional_chain(std::string_view root, std::string_view path) {
  // The root `event?.properties` with the path `info.id` gives `event?.properties?.info?.id`. An
  // empty path gives the root alone.
  std::string out(root);
  while (!path.empty()) {
    const auto dot = path.find('.');
    out += "?.";
    out += path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return out;
}

// One manifest key serves both OpenCode entries, which keep the payload under different names.
// `properties.sessionID` is cut to `sessionID`, then becomes `event?.properties?.sessionID` in
// `server` and `event?.data?.sessionID` in `setup`.
std::string conversation_path(std::string_view key) {
  for (std::string_view prefix : {"properties.", "data."})
    if (key.starts_with(prefix)) return std::string(key.substr(prefix.size()));
  return std::string(key);
}

// One event line of an OpenCode entry; `part` is "properties" or "data".
std::string opencode_event_line(const AgentHooks& hooks, const HookEvent& event, std::string_view part, bool server) {
  const std::string object = fmt::format("event?.{}", part);
  std::string condition = fmt::format("event.type === {}", script_string(event.on));
  if (event.matcher) condition += fmt::format(" && {}?.status?.type === {}", object, script_string(*event.matcher));
  std::string call = fmt::format("report({}", script_string(event.state));
  if (hooks.conversation) call += ", " + optional_chain(object, conversation_path(*hooks.conversation));
  call += ")";
  // `server` handles one event per call and can return, whereas `setup` runs inside a loop over
  // all events, where a return would end the subscription; hence `continue`. Either way the first
  // matching line wins. The doubled braces are fmt escapes, not needed in the plain literals
  // elsewhere.
  if (server) return fmt::format("{}if ({}) return {};\n", kEventIndent, condition, call);
  return fmt::format("{}if ({}) {{ await {}; continue; }}\n", kEventIndent, condition, call);
}

std::string opencode_source(const AgentHooks& hooks, std::string_view cli) {
  // Conversations are tracked only when the manifest names a key for them; otherwise the script
  // reports bare states and needs no session sets.
  const bool tracked = hooks.conversation.has_value();
  std::string out = header("OpenCode session lifecycle");
  out += "import { $ } from \"bun\";\n\n";
  out += fmt::format("const PLAXON = {};\n", script_string(cli));
  out += "const SESSION = process.env.PLAXOND_SESSION_ID;\n";
  // `reporter` is a factory, so `server` and `setup` each hold session sets of their own.
  out += "const reporter = () => {\n";
  if (tracked) {
    // A session with a parent is a child, and its "done" is dropped so that a finished subtask
    // does not mark the whole agent as done. Only known root sessions are passed on with
    // --conversation; a session not yet seen still reports its state, without the id.
    out +=
        "  const roots = new Set();\n"
        "  const children = new Set();\n"
        "  const note = (id, parent) => {\n"
        "    if (!id) return;\n"
        "    if (parent) children.add(id);\n"
        "    else roots.add(id);\n"
        "  };\n"
        "  const forget = (id) => {\n"
        "    roots.delete(id);\n"
        "    children.delete(id);\n"
        "  };\n"
        "  const report = (state, conversation) => {\n"
        "    if (state === \"done\" && children.has(conversation)) return;\n"
        "    if (!SESSION) return;\n"
        "    if (roots.has(conversation))\n"
        "      return $`${PLAXON} agent report ${state} --conversation ${conversation}`.quiet().nothrow();\n"
        "    return $`${PLAXON} agent report ${state}`.quiet().nothrow();\n"
        "  };\n"
        "  return { note, forget, report };\n";
  } else {
    out +=
        "  const report = (state) => {\n"
        "    if (!SESSION) return;\n"
        "    return $`${PLAXON} agent report ${state}`.quiet().nothrow();\n"
        "  };\n"
        "  return { report };\n";
  }
  out += "};\n\n";
  out += "export const id = \"plaxon-status\";\n\n";
  const std::string unpack =
      tracked ? "const { note, forget, report } = reporter();" : "const { report } = reporter();";

  // Outside a plaxon session the plugin registers no handlers at all.
  out += "export const server = async () => {\n  if (!SESSION) return {};\n  " + unpack + "\n";
  out += "  return {\n    event: async ({ event }) => {\n";
  // These lines come before the manifest's, so the sets are kept up to date whichever events the
  // manifest lists.
  if (tracked) {
    out += std::string(kEventIndent) +
           "if (event.type === \"session.created\" || event.type === \"session.updated\") "
           "return note(event?.properties?.info?.id, event?.properties?.info?.parentID);\n";
    out += std::string(kEventIndent) +
           "if (event.type === \"session.deleted\") return forget(event?.properties?.info?.id);\n";
  }
  for (const HookEvent& event : hooks.events) out += opencode_event_line(hooks, event, "properties", true);
  out += "    },\n  };\n};\n\n";

  out += "export const setup = async (ctx) => {\n  if (!SESSION) return;\n  " + unpack + "\n";
  out += "  const abort = new AbortController();\n";
  // The loop is started without being awaited, so `setup` returns at once with the function that
  // aborts the subscription. The catch absorbs the rejection an abort or a failed subscription
  // causes.
  out += "  (async () => {\n";
  out += "    for await (const event of await ctx.event.subscribe({ signal: abort.signal })) {\n";
  if (tracked) {
    out +=
        std::string(kEventIndent) +
        "if (event.type === \"session.created\") { note(event?.data?.sessionID, event?.data?.parentID); continue; }\n";
    out += std::string(kEventIndent) +
           "if (event.type === \"session.deleted\") { forget(event?.data?.sessionID); continue; }\n";
  }
  for (const HookEvent& event : hooks.events) out += opencode_event_line(hooks, event, "data", false);
  out += "    }\n  })().catch(() => {});\n";
  out += "  return () => abort.abort();\n};\n";
  return out;
}

// With a conversation key, the command is put together at run time, because the session id is
// known only then. Without one, each handler carries the complete command from build_hook_command.
std::string pi_source(const AgentHooks& hooks, std::string_view cli) {
  std::string out = header("Pi turn lifecycle");
  out += "export default (pi) => {\n";
  if (hooks.conversation) {
    // Quoted twice: shell_quote for the `sh -c` line it becomes part of, then script_string for
    // the JavaScript literal. The other generators pass the command to a `$` template and need
    // only the second.
    out += fmt::format("  const PLAXON = {};\n", script_string(shell_quote(cli)));
    out += "  const SESSION = process.env.PLAXOND_SESSION_ID;\n";
    // The id is joined into a shell line, so only letters, digits, dot, underscore and hyphen are
    // let through. An id such as `a b` becomes empty and the state is reported without
    // --conversation. `|| true` keeps a failing report from showing up as a failed command.
    out +=
        "  const report = (state, ctx) => {\n"
        "    if (!SESSION) return;\n"
        "    const found = ctx?.sessionManager?.getSessionId?.();\n"
        "    const id = typeof found === \"string\" && /^[A-Za-z0-9._-]+$/.test(found) ? found : \"\";\n"
        "    const conversation = id ? \" --conversation \" + id : \"\";\n"
        "    return pi.exec(\"sh\", [\"-c\", PLAXON + \" agent report \" + state + conversation + \" 2>/dev/null || "
        "true\"]);\n"
        "  };\n";
    for (const HookEvent& event : hooks.events)
      out += fmt::format("  pi.on({}, (_event, ctx) => report({}, ctx));\n", script_string(event.on),
                         script_string(event.state));
  } else {
    for (const HookEvent& event : hooks.events)
      out += fmt::format("  pi.on({}, () => pi.exec(\"sh\", [\"-c\", {}]));\n", script_string(event.on),
                         script_string(build_hook_command(event.state, {}, HookDialect::pi, cli)));
  }
  out += "};\n";
  return out;
}

// Reports states only: a conversation key or matcher in the manifest has no effect here.
std::string amp_source(const AgentHooks& hooks, std::string_view cli) {
  std::string out = header("Amp turn lifecycle");
  out += "export default (amp) => {\n";
  out += fmt::format("  const PLAXON = {};\n", script_string(cli));
  out += "  const SESSION = process.env.PLAXOND_SESSION_ID;\n";
  out +=
      "  const report = (state) => {\n"
      "    if (!SESSION) return;\n"
      "    return amp.$`${PLAXON} agent report ${state}`.quiet().nothrow();\n"
      "  };\n";
  for (const HookEvent& event : hooks.events)
    out += fmt::format("  amp.on({}, () => report({}));\n", script_string(event.on), script_string(event.state));
  out += "};\n";
  return out;
}

}  // namespace

// None for dialects without a plugin, which install_plugin_hooks turns into a failed result. A new
// plugin dialect needs a case here and in plugin_files.
std::optional<std::string> plugin_source(const AgentHooks& hooks, std::string_view cli) {
  switch (hooks.dialect) {
    case HookDialect::opencode:
      return opencode_source(hooks, cli);
    case HookDialect::pi:
      return pi_source(hooks, cli);
    case HookDialect::amp:
      return amp_source(hooks, cli);
    default:
      return std::nullopt;
  }
}

}  // namespace plaxon::agent
