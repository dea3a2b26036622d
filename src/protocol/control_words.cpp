/*
 * Maps the control enums to their wire words through arrays indexed by enumerator value, and works
 * out which capabilities a hello is granted. An enum and its array must keep the same order, since
 * reading and writing both rely on the position. The string form of the grant turns known words
 * into enumerators, runs the enumerator form and turns the result back, so both follow one set of
 * rules.
 */
#include "protocol/control_words.hpp"

#include <algorithm>
#include <array>

#include "json/codec.hpp"

namespace plaxon::protocol {

namespace {

constexpr std::string_view kCapabilityWords[] = {
    "events", "send_wait",   "snapshot", "scrollback", "grid_diff", "resources",     "fs_watch",  "files",
    "upload", "git",         "agents",   "handoff",    "viewport",  "spawn_command", "vt_stream", "vt_input",
    "view",   "view_import", "arrange",  "vt_answers", "vt_resume", "local_tty",     "tty_keys",
};
// Checks the count, not the order. A capability added at the end has to take the place of tty_keys
// here.
static_assert(std::size(kCapabilityWords) == static_cast<std::size_t>(Capability::tty_keys) + 1);

constexpr std::string_view kHelloRoleWords[] = {"control", "attach"};
constexpr std::string_view kAttachModeWords[] = {"interact", "observe"};
constexpr std::string_view kHookActionWords[] = {"install", "remove", "leave"};
constexpr std::string_view kCompareProblemWords[] = {"missing_base", "no_common_history"};

constexpr std::string_view kErrorCodeWords[] = {
    "incompatible", "proto_error", "no_such_session", "not_writer", "already_exited",        "create_failed",
    "denied",       "busy",        "not_found",       "conflict",   "vt_stream_unavailable", "internal",
};
static_assert(std::size(kErrorCodeWords) == static_cast<std::size_t>(ErrorCode::internal) + 1);

}  // namespace

// The argument's type picks the overload; its value is not used.
std::span<const std::string_view> json_words(Capability) { return kCapabilityWords; }
std::span<const std::string_view> json_words(HelloRole) { return kHelloRoleWords; }
std::span<const std::string_view> json_words(AttachMode) { return kAttachModeWords; }
std::span<const std::string_view> json_words(HookAction) { return kHookActionWords; }
std::span<const std::string_view> json_words(CompareProblem) { return kCompareProblemWords; }
std::span<const std::string_view> json_words(ErrorCode) { return kErrorCodeWords; }

std::string_view capability_word(Capability c) { return kCapabilityWords[static_cast<std::size_t>(c)]; }

std::optional<Capability> match_capability(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kCapabilityWords); ++i)
    if (kCapabilityWords[i] == word) return static_cast<Capability>(i);
  return std::nullopt;
}

std::vector<Capability> grant_capabilities(std::span<const Capability> requested) {
  std::vector<Capability> granted;
  for (Capability c : requested)
    if (std::find(granted.begin(), granted.end(), c) == granted.end()) granted.push_back(c);
  auto has = [&](Capability c) { return std::find(granted.begin(), granted.end(), c) != granted.end(); };
  auto drop = [&](Capability c) { std::erase(granted, c); };
  // The order of the drops matters, because each test sees the result of those before it: losing
  // snapshot removes vt_stream, which in turn removes vt_input and vt_resume.
  if (!has(Capability::snapshot)) drop(Capability::grid_diff);
  if (!has(Capability::snapshot) || !has(Capability::events)) drop(Capability::vt_stream);
  if (!has(Capability::vt_stream)) {
    drop(Capability::vt_input);
    drop(Capability::vt_resume);
  }
  if (!has(Capability::events)) drop(Capability::vt_answers);
  // Comes after vt_stream's own test, so that a refused stream does not cost the client grid_diff:
  // {snapshot, grid_diff, vt_stream} without events ends as {snapshot, grid_diff}, while with
  // events grid_diff goes and vt_stream stays.
  if (has(Capability::vt_stream)) drop(Capability::grid_diff);
  if (!has(Capability::snapshot) || has(Capability::grid_diff) || has(Capability::vt_stream))
    drop(Capability::local_tty);
  if (!has(Capability::local_tty)) drop(Capability::tty_keys);
  return granted;
}

std::vector<std::string> grant_capabilities(std::span<const std::string> requested) {
  std::vector<Capability> known;
  for (const std::string& word : requested)
    if (auto c = match_capability(word)) known.push_back(*c);
  std::vector<std::string> words;
  for (Capability c : grant_capabilities(known)) words.emplace_back(capability_word(c));
  return words;
}

std::string_view error_code_word(ErrorCode code) { return kErrorCodeWords[static_cast<std::size_t>(code)]; }

}  // namespace plaxon::protocol
