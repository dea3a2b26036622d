/*
 * Keeps a fenced block of hook tables in a TOML file by editing text, not by parsing it.
 * Installing builds the block first, then strips old blocks from the current text, appends the new
 * one and writes only if the result differs. Removal uses the same stripping and trimming, so what
 * merge_managed_block adds around the user's text can be taken away again.
 */
#include "agent/install/toml_hooks.hpp"

#include <fmt/core.h>

#include "agent/install/hook_text.hpp"
#include "agent/install/owned_files.hpp"
#include "agent/machine/paths.hpp"
#include "json/writer.hpp"

namespace plaxon::agent {
namespace fs = std::filesystem;
namespace {

// A literal string has no escapes, so a command that would need one is refused. Tab is the one
// control character let through; line feeds are not.
bool fits_literal(std::string_view command) {
  if (command.find("'''") != std::string_view::npos) return false;
  for (char ch : command) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && ch != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string strip_managed_block(std::string_view text) {
  // A block runs from the last begin marker before an end marker to that
  // end: a begin marker with no end of its own is the user's text. Every
  // block goes, so a file holding two gets one back.
  std::string out(text);
  for (;;) {
    const auto first = out.find(kTomlBegin);
    if (first == std::string::npos) return out;
    const auto end = out.find(kTomlEnd, first + kTomlBegin.size());
    if (end == std::string::npos) return out;
    // The search position makes the begin marker finish before the end marker starts. It cannot
    // miss, because the marker at first already fits. With begin markers at 0 and 200 and an end
    // marker at 500, the cut starts at 200, and the next pass finds no end for the one at 0 and
    // returns.
    const auto begin = out.rfind(kTomlBegin, end - kTomlBegin.size());
    out.erase(begin, end + kTomlEnd.size() - begin);
  }
}

std::string_view trim_line_breaks(std::string_view text) {
  const auto is_break = [](char c) { return c == '\r' || c == '\n'; };
  while (!text.empty() && is_break(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_break(text.back())) text.remove_suffix(1);
  return text;
}

// Trimming before the blank line is added keeps repeated installs from piling up line feeds:
// merging the same block again gives the same text. A missing file and one with nothing but a
// block both yield the block alone.
std::string merge_managed_block(const std::optional<std::string>& current, std::string_view block) {
  std::string base;
  if (current) base = std::string(trim_line_breaks(strip_managed_block(*current)));
  if (base.empty()) return std::string(block) + "\n";
  return base + "\n\n" + std::string(block) + "\n";
}

// TOML forbids a bare DEL in a basic string while JSON allows it, hence the extra option.
std::string toml_string(std::string_view text) { return json::quote(text, {.del = true}); }

std::expected<std::string, std::string> managed_block(const AgentHooks& hooks, std::string_view cli) {
  std::string block(kTomlBegin);
  for (std::size_t i = 0; i < hooks.events.size(); ++i) {
    const HookEvent& event = hooks.events[i];
    const std::string command = build_hook_command(event.state, {}, HookDialect::kimi, cli);
    // One unsuitable command fails the whole block, so a partial set of hooks is never written.
    if (!fits_literal(command))
      return std::unexpected(fmt::format("the hook command {} cannot be written as a TOML literal string", command));
    // From the second table on, this extra line feed makes an empty line between tables. With no
    // events the block is just its two marker lines.
    if (i) block += '\n';
    block += "\n[[hooks]]\nevent = " + toml_string(event.on);
    if (event.matcher) block += "\nmatcher = " + toml_string(*event.matcher);
    block += "\ncommand = '''" + command + "'''\ntimeout = 5";
  }
  block += '\n';
  block += kTomlEnd;
  return block;
}

// The entry must have hooks, as they are dereferenced unchecked.
InstallResult install_toml_hooks(const AgentEntry& entry, const InstallContext& context) {
  const AgentHooks& hooks = *entry.hooks;
  if (!hooks.file) return failed_result(entry, kHooksKind, "", "incomplete TOML hook manifest");
  auto resolved = resolve_config_path(entry, *hooks.file, *context.shell);
  if (!resolved) return failed_result(entry, kHooksKind, "", resolved.error());
  const fs::path path(*resolved);
  auto block = managed_block(hooks, context.cli);
  if (!block) return failed_result(entry, kHooksKind, path.string(), block.error());
  // A file that cannot be read is not "no file": it would be replaced whole.
  if (exists_unreadable(path))
    return failed_result(entry, kHooksKind, path.string(),
                         fmt::format("refusing to modify unreadable {}", path.string()));
  const auto current = read_text_file(path);
  const std::string text = merge_managed_block(current, *block);
  // Equal text skips the write and still reports the hooks as installed.
  if (current != text)
    if (auto written = write_if_unchanged(path, text, current); !written)
      return failed_result(entry, kHooksKind, path.string(), written.error());
  return installed_result(entry, kHooksKind, path.string());
}

void remove_toml_hooks(const fs::path& path, const LogSink& log) {
  const auto current = read_text_file(path);
  if (!current) return;
  std::string text(trim_line_breaks(strip_managed_block(*current)));
  // Remaining user text ends in exactly one line feed. A file that held only the block becomes
  // empty but is not deleted.
  if (!text.empty()) text += '\n';
  if (text == *current) return;
  if (auto written = write_if_unchanged(path, text, current); !written) log(written.error());
}

// The hooks come as a separate argument and entry.hooks is not consulted; the entry serves only to
// resolve the path.
void uninstall_toml_hooks(const AgentEntry& entry, const AgentHooks& hooks, const InstallContext& context) {
  if (!hooks.file) return;
  auto resolved = resolve_config_path(entry, *hooks.file, *context.shell);
  if (resolved) remove_toml_hooks(fs::path(*resolved), context.log);
}

}  // namespace plaxon::agent
