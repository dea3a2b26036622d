// Built-in manifest texts. They go through the same reader and validation
// as the user's files.
#include "agent/manifest/builtin.hpp"

namespace plaxon::agent {
namespace {

// With no command, this entry counts as present unless an override supplies one, and
// find_session_agent can reach it only by id. Order 0 sorts it ahead of the other built-ins.
constexpr std::string_view kTerminal = R"json({
  "id": "terminal", "name": "Terminal", "order": 0, "wire": "terminal",
  "resume": "none"
})json";

// Both directories lie under ~/.config, so expand_home_path moves them with XDG_CONFIG_HOME: when
// that is /x, the plugins directory becomes /x/amp/plugins. The two events bracket a run, from
// working to done.
constexpr std::string_view kAmp = R"json({
  "id": "amp", "name": "Amp", "order": 50, "wire": "amp", "command": "amp",
  "install": "https://ampcode.com/manual",
  "icon": {"asset": "amp-favicon"},
  "skills": {"dir": "~/.config/agents/skills"},
  "hooks": {
    "type": "plugin", "dir": "~/.config/amp/plugins", "dialect": "amp",
    "events": [
      {"on": "agent.start", "state": "working"},
      {"on": "agent.end", "state": "done"}
    ]
  }
})json";

// The command differs from the id. Overrides are looked up under "antigravity", while the PATH
// search and the foreground match use "agy". No hooks or status patterns are given.
constexpr std::string_view kAntigravity = R"json({
  "id": "antigravity", "name": "Antigravity", "order": 80, "wire": "antigravity", "command": "agy",
  "install": "https://antigravity.google/download",
  "icon": {"asset": "antigravity-favicon"},
  "skills": {"dir": "~/.gemini/antigravity/skills"}
})json";

// The id "claudeCode" differs from the wire name and the command, and ids are compared exactly, so
// overrides and replacing user manifests must use this spelling. The skills directory and the hook
// file both lie under the configHome path, which lets the variable move them together. The title
// pattern wants one Braille or quarter-circle glyph at the very start, followed by a space.
constexpr std::string_view kClaude = R"json({
  "id": "claudeCode", "name": "Claude Code", "order": 10, "wire": "claude", "command": "claude",
  "permissionBypassFlag": "--dangerously-skip-permissions",
  "install": "https://docs.anthropic.com/en/docs/claude-code/setup",
  "icon": {"vector": "claude"},
  "configHome": {"env": "CLAUDE_CONFIG_DIR", "path": "~/.claude"},
  "skills": {"dir": "~/.claude/skills"},
  "hooks": {
    "type": "json", "file": "~/.claude/settings.json", "dialect": "claude",
    "capturesTranscript": true, "tool": "tool_name",
    "events": [{"on": "PreToolUse", "state": "working", "matcher": "*"}]
  },
  "titleStatus": {"working": ["^[⠀-⣿◐-◓] "]},
  "resume": "claude"
})json";

// Hooks are scripts in a directory here, not entries in one settings file. Starting, resuming,
// prompting and both tool events all mean working. A cancelled task is mapped to done just like a
// completed one, so cancelling does not leave the state at working.
constexpr std::string_view kCline = R"json({
  "id": "cline", "name": "Cline", "order": 88, "wire": "cline", "command": "cline",
  "install": "https://docs.cline.bot/cline-cli/overview",
  "icon": {"asset": "cline-favicon"},
  "skills": {"dir": "~/.cline/skills"},
  "hooks": {
    "type": "scripts", "dir": "~/.cline/hooks", "dialect": "cline",
    "events": [
      {"on": "TaskStart", "state": "working"},
      {"on": "TaskResume", "state": "working"},
      {"on": "UserPromptSubmit", "state": "working"},
      {"on": "PreToolUse", "state": "working"},
      {"on": "PostToolUse", "state": "working"},
      {"on": "TaskComplete", "state": "done"},
      {"on": "TaskCancel", "state": "done"}
    ]
  }
})json";

// The working pattern accepts a spinner glyph only when it stands alone, with a space or the
// title's edge on each side: "⠋ build" matches and "a⠋b" does not. The events list is empty, so
// the manifest itself maps no hook event to a state.
constexpr std::string_view kCodex = R"json({
  "id": "codex", "name": "Codex", "order": 20, "wire": "codex", "command": "codex",
  "permissionBypassFlag": "--dangerously-bypass-approvals-and-sandbox",
  "install": "https://github.com/openai/codex#installing-and-running-codex-cli",
  "icon": {"vector": "codex"},
  "configHome": {"env": "CODEX_HOME", "path": "~/.codex"},
  "skills": {"dir": "~/.codex/skills"},
  "hooks": {"type": "json", "file": "~/.codex/hooks.json", "dialect": "codex", "events": []},
  "titleStatus": {
    "working": ["(?:^| )[⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏](?: |$)"],
    "attention": ["Action Required"]
  },
  "resume": "codex"
})json";

// The hook file is one named for this program inside a hooks directory, under the configHome path
// like the skills directory. A fresh session is idle until a prompt arrives. Both tool events
// repeat working, and Stop ends the turn as done.
constexpr std::string_view kCopilot = R"json({
  "id": "copilot", "name": "Copilot", "order": 65, "wire": "copilot", "command": "copilot",
  "permissionBypassFlag": "--allow-all-tools",
  "install": "https://github.com/github/copilot-cli#installation",
  "icon": {"asset": "copilot-favicon"},
  "configHome": {"env": "COPILOT_HOME", "path": "~/.copilot"},
  "skills": {"dir": "~/.copilot/skills"},
  "hooks": {
    "type": "json", "file": "~/.copilot/hooks/plaxon.json", "dialect": "copilot",
    "conversation": "session_id", "tool": "tool_name", "promptTitle": "prompt",
    "events": [
      {"on": "SessionStart", "state": "idle"},
      {"on": "UserPromptSubmit", "state": "working"},
      {"on": "PreToolUse", "state": "working"},
      {"on": "PostToolUse", "state": "working"},
      {"on": "Stop", "state": "done"}
    ]
  }
})json";

// State comes from text patterns and progress, as there are no hooks. The raw string keeps both
// backslashes, JSON reading turns each pair into one, and the regex then sees \. as a literal dot.
// A single backslash in \\b would reach JSON as a backspace instead of a word boundary. The last
// working pattern matches "Working..." and "Working!" but not "Working" alone.
constexpr std::string_view kCrush = R"json({
  "id": "crush", "name": "Crush", "order": 85, "wire": "crush", "command": "crush",
  "permissionBypassFlag": "--yolo",
  "install": "https://github.com/charmbracelet/crush#installation",
  "icon": {"asset": "crush-favicon"},
  "skills": {"dir": "~/.config/crush/skills"},
  "status": {
    "working": ["Waiting for tool response", "Brrrrr\\.\\.\\.", "Prrrrrrrr\\.\\.\\.",
                "Processing\\.\\.\\.", "Thinking\\.\\.\\.", "\\bWorking(\\.\\.\\.|!)"],
    "attention": ["Permission Required", "Allow for Session"]
  },
  "progressStatus": true
})json";

// The command is "cursor-agent", not the id, so that is the name searched for on PATH. Event names
// start with a lower-case letter here, unlike the similar ones in other manifests. A finished
// subagent still means working, because only "stop" ends the turn.
constexpr std::string_view kCursor = R"json({
  "id": "cursor", "name": "Cursor", "order": 60, "wire": "cursor", "command": "cursor-agent",
  "install": "https://cursor.com/cli",
  "icon": {"asset": "cursor-favicon"},
  "skills": {"dir": "~/.cursor/skills"},
  "hooks": {
    "type": "json", "file": "~/.cursor/hooks.json", "dialect": "cursor",
    "events": [
      {"on": "beforeSubmitPrompt", "state": "working"},
      {"on": "preToolUse", "state": "working"},
      {"on": "postToolUse", "state": "working"},
      {"on": "subagentStop", "state": "working"},
      {"on": "stop", "state": "done"}
    ]
  }
})json";

// Uses the "claude" hook dialect with a settings file of its own, so a change to that dialect
// reaches this entry too. The tool events carry no matcher, which leaves the optional field of
// HookEvent unset.
constexpr std::string_view kDroid = R"json({
  "id": "droid", "name": "Droid", "order": 55, "wire": "droid", "command": "droid",
  "permissionBypassFlag": "--skip-permissions-unsafe",
  "install": "https://docs.factory.ai/cli/getting-started/quickstart",
  "icon": {"asset": "droid-favicon"},
  "skills": {"dir": "~/.factory/skills"},
  "hooks": {
    "type": "json", "file": "~/.factory/settings.json", "dialect": "claude",
    "capturesTranscript": true, "conversation": "session_id", "tool": "tool_name",
    "events": [
      {"on": "SessionStart", "state": "idle"},
      {"on": "UserPromptSubmit", "state": "working"},
      {"on": "PreToolUse", "state": "working"},
      {"on": "PostToolUse", "state": "working"},
      {"on": "Stop", "state": "done"}
    ]
  }
})json";

// The resume recipe is spelled out as an object, with {id} as the placeholder: id 7f gives
// "--session-id 7f" on creation and "--resume 7f" later. The stored session is matched as a
// directory named by the id, and transcriptName names the file for its transcript. Title patterns
// cover attention only.
constexpr std::string_view kGrok = R"json({
  "id": "grok", "name": "Grok", "order": 95, "wire": "grok", "command": "grok",
  "permissionBypassFlag": "--yolo",
  "install": "https://github.com/superagent-ai/grok-cli#installation",
  "icon": {"vector": "grok"},
  "configHome": {"env": "GROK_HOME", "path": "~/.grok"},
  "skills": {"dir": "~/.grok/skills"},
  "hooks": {
    "type": "json", "file": "~/.grok/hooks/plaxon.json", "dialect": "grok",
    "conversation": "sessionId",
    "events": [
      {"on": "SessionStart", "state": "idle"},
      {"on": "UserPromptSubmit", "state": "working"},
      {"on": "PreToolUse", "state": "working"},
      {"on": "PostToolUse", "state": "working"},
      {"on": "Stop", "state": "done"}
    ]
  },
  "titleStatus": {"attention": ["Action Required"]},
  "progressStatus": true,
  "resume": {
    "create": "--session-id {id}", "resume": "--resume {id}",
    "storeRoot": "~/.grok/sessions", "storeMatch": "dir:{id}",
    "transcriptName": "chat_history.jsonl"
  }
})json";

// Only the skills directory depends on the configHome variable: with HERMES_HOME set to /x it
// becomes /x/skills. The manifest gives no hooks, patterns or progress flag, so it offers no
// source of working or done states.
constexpr std::string_view kHermes = R"json({
  "id": "hermes", "name": "Hermes", "order": 90, "wire": "hermes", "command": "hermes",
  "install": "https://github.com/NousResearch/hermes-agent#installation",
  "icon": {"asset": "hermes-favicon"},
  "configHome": {"env": "HERMES_HOME", "path": "~/.hermes"},
  "skills": {"dir": "~/.hermes/skills"}
})json";

// The hooks go into a TOML file, unlike the JSON files, plugins and scripts of the other
// built-ins. Interrupt is mapped to done beside Stop, so an interrupted turn does not remain
// working. No tool events are listed.
constexpr std::string_view kKimi = R"json({
  "id": "kimi", "name": "Kimi", "order": 70, "wire": "kimi", "command": "kimi",
  "install": "https://github.com/MoonshotAI/kimi-cli#installation",
  "icon": {"asset": "kimi-favicon"},
  "configHome": {"env": "KIMI_CODE_HOME", "path": "~/.kimi-code"},
  "skills": {"dir": "~/.kimi-code/skills"},
  "hooks": {
    "type": "toml", "file": "~/.kimi-code/config.toml", "dialect": "kimi",
    "events": [
      {"on": "UserPromptSubmit", "state": "working"},
      {"on": "Stop", "state": "done"},
      {"on": "Interrupt", "state": "done"}
    ]
  }
})json";

// "session.status" appears twice and the matcher tells the two apart: busy means working, idle
// means done. Both are needed, since one event name carries both states. Success, failure and
// interruption all end as done. A permission request raises attention, and the reply puts the
// state back to working.
constexpr std::string_view kOpencode = R"json({
  "id": "opencode", "name": "OpenCode", "order": 30, "wire": "opencode", "command": "opencode",
  "permissionBypassFlag": "--auto",
  "install": "https://opencode.ai/docs/#install",
  "icon": {"asset": "opencode-favicon"},
  "skills": {"dir": "~/.config/opencode/skills"},
  "hooks": {
    "type": "plugin", "dir": "~/.config/opencode/plugins", "dialect": "opencode",
    "conversation": "sessionID",
    "events": [
      {"on": "session.status", "state": "working", "matcher": "busy"},
      {"on": "session.status", "state": "done", "matcher": "idle"},
      {"on": "session.execution.started", "state": "working"},
      {"on": "session.execution.succeeded", "state": "done"},
      {"on": "session.execution.failed", "state": "done"},
      {"on": "session.execution.interrupted", "state": "done"},
      {"on": "permission.asked", "state": "attention"},
      {"on": "permission.replied", "state": "working"}
    ]
  },
  "resume": "opencode"
})json";

// The recipe has no "create" because it uses "discover", and a ResumeRecipe never holds both. The
// session id is found afterwards in the JSONL files under the given root, through the "id" and
// "cwd" keys, and then fills {id} in the resume flag.
constexpr std::string_view kOmp = R"json({
  "id": "omp", "name": "omp", "order": 45, "wire": "omp", "command": "omp",
  "permissionBypassFlag": "--auto-approve",
  "install": "https://github.com/can1357/oh-my-pi#installation",
  "icon": {"asset": "omp-favicon"},
  "skills": {"dir": "~/.omp/agent/skills"},
  "resume": {
    "resume": "--resume {id}",
    "discover": {"root": "~/.omp/agent/sessions", "format": "jsonl", "id": "id", "cwd": "cwd"}
  }
})json";

// The plugin hook lists no events, so this text alone maps nothing to a state. "resume" is a plain
// string here, while other manifests give an object with its flags and store.
constexpr std::string_view kPi = R"json({
  "id": "pi", "name": "Pi", "order": 40, "wire": "pi", "command": "pi",
  "install": "https://github.com/badlogic/pi-mono/tree/main/packages/coding-agent#installation",
  "icon": {"asset": "pi-favicon"},
  "skills": {"dir": "~/.pi/agent/skills"},
  "hooks": {"type": "plugin", "dir": "~/.pi/agent/extensions", "dialect": "pi", "events": []},
  "resume": "pi"
})json";

// Shares the "claude" hook dialect but matches every tool explicitly with "*". The title patterns
// test only the first character: ◐ for working, ✳ for attention. A session with id 42 is stored as
// chats/42.jsonl, matched beneath ~/.qwen/tmp, and the same id fills both the create and resume
// flags.
constexpr std::string_view kQwen = R"json({
  "id": "qwen", "name": "Qwen Code", "order": 75, "wire": "qwen", "command": "qwen",
  "permissionBypassFlag": "--yolo",
  "install": "https://github.com/QwenLM/qwen-code#installation",
  "icon": {"asset": "qwen-favicon"},
  "skills": {"dir": "~/.qwen/skills"},
  "hooks": {
    "type": "json", "file": "~/.qwen/settings.json", "dialect": "claude",
    "capturesTranscript": true, "conversation": "session_id", "tool": "tool_name",
    "promptTitle": "prompt",
    "events": [
      {"on": "SessionStart", "state": "idle"},
      {"on": "UserPromptSubmit", "state": "working"},
      {"on": "PreToolUse", "state": "working", "matcher": "*"},
      {"on": "PostToolUse", "state": "working", "matcher": "*"},
      {"on": "Stop", "state": "done"}
    ]
  },
  "titleStatus": {"working": ["^◐"], "attention": ["^✳"]},
  "resume": {
    "create": "--session-id {id}", "resume": "--resume {id}",
    "storeRoot": "~/.qwen/tmp", "storeMatch": "file:chats/{id}.jsonl"
  }
})json";

// A manifest constant takes effect only once it is listed here. The position decides reading
// order, not display order, because the loader sorts by each entry's "order" and id afterwards.
// Ids should stay distinct: a later duplicate would replace the earlier one in the merged list
// while both remained in built_in.
constexpr BuiltinManifest kManifests[] = {
    {"terminal.json", kTerminal},      {"agents/amp.json", kAmp},           {"agents/antigravity.json", kAntigravity},
    {"agents/claude.json", kClaude},   {"agents/cline.json", kCline},       {"agents/codex.json", kCodex},
    {"agents/copilot.json", kCopilot}, {"agents/crush.json", kCrush},       {"agents/cursor.json", kCursor},
    {"agents/droid.json", kDroid},     {"agents/grok.json", kGrok},         {"agents/hermes.json", kHermes},
    {"agents/kimi.json", kKimi},       {"agents/opencode.json", kOpencode}, {"agents/omp.json", kOmp},
    {"agents/pi.json", kPi},           {"agents/qwen.json", kQwen},
};

}  // namespace

// The array has static storage, so the span and the views in it stay valid for the whole process.
// The span takes its length from the array.
std::span<const BuiltinManifest> builtin_manifests() { return kManifests; }

}  // namespace plaxon::agent
