// The closed word sets of control messages: capabilities with the rules by
// which a hello's requested capabilities are granted, the hello role, the
// attach mode, the hook action, the comparison problem and the error codes.
// Light on purpose: code that only needs these words does not pull in the
// whole message union.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace plaxon::protocol {

namespace control {

/// Who writes a control message: clients write the requests ("hello" among
/// them), the daemon the replies and notices. Every message type names its
/// writer as `static constexpr Sender sender`; control.hpp checks it.
enum class Sender : std::uint8_t { client, daemon };

}  // namespace control

enum class Capability : std::uint8_t {
  events,
  send_wait,
  snapshot,
  scrollback,
  grid_diff,
  resources,
  fs_watch,
  files,
  upload,
  git,
  agents,
  handoff,
  viewport,
  spawn_command,
  vt_stream,
  vt_input,
  view,
  view_import,
  arrange,
  vt_answers,
  vt_resume,
  /// The attached client hands over its terminal (a Unix socket only).
  local_tty,
  /// With local_tty: the daemon may give the reading of the terminal's
  /// keys back to the client ("tty_keys").
  tty_keys,
};
std::span<const std::string_view> json_words(Capability);
std::string_view capability_word(Capability c);
std::optional<Capability> match_capability(std::string_view word);

/// The capabilities granted for those a hello asks for, in the client's
/// order: unknown words and repeats dropped, then the rules between
/// capabilities applied.
std::vector<Capability> grant_capabilities(std::span<const Capability> requested);
std::vector<std::string> grant_capabilities(std::span<const std::string> requested);

enum class HelloRole : std::uint8_t { control, attach };
std::span<const std::string_view> json_words(HelloRole);

enum class AttachMode : std::uint8_t { interact, observe };
std::span<const std::string_view> json_words(AttachMode);

enum class HookAction : std::uint8_t { install, remove, leave };
std::span<const std::string_view> json_words(HookAction);

enum class CompareProblem : std::uint8_t { missing_base, no_common_history };
std::span<const std::string_view> json_words(CompareProblem);

enum class ErrorCode : std::uint8_t {
  incompatible,
  proto_error,
  no_such_session,
  not_writer,
  already_exited,
  create_failed,
  denied,
  busy,
  not_found,
  conflict,
  vt_stream_unavailable,
  internal,
};
std::span<const std::string_view> json_words(ErrorCode);
std::string_view error_code_word(ErrorCode code);

}  // namespace plaxon::protocol
