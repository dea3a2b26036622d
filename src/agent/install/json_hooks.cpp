/*
 * Merges status hook entries into an agent's JSON settings and takes them out again. Both
 * directions resolve the target path, read the file through read_json_settings, strip old entries
 * from the "hooks" object and write only when the text differs. The text that was read travels
 * along with the parsed document down to write_if_unchanged, so a file edited in between is
 * reported and not overwritten. Installing strips the other tool's entries as well, while removal
 * takes out only the installer's own.
 */
#include "agent/install/json_hooks.hpp"

#include <set>

#include <fmt/core.h>

#include "agent/install/hook_text.hpp"
#include "agent/install/owned_files.hpp"
#include "agent/install/settings_writer.hpp"
#include "agent/machine/paths.hpp"

namespace plaxon::agent {
namespace fs = std::filesystem;
namespace {

struct JsonTarget {
  fs::path path;
  // Set when the file is named plaxon.json. Uninstalling then deletes the file once nothing is
  // left in it, while a shared settings file stays even when empty.
  bool dedicated = false;
  std::optional<fs::path> legacy;
};

// Fails when the manifest names no file or the path cannot be resolved. context.shell is
// dereferenced unchecked, so the caller must have set it.
std::expected<JsonTarget, std::string> resolve_target(const AgentEntry& entry, const AgentHooks& hooks,
                                                      const InstallContext& context) {
  if (!hooks.file) return std::unexpected("incomplete JSON hook manifest");
  auto resolved = resolve_config_path(entry, *hooks.file, *context.shell);
  if (!resolved) return std::unexpected(resolved.error());
  JsonTarget target{fs::path(*resolved), false, std::nullopt};
  target.dedicated = target.path.filename() == "plaxon.json";
  // The legacy file is looked for beside the dedicated one: x/plaxon.json gives
  // x/plaxon-status.json. Shared settings files have none.
  if (target.dedicated) target.legacy = target.path.parent_path() / "plaxon-status.json";
  return target;
}

// Linear search that returns the first match. The pointer goes stale once members are added to or
// erased from the object.
json::Value* find_member(json::Object& object, std::string_view key) {
  for (auto& [name, value] : object)
    if (name == key) return &value;
  return nullptr;
}

void set_member(json::Object& object, std::string_view key, json::Value value) {
  if (auto* existing = find_member(object, key))
    *existing = std::move(value);
  else
    object.emplace_back(std::string(key), std::move(value));
}

void erase_member(json::Object& object, std::string_view key) {
  std::erase_if(object, [&](const json::Member& m) { return m.first == key; });
}

// find_member sees only the first of two equal keys, so a merge into such a document could edit
// the wrong one. Keys are compared within one object: {"a":{"a":1}} passes, {"a":1,"a":2} does
// not.
bool has_repeated_key(const json::Value& value) {
  if (const auto* array = value.array()) {
    for (const auto& item : *array)
      if (has_repeated_key(item)) return true;
  } else if (const auto* object = value.object()) {
    std::set<std::string_view> seen;
    for (const auto& [name, member] : *object)
      if (!seen.insert(name).second || has_repeated_key(member)) return true;
  }
  return false;
}

// An entry matches when its own "command" string does, or, without one,
// when a command of its "hooks" array does.
template <class Test>
bool entry_matches(const json::Value& entry, Test test) {
  const auto* object = entry.object();
  if (!object) return false;
  // A string "command" settles the matter alone: when it fails the test, the "hooks" array is not
  // looked at.
  if (const auto* command = entry.find("command"); command && command->string()) return test(*command->string());
  if (const auto* hooks = entry.find("hooks"); hooks && hooks->array())
    for (const auto& hook : *hooks->array())
      if (const auto* command = hook.find("command"); command && command->string() && test(*command->string()))
        return true;
  return false;
}

bool is_own_entry(const json::Value& entry) {
  return entry_matches(entry, [](std::string_view t) { return is_own_hook_text(t); });
}
bool is_other_tool_entry(const json::Value& entry) {
  return entry_matches(entry, [](std::string_view t) { return mentions_other_tool(t); });
}

/// Drops the installer's entries (and the other tool's when asked) from
/// every array member; arrays left empty go.
void strip_hooks(json::Object& hooks, bool other_tool_too) {
  // Erasing yields the iterator to the next member, so the loop steps forward itself only when it
  // keeps one.
  for (auto it = hooks.begin(); it != hooks.end();) {
    auto* array = std::get_if<json::Array>(&it->second.data);
    // Members that are not arrays are left as they are.
    if (!array) {
      ++it;
      continue;
    }
    const std::size_t before = array->size();
    std::erase_if(*array,
                  [&](const json::Value& e) { return is_own_entry(e) || (other_tool_too && is_other_tool_entry(e)); });
    // Only an array emptied here goes. One own entry takes the size from 1 to 0 and drops the
    // event, while an array that was already [] keeps its size and stays.
    if (array->size() != before && array->empty())
      it = hooks.erase(it);
    else
      ++it;
  }
}

json::Value string_value(std::string text) { return json::Value{std::move(text)}; }

// Builds one entry in the shape the dialect expects. Claude nests it as
// {"hooks":[{"type":"command","command":"..."}]} with an optional "matcher" beside the array,
// Cursor takes a bare {"command":"..."}, and the rest get "type" and "command" side by side. The
// matcher is used by the Claude shape alone. entry_matches must be able to find the command in
// each shape, or a later run could not strip it.
json::Value hook_entry(HookDialect dialect, const HookEvent& event, std::string command) {
  json::Object entry;
  if (dialect == HookDialect::claude) {
    json::Object hook{{"type", string_value("command")}, {"command", string_value(std::move(command))}};
    entry.emplace_back("hooks", json::Value{json::Array{json::Value{std::move(hook)}}});
    if (event.matcher) entry.emplace_back("matcher", string_value(*event.matcher));
  } else if (dialect == HookDialect::cursor) {
    entry.emplace_back("command", string_value(std::move(command)));
  } else {
    entry.emplace_back("type", string_value("command"));
    entry.emplace_back("command", string_value(std::move(command)));
  }
  return json::Value{std::move(entry)};
}

/// Writes `text` unless it equals what was read; nothing or the message.
WriteOutcome write_settings(const fs::path& path, const std::string& text, const std::optional<std::string>& read) {
  if (read && *read == text) return {};
  // An absent `read` means no file was there, and the write then goes ahead only if there is still
  // none.
  return write_if_unchanged(path, text, read);
}

}  // namespace

SettingsRead read_json_settings(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return NoSettings{};
  auto text = read_text_file(path);
  if (!text) return UnparseableSettings{};
  // The empty string is kept apart from "no file", because the check before the write compares
  // against exactly this text.
  if (text->empty()) return NoSettings{std::string()};
  auto value = json::parse(*text);
  if (!value || !value->is_object() || has_repeated_key(*value)) return UnparseableSettings{};
  return Settings{std::move(*value), std::move(*text)};
}

// entry.hooks must be set, as it is dereferenced unchecked. Nothing on disk changes until the
// whole document has been rebuilt in memory.
InstallResult install_json_hooks(const AgentEntry& entry, const InstallContext& context) {
  const AgentHooks& hooks = *entry.hooks;
  auto target = resolve_target(entry, hooks, context);
  if (!target) return failed_result(entry, kHooksKind, "", target.error());
  const fs::path& path = target->path;

  auto read = read_json_settings(path);
  if (std::holds_alternative<UnparseableSettings>(read))
    return failed_result(entry, kHooksKind, path.string(),
                         fmt::format("refusing to modify unparseable {}", path.string()));
  json::Object document;
  std::optional<std::string> text_read;
  if (auto* settings = std::get_if<Settings>(&read)) {
    // Moves the members out of the parsed value, so `settings` must not be used for its document
    // after this.
    document = std::move(std::get<json::Object>(settings->document.data));
    text_read = std::move(settings->text);
  } else {
    text_read = std::get<NoSettings>(read).text;
  }

  // These two dialects get a "version" of 1 when the document has none; a value already there is
  // kept.
  if ((hooks.dialect == HookDialect::cursor || hooks.dialect == HookDialect::copilot) &&
      !find_member(document, "version"))
    document.emplace_back("version", json::Value{std::uint64_t{1}});

  json::Object hook_map;
  // A "hooks" member that is not an object is not merged: the map starts empty and replaces it
  // below.
  if (auto* existing = find_member(document, "hooks"); existing && existing->is_object())
    hook_map = std::move(std::get<json::Object>(existing->data));
  // Has to come before the new entries are added, since those would match the same test and be
  // stripped too.
  strip_hooks(hook_map, true);

  const HookOptions options = hook_options(hooks);
  for (const HookEvent& event : hooks.events) {
    auto value = hook_entry(hooks.dialect, event, build_hook_command(event.state, options, hooks.dialect, context.cli));
    // Two manifest events with the same name share one array: the first creates it and the second
    // appends. A value under that name that is not an array is replaced.
    auto* slot = find_member(hook_map, event.on);
    if (slot && slot->is_array())
      std::get<json::Array>(slot->data).push_back(std::move(value));
    else
      set_member(hook_map, event.on, json::Value{json::Array{std::move(value)}});
  }
  set_member(document, "hooks", json::Value{std::move(hook_map)});

  const std::string text = write_json_document(json::Value{std::move(document)});
  if (auto written = write_settings(path, text, text_read); !written)
    return failed_result(entry, kHooksKind, path.string(), written.error());
  std::error_code ec;
  if (!fs::exists(path, ec))
    return failed_result(entry, kHooksKind, path.string(), fmt::format("{} is missing after the write", path.string()));
  // Runs only after the new file is known to exist, so a failed install leaves the legacy hooks
  // working.
  if (target->legacy) remove_json_hooks(*target->legacy, true, context.log);
  return installed_result(entry, kHooksKind, path.string());
}

// Does nothing when the file is missing, empty or unparseable, or has no "hooks" object. Write
// failures go to the log, as there is no result to carry them.
void remove_json_hooks(const fs::path& path, bool delete_when_empty, const LogSink& log) {
  auto read = read_json_settings(path);
  auto* settings = std::get_if<Settings>(&read);
  if (!settings) return;
  auto& document = std::get<json::Object>(settings->document.data);
  auto* hooks = find_member(document, "hooks");
  if (!hooks || !hooks->is_object()) return;
  auto& hook_map = std::get<json::Object>(hooks->data);
  strip_hooks(hook_map, false);
  // Invalidates `hooks` and `hook_map`, which point into the erased member; only `document` may be
  // used from here on.
  if (hook_map.empty()) erase_member(document, "hooks");
  if (delete_when_empty && document.empty()) {
    remove_file_logged(path, log);
    return;
  }
  // The strip worked in place on settings->document, so serialising it gives the edited text, and
  // settings->text still holds the original for the comparison.
  const std::string text = write_json_document(settings->document);
  if (auto written = write_settings(path, text, settings->text); !written) log(written.error());
}

void uninstall_json_hooks(const AgentEntry& entry, const AgentHooks& hooks, const InstallContext& context) {
  auto target = resolve_target(entry, hooks, context);
  if (!target) return;
  remove_json_hooks(target->path, target->dedicated, context.log);
  if (target->legacy) remove_json_hooks(*target->legacy, true, context.log);
}

}  // namespace plaxon::agent
