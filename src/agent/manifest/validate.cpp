// Rule order matters: callers and tests rely on which message a manifest
// with several faults gets. Paths that the installers write to (hook file,
// hook directory, skills directory, configuration home) and event names
// that become script file names must not lead out of the agent's own
// directories, so ".." components, "~//" and unusable file names are refused;
// the same holds for the resume recipe's store, transcript name and discover
// root, which name files to read.
#include "agent/manifest/validate.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/core.h>

#include "agent/manifest/text.hpp"

namespace plaxon::agent {
namespace {

using Message = std::unexpected<std::string>;

// Builds the error side of a result. Message converts to whichever std::expected the calling
// reader returns, so one helper serves readers with different value types.
template <class... Args>
Message bad(fmt::format_string<Args...> format, Args&&... args) {
  return Message(fmt::format(format, std::forward<Args>(args)...));
}

// A key set to empty text counts as missing. Nothing is trimmed here, so a text of blanks is
// present; trimmed_nonempty is the stricter test.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Missing, empty and blank texts all become nullopt. The result is a copy, because the trimmed
// view points into the manifest's own string.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_ascii(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A ".." component, or "~//…", which home expansion turns into an
// absolute path outside the home directory.
bool leaves_directory(std::string_view path) { return path.starts_with("~//") || has_parent_component(path); }

// A slash would turn the name into a path, and a NUL byte would cut it short in system calls that
// take C strings.
bool usable_file_name(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string_view strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Compares the texts component by component, without expanding "~" or looking at the disk. With
// home "~/.agent", the path "~/.agent/hooks" lies inside, but "~/.agent-old" does not: the
// character at index 8 is "-" and not "/". The size test comes first so that this index stays in
// range.
bool lies_in(std::string_view path, std::string_view home) {
  path = strip_trailing_slashes(path);
  home = strip_trailing_slashes(home);
  if (path == home) return true;
  return path.size() > home.size() && path.substr(0, home.size()) == home && path[home.size()] == '/';
}

// The first non-empty key wins, in the order vector, asset, path, symbol; the others are then
// ignored without an error. With none of them set, the default AgentIcon is returned.
std::expected<AgentIcon, std::string> read_icon(const AgentManifest& m) {
  AgentIcon icon;
  if (!m.icon) return icon;
  const IconSpec& spec = *m.icon;
  if (present(spec.vector)) {
    std::string name = lower_ascii(*spec.vector);
    if (name != "claude" && name != "codex" && name != "grok")
      return bad("{}: unknown icon vector '{}'", m.id, *spec.vector);
    // The lower-cased name is stored, which read_tint relies on when it compares it with "claude".
    return AgentIcon{IconKind::vector, name};
  }
  if (present(spec.asset)) return AgentIcon{IconKind::asset, *spec.asset};
  if (present(spec.path)) return AgentIcon{IconKind::path, *spec.path};
  if (present(spec.symbol)) return AgentIcon{IconKind::symbol, *spec.symbol};
  return icon;
}

// Picks the dialect for a hook kind, or nullopt when the word does not fit. An absent word selects
// a default for json, toml and scripts, but plugin hooks have no default and must name one. A word
// that is set but empty is not absent, so it is refused for every kind.
std::optional<HookDialect> dialect_for(HookKind kind, const std::optional<std::string>& word) {
  std::string w = word ? lower_ascii(*word) : std::string();
  bool absent = !word.has_value();
  switch (kind) {
    case HookKind::json:
      // Three words share one dialect here: codex and grok hooks are handled as claude.
      if (absent || w == "claude" || w == "codex" || w == "grok") return HookDialect::claude;
      if (w == "cursor") return HookDialect::cursor;
      if (w == "copilot") return HookDialect::copilot;
      return std::nullopt;
    case HookKind::toml:
      if (absent || w == "kimi") return HookDialect::kimi;
      return std::nullopt;
    case HookKind::plugin:
      if (w == "opencode" || w == "opencode2") return HookDialect::opencode;
      if (w == "pi") return HookDialect::pi;
      if (w == "amp") return HookDialect::amp;
      return std::nullopt;
    case HookKind::scripts:
      if (absent || w == "cline") return HookDialect::cline;
      return std::nullopt;
  }
  return std::nullopt;
}

// These are the dialects for which "tool" and "promptTitle" are accepted, as names of fields in
// the JSON a hook gets on standard input.
bool reads_stdin_json(HookDialect d) {
  return d == HookDialect::claude || d == HookDialect::cursor || d == HookDialect::copilot;
}

// Splits at dots and requires each part to be a field name. For "a.b" the first round checks "a"
// and sets start to 2, the second finds no further dot and checks "b". Empty parts, as in "a..b",
// ".a" or "a.", fail because is_field_name refuses empty text.
bool is_key_path(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('.', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!is_field_name(part)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Returns the error message, so nullopt means the value is accepted. What counts as valid depends
// on the dialect: a single field name, a dotted path or one fixed word.
std::optional<std::string> check_conversation(const std::string& id, HookDialect d, const std::string& value) {
  switch (d) {
    case HookDialect::claude:
    case HookDialect::cursor:
    case HookDialect::copilot:
      if (!is_field_name(value))
        return fmt::format("{}: hook conversation must name a stdin JSON field, not '{}'", id, value);
      return std::nullopt;
    case HookDialect::opencode:
      if (!is_key_path(value)) return fmt::format("{}: hook conversation must be a dot key path, not '{}'", id, value);
      return std::nullopt;
    case HookDialect::pi:
      if (value != "context")
        return fmt::format("{}: hook conversation for this dialect must be 'context', not '{}'", id, value);
      return std::nullopt;
    // Of the dialects that dialect_for returns, kimi, amp and cline end up here.
    default:
      return fmt::format("{}: hook conversation is not supported for this dialect", id);
  }
}

// Like check_conversation, returns a message on failure and nullopt on success. The key is passed
// in only to name it in the message.
std::optional<std::string> check_input_field(const std::string& id, HookDialect d, std::string_view key,
                                             const std::string& value) {
  if (!reads_stdin_json(d)) return fmt::format("{}: hook {} is not supported for this dialect", id, key);
  if (!is_field_name(value)) return fmt::format("{}: hook {} must name a stdin JSON field, not '{}'", id, key, value);
  return std::nullopt;
}

// Validates in dependent steps: the type fixes the kind, the kind limits the dialect, and the
// dialect decides which input fields are allowed. The first broken rule ends the reading, and a
// manifest without hooks gives an empty optional, not an error.
std::expected<std::optional<AgentHooks>, std::string> read_hooks(const AgentManifest& m) {
  if (!m.hooks) return std::nullopt;
  const HookConfig& h = *m.hooks;
  const std::string& id = m.id;
  AgentHooks out;

  // Lower-casing makes "JSON" valid, and messages below show the lower-cased word.
  std::string type = h.type ? lower_ascii(*h.type) : "json";
  if (type == "json")
    out.kind = HookKind::json;
  else if (type == "toml")
    out.kind = HookKind::toml;
  else if (type == "plugin")
    out.kind = HookKind::plugin;
  else if (type == "scripts")
    out.kind = HookKind::scripts;
  else
    return bad("{}: unknown hook type '{}'", id, type);

  auto dialect = dialect_for(out.kind, h.dialect);
  if (!dialect)
    return bad("{}: hook dialect '{}' does not match type '{}'", id,
               h.dialect ? lower_ascii(*h.dialect) : std::string(), type);
  out.dialect = *dialect;

  // json and toml hooks need a file, plugin and scripts hooks a directory. The other key may still
  // be given, and is then checked and stored as well.
  bool wants_file = out.kind == HookKind::json || out.kind == HookKind::toml;
  if (wants_file && !present(h.file)) return bad("{}: {} hooks require 'file'", id, type);
  if (!wants_file && !present(h.dir)) return bad("{}: {} hooks require 'dir'", id, type);
  // Both paths are tested, whichever the kind needs, since both are copied into the result.
  for (const auto* path : {&h.file, &h.dir})
    if (*path && leaves_directory(**path))
      return bad("{}: hook path must not leave its directory, not '{}'", id, **path);
  out.file = h.file;
  out.dir = h.dir;

  // Blank text counts as not set. The trimmed value is both the one checked and the one stored,
  // here and for the two fields below.
  if (auto conversation = trimmed_nonempty(h.conversation)) {
    if (auto message = check_conversation(id, out.dialect, *conversation)) return Message(*message);
    out.conversation = conversation;
  }
  if (auto tool = trimmed_nonempty(h.tool)) {
    if (auto message = check_input_field(id, out.dialect, "tool", *tool)) return Message(*message);
    out.tool = tool;
  }
  if (auto title = trimmed_nonempty(h.prompt_title)) {
    if (auto message = check_input_field(id, out.dialect, "promptTitle", *title)) return Message(*message);
    out.prompt_title = title;
  }

  for (const HookEventConfig& e : h.events) {
    // "on" takes precedence whenever the key is set; "event" is consulted only when it is absent.
    const std::optional<std::string>& name = e.on ? e.on : e.event;
    if (!present(name)) return bad("{}: hook event is missing 'on'", id);
    // States must match exactly, unlike type and dialect, which are compared without regard to
    // case.
    if (e.state != "working" && e.state != "attention" && e.state != "done" && e.state != "idle")
      return bad("{}: invalid hook state '{}'", id, e.state);
    if (out.kind == HookKind::scripts && !usable_file_name(*name))
      return bad("{}: hook event '{}' cannot name a script file", id, *name);
    out.events.push_back(HookEvent{*name, e.state, e.matcher});
  }
  out.captures_transcript = h.captures_transcript.value_or(false);
  return out;
}

// No skills object means no directory, but an object whose dir is missing or blank is an error.
std::expected<std::optional<std::string>, std::string> read_skills(const AgentManifest& m) {
  if (!m.skills) return std::nullopt;
  auto dir = trimmed_nonempty(m.skills->dir);
  if (!dir) return bad("{}: skills require 'dir'", m.id);
  if (leaves_directory(*dir)) return bad("{}: skills dir must not leave its directory, not '{}'", m.id, *dir);
  return dir;
}

// Takes the results of read_hooks and read_skills because the configuration home must contain each
// path they produced. Both env and path are required once the object is there.
std::expected<std::optional<ConfigHome>, std::string> read_config_home(const AgentManifest& m,
                                                                       const std::optional<AgentHooks>& hooks,
                                                                       const std::optional<std::string>& skills_dir) {
  if (!m.config_home) return std::nullopt;
  const std::string& id = m.id;
  auto env = trimmed_nonempty(m.config_home->env);
  if (!env) return bad("{}: configHome requires 'env'", id);
  auto path = trimmed_nonempty(m.config_home->path);
  if (!path) return bad("{}: configHome requires 'path'", id);
  // The name was found non-empty above, which matters because all_of is true for an empty range.
  // Lower-case letters are refused.
  bool env_ok = std::all_of(env->begin(), env->end(),
                            [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
  if (!env_ok) return bad("{}: configHome env must name an environment variable, not '{}'", id, *env);
  if (!path->starts_with("~/")) return bad("{}: configHome path must start with '~/', not '{}'", id, *path);
  if (leaves_directory(*path)) return bad("{}: configHome path must not leave the home directory, not '{}'", id, *path);
  // Pointers avoid copying the strings and let null stand for a manifest without hooks. The loop
  // therefore tests twice: first the pointer, then whether the optional holds a path. With path
  // "~/.agent", a skills directory "~/.agent/skills" passes and "~/skills" is refused.
  std::array<const std::optional<std::string>*, 3> inside = {hooks ? &hooks->file : nullptr,
                                                             hooks ? &hooks->dir : nullptr, &skills_dir};
  for (const auto* candidate : inside)
    if (candidate && *candidate && !lies_in(**candidate, *path))
      return bad("{}: configHome path '{}' does not contain '{}'", id, *path, **candidate);
  return ConfigHome{*env, *path};
}

// An absent list is treated as an empty one. If both are empty the result is the same as for a
// missing object, so an entry never carries a pattern set without patterns.
std::optional<StatusPatterns> read_patterns(const std::optional<StatusSpec>& spec) {
  if (!spec) return std::nullopt;
  StatusPatterns out{spec->working.value_or(std::vector<std::string>{}),
                     spec->attention.value_or(std::vector<std::string>{})};
  if (out.working.empty() && out.attention.empty()) return std::nullopt;
  return out;
}

// The claude and pi presets supply a create argument and a store, while codex and opencode
// describe how to discover a session. "{id}" is kept as literal text here. An unknown word would
// yield an empty recipe, so read_resume must check the word before calling.
std::optional<ResumeRecipe> expand_preset(const std::string& preset) {
  ResumeRecipe r;
  if (preset == "claude") {
    r.create = "--session-id {id}";
    r.resume = "--resume {id}";
    r.store = SessionStore{"~/.claude/projects", StoreKind::file, "{id}.jsonl", std::nullopt};
  } else if (preset == "pi") {
    r.create = "--session-id {id}";
    r.resume = "--session-id {id}";
    r.store = SessionStore{"~/.pi/agent/sessions", StoreKind::file, "*_{id}.jsonl", std::nullopt};
    r.seed = "session-file";
  } else if (preset == "codex") {
    r.resume = "resume {id}";
    r.discover = SessionDiscovery{"~/.codex/sessions", "payload.id", "payload.cwd", DiscoverFormat::jsonl};
  } else if (preset == "opencode") {
    r.resume = "--session {id}";
    r.discover = SessionDiscovery{"~/.local/share/opencode/storage/session", "id", "directory", DiscoverFormat::json};
  }
  return r;
}

// Applies the rules to a hand-written recipe in the order store, discover, seed, then the conflict
// between create and discover; the first failure is returned.
std::expected<ResumeRecipe, std::string> read_resume_fields(const std::string& id, const ResumeFields& f) {
  ResumeRecipe r;
  // Past this test a present storeMatch guarantees a storeRoot, which the dereferences of
  // store_root below depend on.
  if (f.store_root.has_value() != f.store_match.has_value())
    return bad("{}: storeRoot and storeMatch must be set together", id);
  if (f.store_match) {
    // Splits at the first colon, so the pattern may hold further ones. "file:{id}.jsonl" has its
    // colon at 4 and gives the prefix "file" and the pattern "{id}.jsonl"; "file:" has nothing
    // after the colon and is refused.
    std::size_t colon = f.store_match->find(':');
    if (colon == std::string::npos || colon + 1 == f.store_match->size())
      return bad("{}: storeMatch must be 'dir:<pattern>' or 'file:<pattern>'", id);
    std::string prefix = f.store_match->substr(0, colon);
    std::string pattern = f.store_match->substr(colon + 1);
    if (prefix != "dir" && prefix != "file") return bad("{}: storeMatch must start with 'dir:' or 'file:'", id);
    // The message doubles its braces because fmt prints "{{" as a single brace; the search text is
    // not a format string and uses single ones.
    if (pattern.find("{id}") == std::string::npos) return bad("{}: storeMatch pattern must contain '{{id}}'", id);
    if (leaves_directory(*f.store_root))
      return bad("{}: storeRoot must not leave its directory, not '{}'", id, *f.store_root);
    // The pattern is relative to storeRoot, so an absolute one is refused along with ".."
    // components.
    if (pattern.starts_with('/') || leaves_directory(pattern))
      return bad("{}: storeMatch pattern must stay inside storeRoot, not '{}'", id, pattern);
    if (f.transcript_name && !usable_file_name(*f.transcript_name))
      return bad("{}: transcriptName must be a file name, not '{}'", id, *f.transcript_name);
    // The transcript name is kept as part of the store, so it is checked and used only when there
    // is one.
    r.store =
        SessionStore{*f.store_root, prefix == "dir" ? StoreKind::dir : StoreKind::file, pattern, f.transcript_name};
  }
  if (f.discover) {
    const DiscoverFields& d = *f.discover;
    std::string format = lower_ascii(d.format);
    if (format != "jsonl" && format != "json")
      return bad("{}: discover format must be 'jsonl' or 'json', not '{}'", id, d.format);
    // The JSON layer requires these keys to be present but lets empty strings through, so
    // emptiness is tested here. The format was already checked above.
    if (d.root.empty() || d.id.empty() || d.cwd.empty()) return bad("{}: discover requires root, format, id, cwd", id);
    if (leaves_directory(d.root)) return bad("{}: discover root must not leave its directory, not '{}'", id, d.root);
    r.discover = SessionDiscovery{d.root, d.id, d.cwd, format == "json" ? DiscoverFormat::json : DiscoverFormat::jsonl};
  }
  // The comparison is exact, and this is the same word the pi preset sets.
  if (f.seed && *f.seed != "session-file") return bad("{}: unknown resume seed mechanism '{}'", id, *f.seed);
  if (f.create && f.discover)
    return bad("{}: resume 'create' (pinned id) and 'discover' (found id) are mutually exclusive", id);
  r.create = f.create;
  r.resume = f.resume;
  r.seed = f.seed;
  return r;
}

// Handles both forms of the key: a preset word, in any letter case, or an object of fields. The
// word "none" gives the same result as leaving the key out.
std::expected<std::optional<ResumeRecipe>, std::string> read_resume(const AgentManifest& m) {
  if (!m.resume) return std::nullopt;
  if (const auto* word = std::get_if<std::string>(&m.resume->value)) {
    std::string preset = lower_ascii(*word);
    if (preset == "none") return std::nullopt;
    // This list must agree with the branches of expand_preset; a preset added there is refused
    // until it is named here too.
    if (preset != "claude" && preset != "pi" && preset != "codex" && preset != "opencode")
      return bad("{}: unknown resume preset '{}'", m.id, preset);
    return expand_preset(preset);
  }
  auto recipe = read_resume_fields(m.id, std::get<ResumeFields>(m.resume->value));
  if (!recipe) return Message(recipe.error());
  return std::optional<ResumeRecipe>(std::move(*recipe));
}

// A tint that is not six hexadecimal digits is no error; it is ignored and the default below
// applies. "d97757" and "#d97757" both become "#D97757", while "#abc" has only three digits and is
// passed over.
std::optional<std::string> read_tint(const AgentManifest& m, const AgentIcon& icon) {
  if (!m.icon) return std::nullopt;
  if (m.icon->tint) {
    std::string_view t = *m.icon->tint;
    if (t.starts_with('#')) t.remove_prefix(1);
    // The cast is needed because isxdigit and toupper are undefined for negative char values,
    // which bytes above 127 can be.
    if (t.size() == 6 &&
        std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      std::string out = "#";
      for (char c : t) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return out;
    }
  }
  // Only the claude vector icon has a default colour; other icons without a valid tint get none.
  if (icon.kind == IconKind::vector && icon.name == "claude") return "#D97757";
  return std::nullopt;
}

}  // namespace

// Runs the readers one after another and returns the first message, so moving a step changes which
// fault is reported. The id is checked first because the later messages begin with it. A reader's
// empty optional means the feature is not configured, which is different from its error.
std::expected<AgentEntry, std::string> validate_agent_manifest(const AgentManifest& m) {
  if (m.id.empty()) return bad("agent id is empty");
  if (m.name.empty()) return bad("{}: name is empty", m.id);

  AgentEntry entry;
  auto icon = read_icon(m);
  if (!icon) return Message(icon.error());
  entry.icon = std::move(*icon);

  auto hooks = read_hooks(m);
  if (!hooks) return Message(hooks.error());
  entry.hooks = std::move(*hooks);

  auto skills = read_skills(m);
  if (!skills) return Message(skills.error());
  entry.skills_dir = std::move(*skills);

  // Must follow the hooks and skills steps: it reads the values just stored in the entry, and with
  // empty ones it would check nothing.
  auto home = read_config_home(m, entry.hooks, entry.skills_dir);
  if (!home) return Message(home.error());
  entry.config_home = std::move(*home);

  // Screen patterns are dropped when the manifest has a hooks object, even one without events.
  // Title patterns are read either way.
  if (!m.hooks) entry.status = read_patterns(m.status);
  entry.title_status = read_patterns(m.title_status);

  entry.order = m.order.value_or(DEFAULT_AGENT_ORDER);
  entry.progress_status = m.progress_status.value_or(false);
  entry.id = m.id;
  entry.name = m.name;
  entry.command = m.command;
  entry.permission_bypass_flag = m.permission_bypass_flag;

  // Resume comes last among the readers that can fail, so its faults show only when the rest is
  // valid.
  auto resume = read_resume(m);
  if (!resume) return Message(resume.error());
  entry.resume = std::move(*resume);

  // Needs entry.icon from the first step, since the default colour depends on the icon chosen.
  entry.tint = read_tint(m, entry.icon);
  // installURL is used only when install is absent. An address that fails is_clean_address does
  // not reject the manifest; the entry is simply left without an install address.
  const std::optional<std::string>& install = m.install ? m.install : m.install_url;
  if (install && is_clean_address(*install)) entry.install_url = install;
  // Without a wire key the agent's id takes its place.
  entry.wire = m.wire.value_or(m.id);
  return entry;
}

}  // namespace plaxon::agent
